#pragma once
// Sign-in state of a request: the user id kept in the signed session, restored from the signed
// remember-me cookie when the session has none, and checked by a user loader the application
// provides. Generic: user ids are strings, the loader says whether one still names a user.
//
// Threads: configure during assembly; afterwards read-only, used from every connection thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/session.hpp"

namespace vesperon::http {

struct LoginSettings {
  std::string login_endpoint = "auth.login";
  // Used while the login endpoint has no route yet.
  std::string login_path = "/login";
  std::string message = "Please log in to access this page.";
  std::string message_category = "warning";
  CookieSettings remember_cookie{"remember_token", std::chrono::seconds(30 * 24 * 3600), true, false, true, "Lax", "/"};
};

class LoginManager {
 public:
  // Loads the user of an id for this request (it may keep the user in request.locals) and answers
  // whether the id names a usable user. May throw; the error reaches the error pages.
  using UserLoader = std::function<bool(Request&, const std::string& user_id)>;

  // Throws std::invalid_argument when the secret is empty.
  LoginManager(std::string_view secret_key, LoginSettings settings);

  void set_user_loader(UserLoader loader) { loader_ = std::move(loader); }
  const LoginSettings& settings() const { return settings_; }

  // The signed-in user's id, loaded once per request (session first, then the remember-me cookie).
  std::optional<std::string> current_user_id(Request& request) const;
  bool is_authenticated(Request& request) const { return current_user_id(request).has_value(); }
  // Signs `user_id` in; with `remember` the remember-me cookie is set on the answer of this request.
  void login_user(Request& request, const std::string& user_id, bool remember = false) const;
  // Signs out and deletes the remember-me cookie.
  void logout_user(Request& request) const;

  // Wraps a handler: without a signed-in user, AJAX/JSON callers get {"error": "Unauthorized"} with
  // 401 and others a notice and a redirect to the login endpoint with `next` = the requested path.
  Handler login_required(Handler handler, const Router& router) const;
  // The answer login_required gives to an anonymous request.
  Response unauthorized(Request& request, const Router& router) const;

  // Installs the after-request hook that sets, refreshes or deletes the remember-me cookie.
  void install(Router& router) const;

 private:
  std::shared_ptr<const void> serializer_;
  LoginSettings settings_;
  UserLoader loader_;
};

}  // namespace vesperon::http
