/*
 * Keeps the signed-in user's id in the session, with a signed cookie as the second source. Login
 * and logout do not touch the cookie themselves: they leave a mark in the session, and the
 * after-request hook turns it into a set or deleted cookie. The resolved id is cached in the
 * request's locals, so whatever changes the user must also replace or erase that entry.
 */
#include "http/login.hpp"

#include "security/signed_token.hpp"

namespace vesperon::http {
namespace {

// Key in request.locals of a std::optional<std::string>; a writer must store exactly that type, or
// the any_cast in current_user_id throws.
constexpr const char* LOADED = "http.login.user_id";
constexpr std::string_view USER_ID = "_user_id";
// Session mark read by the hook: "set" asks for a new cookie, "clear" for its deletion.
constexpr std::string_view REMEMBER = "_remember";

const security::TimedSerializer& serializer_of(const std::shared_ptr<const void>& p) {
  return *static_cast<const security::TimedSerializer*>(p.get());
}

}  // namespace

LoginManager::LoginManager(std::string_view secret_key, LoginSettings settings)
    : serializer_(std::make_shared<security::TimedSerializer>(secret_key, "remember-me")), settings_(std::move(settings)) {}

// The absence of a user is cached too, so an anonymous request is resolved once. If the loader
// throws, nothing is cached and the next call tries again.
std::optional<std::string> LoginManager::current_user_id(Request& request) const {
  if (auto it = request.locals.find(LOADED); it != request.locals.end()) {
    return std::any_cast<std::optional<std::string>>(it->second);
  }
  std::optional<std::string> result;
  auto try_load = [&](const std::string& id) { return loader_ && loader_(request, id); };
  if (auto id = request.session.get_string(USER_ID)) {
    if (try_load(*id)) result = *id;
  }
  if (!result) {
    auto cookie = request.cookies.find(settings_.remember_cookie.name);
    // A pending "clear" outranks the cookie the browser still sends, which could otherwise sign
    // the user in again.
    if (cookie != request.cookies.end() && request.session.get_string(REMEMBER) != "clear") {
      auto loaded = serializer_of(serializer_).loads(cookie->second, settings_.remember_cookie.lifetime);
      if (loaded && loaded->value.is_object() && loaded->value.contains("user_id") &&
          loaded->value["user_id"].is_string()) {
        std::string id = loaded->value["user_id"].get<std::string>();
        if (try_load(id)) {
          result = id;
          // With the id in the session, later requests need not fall back to the cookie.
          request.session.set(USER_ID, id);
        }
      }
    }
  }
  request.locals[LOADED] = result;
  return result;
}

void LoginManager::login_user(Request& request, const std::string& user_id, bool remember) const {
  request.session.set(USER_ID, user_id);
  if (remember) request.session.set(REMEMBER, "set");
  request.locals.erase(LOADED);
  // The loader fills the request's user for the rest of this request.
  current_user_id(request);
}

void LoginManager::logout_user(Request& request) const {
  request.session.remove(USER_ID);
  if (request.cookies.contains(settings_.remember_cookie.name)) request.session.set(REMEMBER, "clear");
  else request.session.remove(REMEMBER);
  // Stores an empty id instead of erasing the entry, so later calls in this request do not resolve
  // the user again.
  request.locals[LOADED] = std::optional<std::string>();
}

Response LoginManager::unauthorized(Request& request, const Router& router) const {
  auto accept = request.headers.get("Accept").value_or("");
  bool wants_json = request.is_ajax() || accept.find("application/json") != std::string::npos ||
                    request.headers.get("Content-Type").value_or("").starts_with("application/json");
  if (wants_json) return Response::json(util::Json{{"error", "Unauthorized"}}, 401);
  if (!settings_.message.empty()) request.session.flash(settings_.message, settings_.message_category);
  MultiMap query;
  query.add("next", request.full_path());
  auto url = router.url_for(settings_.login_endpoint, query);
  return Response::redirect(url ? *url : settings_.login_path + "?" + encode_query(query));
}

// The wrapped handler keeps `this` and a reference to the router, so both must outlive it.
Handler LoginManager::login_required(Handler handler, const Router& router) const {
  // Declared as the route's access rule, so an anonymous request is refused before its body is read.
  return with_access(
      [this, &router](Request& request) -> std::optional<Response> {
        if (!current_user_id(request)) return unauthorized(request, router);
        return std::nullopt;
      },
      std::move(handler));
}

void LoginManager::install(Router& router) const {
  router.after_request([this](Request& request, Response& response) {
    const auto& flags = settings_.remember_cookie;
    auto operation = request.session.get_string(REMEMBER);
    if (operation == "clear") {
      request.session.remove(REMEMBER);
      response.delete_cookie(flags.name, flags);
      return;
    }
    bool refresh = flags.refresh_each_request && request.cookies.contains(flags.name);
    if (operation == "set" || refresh) {
      if (operation) request.session.remove(REMEMBER);
      // The cookie is built from the session's id, never from the old cookie: with no id in the
      // session, nothing is renewed.
      auto id = request.session.get_string(USER_ID);
      if (!id) return;
      response.set_cookie(flags.name, serializer_of(serializer_).dumps(util::Json{{"user_id", *id}}), flags.lifetime,
                          flags);
    }
  });
}

}  // namespace vesperon::http
