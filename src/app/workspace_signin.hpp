#pragma once
// The desktop program's automatic sign-in, the user loader, the request's database session, and
// the template values that depend on the signed-in user's records.
//
// The workspace account is signed in only for a request that is plainly the operator's own
// machine: it arrived on a loopback address, its Host header names a loopback host
// (127.0.0.1, localhost or [::1], any port) and its Origin header, when there is one, is that
// same origin. Anything else (a device on the church network, another site's page making a
// request to the loopback address, a DNS-rebinding host name) is treated as not signed in, also
// when it carries the workspace account's cookies.
//
// Threads: every function works on one request, on that request's thread; the Database and the
// LoginManager are shared and thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "db/records.hpp"
#include "http/login.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "util/json_io.hpp"

namespace vesperon::app {

inline constexpr std::string_view WORKSPACE_NAME = "Vesperon";
// ".invalid" can never be delivered to, so no person can own or receive mail for this address.
inline constexpr std::string_view WORKSPACE_EMAIL = "workspace@vesperon.invalid";

// The request's database session, opened on first use and kept in request.locals until the
// request ends; whatever it has not committed is then rolled back.
db::DbSession& request_db(http::Request& request, db::Database& database);

// The loopback rule above.
bool is_loopback_request(const http::Request& request);

// The user loader: a decimal id naming an existing user (not the workspace account outside the
// loopback rule) loads it into the request and answers true; anything else answers false.
// Throws db::DatabaseError.
bool load_user(http::Request& request, db::Database& database, const std::string& user_id);
// The user loaded for this request, or nullptr when nobody is signed in (yet).
const db::User* loaded_user(const http::Request& request);

// Before-request hook: in the desktop configuration, signs the user with the lowest id in (creating
// the workspace account and its settings row when the table is empty), with a permanent session
// and the remember-me cookie. Does nothing for the `static` endpoint, when somebody is signed in,
// for a request outside the loopback rule, or for an inactive account. A database error is rolled
// back and the request goes on without a signed-in user. Never answers early.
std::optional<http::Response> ensure_desktop_workspace(http::Request& request, db::Database& database,
                                                       const http::LoginManager& login, bool desktop);

// Template values: "app_settings" (the signed-in user's settings as their public view, or null)
// and "active_language" (its language, "id" when empty or nobody is signed in). A database error
// is rolled back and gives null and "id".
void add_settings_context(http::Request& request, db::Database& database, const http::LoginManager& login,
                          util::Json& context);

struct App;

// Attaches the database layer to the application: opens `app.database` from the configuration's
// database URL (connections are made on first use), installs the user loader, fills the
// workspace sign-in slot, adds the settings values to the template context and sets the
// rollback the error pages call. A database URL no driver opens fails on first use (DatabaseError).
void attach_database(App& app);

}  // namespace vesperon::app
