#include "app/app.hpp"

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
  if (!values.is_object()) values = util::Json::object();
  util::Json context = template_context(request);
  std::string language = context["active_language"].get<std::string>();

  util::Json island = values;
  for (const auto& [key, value] : context.items()) island[key] = value;

  util::Json page = island;
  util::Json notices = util::Json::array();
  for (auto& [category, message] : request.session.take_flashes()) {
    notices.push_back({{"category", category}, {"message", message}});
  }
  page["notices"] = notices;
  page["vesperon_context_json"] = http::script_safe_json(island);
  std::string html = templates->render(template_name, page, [&language](std::string_view key) {
    return i18n::translate(key, language);
  });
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
