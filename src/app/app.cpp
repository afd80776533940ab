#include "app/app.hpp"
#include "app/page_assets.hpp"

#include <stdexcept>

#include "config/config.hpp"
#include "i18n/translations.hpp"

namespace vesperon::app {

util::Json App::template_context(http::Request& request) const {
  util::Json context = util::Json::object();
  context["app_name"] = "Vesperon";
  context["app_settings"] = nullptr;
  context["active_language"] = std::string(i18n::DEFAULT_LANGUAGE);
  context["desktop_app"] = config::desktop_app();
  for (const auto& provide : context_providers) provide(request, context);
  if (!context["active_language"].is_string() || context["active_language"].get<std::string>().empty()) {
    context["active_language"] = std::string(i18n::DEFAULT_LANGUAGE);
  }
  return context;
}

http::Response App::render(http::Request& request, std::string_view template_name, util::Json values, int status) const {
  return render(request, template_name, std::move(values), status, {});
}

http::Response App::render(http::Request& request, std::string_view template_name, util::Json values, int status,
                           const RawIslandMembers& raw_members) const {
  if (!values.is_object()) values = util::Json::object();
  util::Json context = template_context(request);
  std::string language = context["active_language"].get<std::string>();

  // Page templates are thin shells: they show labels, notices and single values, while lists and
  // records reach the page script through the JSON island only. Handing a Studio's 20,000 songs to
  // the template engine as well would cost more than everything else the page does.
  util::Json page = context;
  for (const auto& [key, value] : values.items()) {
    if (!value.is_structured()) page[key] = value;
  }
  util::Json island = std::move(values);
  for (const auto& [key, value] : context.items()) island[key] = value;

  util::Json notices = util::Json::array();
  for (auto& [category, message] : request.session.take_flashes()) {
    notices.push_back({{"category", category}, {"message", message}});
  }
  page["notices"] = notices;
  page["page_assets"] = page_assets_for(template_name);

  std::size_t raw_size = 0;
  for (const auto& [name, text] : raw_members) raw_size += name.size() + text.size() + 4;
  std::string island_text;
  island_text.reserve(raw_size + 4096);
  island_text.push_back('{');
  bool first = true;
  for (const auto& [key, value] : island.items()) {
    if (!first) island_text.push_back(',');
    first = false;
    util::append_script_safe_string(island_text, key);
    island_text.push_back(':');
    util::append_script_safe_json(island_text, value);
  }
  for (const auto& [name, text] : raw_members) {
    if (!first) island_text.push_back(',');
    first = false;
    util::append_script_safe_string(island_text, name);
    island_text.push_back(':');
    island_text += text;
  }
  island_text.push_back('}');
  // The island goes through the template engine as a short marker and is spliced into the finished
  // page afterwards: the engine would otherwise copy a Studio's many megabytes into every dictionary
  // that includes it and again while expanding.
  // Escaped values can never contain "<", so the marker cannot come from a user's text.
  static constexpr std::string_view ISLAND_MARKER = "<!--vesperon-island-->";
  page["vesperon_context_json"] = std::string(ISLAND_MARKER);
  std::string html = templates->render(template_name, page, [&language](std::string_view key) {
    return i18n::translate(key, language);
  });
  const std::size_t at = html.rfind(ISLAND_MARKER);
  if (at != std::string::npos) {
    std::string spliced;
    spliced.reserve(html.size() + island_text.size());
    spliced.append(html, 0, at);
    spliced += island_text;
    spliced.append(html, at + ISLAND_MARKER.size(), std::string::npos);
    html = std::move(spliced);
  }
  return http::Response::html(std::move(html), status);
}

std::string App::url_for(std::string_view endpoint, const http::MultiMap& values) const {
  auto url = router.url_for(endpoint, values);
  if (!url) throw std::invalid_argument("no URL for endpoint " + std::string(endpoint));
  return *url;
}

http::Handler App::login_required(http::Handler handler) const { return login_manager->login_required(std::move(handler), router); }

std::optional<std::string> App::current_user_id(http::Request& request) const {
  return login_manager->current_user_id(request);
}

}  // namespace vesperon::app
