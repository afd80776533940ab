// The feed and IP camera routes of the media group. They answer JSON ({ok, message, …} with the
// status of the failure); the two that plain form posts may reach (adding and deleting a feed) give
// those a notice and the redirect to the media page instead.
#include "controllers/controllers.hpp"
#include "library/library.hpp"
#include "media/feeds.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;
namespace fs = std::filesystem;

namespace {

fs::path media_root() { return library::media_dir(); }

std::string arg(const http::Request& request, std::string_view name) { return request.view_arg(name).value_or(""); }

// The body parsed as JSON when that gives a non-empty object, otherwise the form fields.
Json input_of(http::Request& request) {
  if (auto body = request.json(); body && body->is_object() && !body->empty()) return *body;
  Json fields = Json::object();
  for (const auto& [name, value] : request.form.entries()) fields[name] = value;
  return fields;
}

bool sent_json(const http::Request& request) {
  const std::string type = util::ascii_lower(request.header("Content-Type").value_or(""));
  return type.starts_with("application/json") || request.is_ajax();
}

// {ok, message} and the outcome's own members; the failure's status or 200.
http::Response json_reply(const media::Outcome& outcome) {
  Json reply = Json{{"ok", outcome.ok()}, {"message", outcome.message}};
  for (const auto& [key, value] : outcome.data.items()) reply[key] = value;
  return http::Response::json(reply, outcome.status);
}

http::Response back_to_page(const app::App& app, http::Request& request, const media::Outcome& outcome, const char* notice) {
  if (!outcome.ok()) app::flash(request, notice ? std::string(notice) : outcome.message, "warning");
  return http::Response::redirect(app.url_for("media.index"));
}

http::Response add_ip_camera(http::Request& request) { return json_reply(media::add_ip_camera(media_root(), input_of(request))); }

http::Response update_ip_camera(http::Request& request) {
  return json_reply(media::update_ip_camera(media_root(), arg(request, "camera_id"), input_of(request)));
}

http::Response delete_ip_camera(http::Request& request) {
  const bool clear = request.query.get_or("clear_feeds", "") == "1";
  return json_reply(media::delete_ip_camera(media_root(), arg(request, "camera_id"), clear));
}

http::Response add_feed(const app::App& app, http::Request& request) {
  const auto outcome = media::add_feed(media_root(), input_of(request));
  if (sent_json(request)) return json_reply(outcome);
  return back_to_page(app, request, outcome, nullptr);
}

http::Response update_feed(http::Request& request) {
  return json_reply(media::update_feed(media_root(), arg(request, "feed_id"), input_of(request)));
}

http::Response delete_feed(const app::App& app, http::Request& request) {
  const auto outcome = media::delete_feed(media_root(), arg(request, "feed_id"));
  if (request.is_ajax()) return json_reply(outcome);
  return back_to_page(app, request, outcome, "Feeds tidak ditemukan.");
}

}  // namespace

void register_media_feeds(app::App& app, http::RouteGroup& group) {
  const app::App& a = app;
  auto page = [&app, &a](auto&& fn) { return app.login_required([&a, fn](http::Request& r) { return fn(a, r); }); };
  auto json = [&app](auto&& fn) { return app.login_required([fn](http::Request& r) { return fn(r); }); };
  group.post("/ip-camera", "add_ip_camera", json(add_ip_camera));
  group.route({"PUT"}, "/ip-camera/<camera_id>", "update_ip_camera", json(update_ip_camera));
  group.route({"DELETE"}, "/ip-camera/<camera_id>", "delete_ip_camera", json(delete_ip_camera));
  group.post("/feed", "add_feed", page(add_feed));
  group.route({"PUT", "POST"}, "/feed/<feed_id>", "update_feed", json(update_feed));
  group.post("/feed/<feed_id>/delete", "delete_feed", page(delete_feed));
}

}  // namespace vesperon::controllers
