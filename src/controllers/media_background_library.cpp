// The background library routes of the media page: the search of the online collection and the import
// of one of its files. Both need a signed-in user and answer JSON.
#include "controllers/controllers.hpp"
#include "library/library.hpp"
#include "media/background_library.hpp"

namespace vesperon::controllers {
namespace {

http::Response reply(const media::Outcome& outcome) {
  if (!outcome.ok()) return http::Response::json(util::Json{{"ok", false}, {"message", outcome.message}}, outcome.status);
  return http::Response::json(outcome.data);
}

http::Response search(http::Request& request) {
  return reply(media::search_background_library(media::commons_hosts(), request.query.get_or("q", ""),
                                                request.query.get_or("type", ""), request.query.get_or("gsroffset", "")));
}

http::Response import(http::Request& request) {
  auto body = request.json();
  const util::Json input = body && body->is_object() ? *body : util::Json::object();
  return reply(media::import_background(media::commons_hosts(), library::media_dir(), input));
}

}  // namespace

void register_background_library(app::App& app, http::RouteGroup& group) {
  auto json = [&app](auto&& fn) { return app.login_required([fn](http::Request& r) { return fn(r); }); };
  group.get("/background-library/search", "background_library_search", json(search));
  group.post("/background-library/import", "background_library_import", json(import));
}

}  // namespace vesperon::controllers
