/*
 * Gives each HTTP request a database session and a signed-in user, and signs the operator in
 * automatically in the desktop configuration. attach_database wires the rest into the App as
 * callbacks: load_user turns an id into a user, ensure_desktop_workspace runs as the sign-in hook,
 * and add_settings_context fills template values. They share state only through request.locals,
 * where one lazily opened session and the loaded user sit under two fixed keys. load_user lets
 * database errors out, while the other two roll back and carry on without a user. The login
 * manager must exist before attach_database runs, because it is dereferenced there.
 */
#include "app/workspace_signin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "app/app.hpp"
#include "config/config.hpp"
#include "db/repositories.hpp"
#include "db/views.hpp"
#include "security/password.hpp"

namespace vesperon::app {
namespace {

// The value under this key is a std::shared_ptr<db::DbSession>; the any_casts below must name
// exactly that type or they throw.
constexpr const char* DB_SESSION_KEY = "vesperon.db_session";
constexpr const char* USER_KEY = "vesperon.user";

// Accepts numeric addresses only, since inet_pton resolves no names; text that parses as neither
// IPv4 nor IPv6 counts as not loopback.
bool is_loopback_address(std::string_view text) {
  std::string address(text);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// "127.0.0.1", "localhost" or "[::1]", optionally followed by ":<digits>".
bool is_loopback_host(std::string_view host) {
  const std::string value = lower(host);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!value.starts_with(name)) continue;
    std::string_view rest = std::string_view(value).substr(name.size());
    if (rest.empty()) return true;
    // A colon and one to five digits may follow: "localhost:8080" leaves ":8080" and passes, while
    // "localhost.example" leaves ".example" and fails here.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// The 18-digit limit makes overflow impossible, as 999999999999999999 fits in an int64. Signs and
// spaces are refused; "42" goes through 4 to 4 * 10 + 2.
std::optional<std::int64_t> parse_user_id(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Looks the session up instead of calling request_db, so that a request which never used the
// database does not open a session just to undo nothing.
void rollback(http::Request& request) {
  if (auto it = request.locals.find(DB_SESSION_KEY); it != request.locals.end()) {
    std::any_cast<std::shared_ptr<db::DbSession>&>(it->second)->rollback();
  }
}

db::User find_or_create_workspace_user(db::DbSession& session) {
  db::UserRepository users(session);
  if (auto first = users.get_first()) return *first;
  // The password only fills the required column: it is random, never shown and never stored in
  // plain, so nobody can sign in to this account from the login page.
  const std::string password = security::random_urlsafe_text(32);
  db::Fields fields = {{"name", std::string(WORKSPACE_NAME)},
                       {"email", std::string(WORKSPACE_EMAIL)},
                       {"password_hash", security::generate_password_hash(password)},
                       {"is_admin", true},
                       {"is_active", true}};
  try {
    db::User user = users.insert(fields);
    // Inserted before the commit, so the account and its settings row appear together or not at
    // all.
    db::SettingRepository(session).insert({{"user_id", user.id}});
    session.commit();
    return user;
  } catch (const db::DatabaseError& error) {
    // Two first requests at once: the other one's account won the unique e-mail.
    session.rollback();
    if (error.kind() == db::DatabaseError::Kind::Constraint) {
      if (auto first = users.get_first()) return *first;
    }
    throw;
  }
}

}  // namespace

// The reference stays valid while the entry remains in request.locals. The shared_ptr is there
// because std::any accepts only copyable values.
db::DbSession& request_db(http::Request& request, db::Database& database) {
  auto it = request.locals.find(DB_SESSION_KEY);
  if (it == request.locals.end()) {
    it = request.locals.emplace(DB_SESSION_KEY, std::make_shared<db::DbSession>(database.session())).first;
  }
  return *std::any_cast<std::shared_ptr<db::DbSession>&>(it->second);
}

bool is_loopback_request(const http::Request& request) {
  if (!is_loopback_address(request.client_address) || !is_loopback_host(request.host)) return false;
  const auto origin = request.header("Origin");
  if (!origin) return true;
  return lower(*origin) == lower(request.scheme + "://" + request.host);
}

bool load_user(http::Request& request, db::Database& database, const std::string& user_id) {
  // Dropped first, so every false answer below leaves no user from an earlier load behind.
  request.locals.erase(USER_KEY);
  const auto id = parse_user_id(user_id);
  if (!id) return false;
  db::DbSession& session = request_db(request, database);
  auto user = db::UserRepository(session).get_by_id(*id);
  // Every request passes here; one that then waits (a long poll) must not keep a connection.
  session.release_idle();
  if (!user) return false;
  // Checked after the read because the id alone does not tell which account it names.
  if (user->email == WORKSPACE_EMAIL && !is_loopback_request(request)) return false;
  request.locals[USER_KEY] = std::make_shared<const db::User>(std::move(*user));
  return true;
}

// The pointer is owned by request.locals; do not keep it across another load_user on the same
// request, which erases the entry.
const db::User* loaded_user(const http::Request& request) {
  auto it = request.locals.find(USER_KEY);
  if (it == request.locals.end()) return nullptr;
  return std::any_cast<const std::shared_ptr<const db::User>&>(it->second).get();
}

std::optional<http::Response> ensure_desktop_workspace(http::Request& request, db::Database& database,
                                                       const http::LoginManager& login, bool desktop) {
  if (!desktop || request.endpoint == "static") return std::nullopt;
  try {
    if (login.is_authenticated(request)) return std::nullopt;
    if (!is_loopback_request(request)) return std::nullopt;
    const db::User user = find_or_create_workspace_user(request_db(request, database));
    // The first user may be an existing account that was deactivated; one created just now is
    // active.
    if (!user.active()) return std::nullopt;
    request.session.set_permanent(true);
    login.login_user(request, user.get_id(), /*remember=*/true);
  } catch (const db::DatabaseError&) {
    rollback(request);
  }
  return std::nullopt;
}

void add_settings_context(http::Request& request, db::Database& database, const http::LoginManager& login,
                          util::Json& context) {
  // Defaults go in first, so the early returns below still leave both keys for the template.
  context["app_settings"] = nullptr;
  context["active_language"] = "id";
  try {
    if (!login.is_authenticated(request)) return;
    const db::User* user = loaded_user(request);
    if (!user) return;
    db::DbSession& session = request_db(request, database);
    const db::Setting settings = db::SettingRepository(session).get_or_create(user->id);
    session.release_idle();
    context["app_settings"] = db::public_view(settings);
    if (settings.language && !settings.language->empty()) context["active_language"] = *settings.language;
  } catch (const db::DatabaseError&) {
    rollback(request);
    context["app_settings"] = nullptr;
    context["active_language"] = "id";
  }
}

void attach_database(App& app) {
  app.database = std::make_shared<db::Database>(app.config.DATABASE_URL);
  db::Database& database = *app.database;
  const http::LoginManager& login = *app.login_manager;
  // The callbacks hold references to the objects behind app.database and app.login_manager, so
  // neither may be replaced while the callbacks can still run.
  app.login_manager->set_user_loader(
      [&database](http::Request& request, const std::string& user_id) { return load_user(request, database, user_id); });
  app.workspace_sign_in = [&database, &login](http::Request& request) {
    return ensure_desktop_workspace(request, database, login, config::desktop_app());
  };
  app.context_providers.emplace_back([&database, &login](http::Request& request, util::Json& context) {
    add_settings_context(request, database, login, context);
  });
  app.rollback = [](http::Request& request) { rollback(request); };
}

}  // namespace vesperon::app
