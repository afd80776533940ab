// The API page of the Studio: the account's remote-control key (with its QR code) and its rotation,
// and the readable description of the control API. Signed-in only; the key is never put into a
// page or answer of anybody else.
#include <spdlog/spdlog.h>

#include "app/workspace_signin.hpp"
#include "controllers/api_v1.hpp"
#include "controllers/network_origin.hpp"
#include "db/remote_keys.hpp"
#include "security/remote_key.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

std::int64_t signed_in_id(const app::App& app, http::Request& request) {
  return std::stoll(app.current_user_id(request).value_or("0"));
}

Json key_view(const app::App& app, http::Request& request, std::int64_t user, std::int64_t version) {
  return Json{{"key", app.remote_keys->make(user, version)},
              {"version", version},
              {"api_base", network_origin(request) + "/api/v1"}};
}

Json current_key(const app::App& app, http::Request& request) {
  const std::int64_t user = signed_in_id(app, request);
  app.database->create_all();
  db::DbSession& session = app::request_db(request, *app.database);
  return key_view(app, request, user, db::remote_key_version(session, user));
}

}  // namespace

void register_api_page(app::App& app, http::RouteGroup& group) {
  const app::App* a = &app;
  group.get("/", "index", app.login_required([a](http::Request& request) {
              Json values = Json::object();
              values["title"] = "API";
              values["remote_key"] = current_key(*a, request);
              return a->render(request, "api/index.html", std::move(values));
            }));
  group.get("/key", "key", app.login_required([a](http::Request& request) {
              return http::Response::json(current_key(*a, request));
            }));
  group.post("/key/rotate", "rotate_key", app.login_required([a](http::Request& request) {
               const std::int64_t user = signed_in_id(*a, request);
               a->database->create_all();
               db::DbSession& session = app::request_db(request, *a->database);
               const std::int64_t version = db::rotate_remote_key(session, user);
               spdlog::info("Remote-control key of account {} replaced (version {})", user, version);
               return http::Response::json(key_view(*a, request, user, version));
             }));
}

}  // namespace vesperon::controllers
