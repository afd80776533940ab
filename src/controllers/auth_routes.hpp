#pragma once
// What the auth route group's files share: the session keys of a sign-in that waits for its
// Library, the "next" rule and the post-sign-in destination.
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/library_check.hpp"
#include "http/router.hpp"

namespace vesperon::controllers::auth {

// Session values of an account that waits for its Library (sign-in without a Library) or has lost it.
inline constexpr std::string_view PENDING_LOGIN_USER_ID = "pending_login_user_id";
inline constexpr std::string_view PENDING_NEXT_PAGE = "pending_next_page";
inline constexpr std::string_view PENDING_REMEMBER_LOGIN = "pending_remember_login";
inline constexpr std::string_view SETUP_SESSION_KEYS[] = {PENDING_LOGIN_USER_ID, PENDING_NEXT_PAGE,
                                                          PENDING_REMEMBER_LOGIN, app::LIBRARY_MISSING_USER_ID,
                                                          app::LIBRARY_MISSING_NEXT_PAGE};

// A "next" page is followed only when it is a path on this server: one leading "/", no scheme or
// host (also not "/\host", which browsers read as "//host").
inline bool is_local_path(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  for (char c : target) {
    if (c == '\r' || c == '\n' || c == '\t') return false;
  }
  return true;
}

inline std::string post_sign_in_destination(const app::App& app) {
  const bool desktop = app.config.is_desktop();
  if (auto url = app.router.url_for(desktop ? "dashboard.studio" : "dashboard.index")) return *url;
  return desktop ? "/studio" : "/";
}

// Sign-in, registration, forgotten account or password, password reset and sign-out.
void register_account_routes(app::App& app, http::RouteGroup& group);

}  // namespace vesperon::controllers::auth
