#pragma once
// The missing-Library check run before every request: a signed-in user whose remembered Library folder
// has disappeared is sent to the Library setup page, which returns to the page asked for once a
// Library is chosen.
//
// Threads: runs on each request's own thread; it reads the environment and "config.json" and keeps no
// state of its own. Kept in this header so that whichever module registers the hook (the auth route
// group) compiles it without another library to link.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "library/library.hpp"
#include "store/song_store.hpp"

namespace vesperon::app {

// Session keys shared with the Library setup routes.
inline constexpr std::string_view LIBRARY_MISSING_USER_ID = "library_missing_user_id";
inline constexpr std::string_view LIBRARY_MISSING_NEXT_PAGE = "library_missing_next_page";

// Nothing to do for anonymous requests, the `static` endpoint and the "auth." endpoints, or when the
// Library exists. On Vercel a missing Library is created at the default place at once. Otherwise the
// user's id and the requested page (with its query) go into the session and the answer is a redirect
// to "/auth/library-setup?missing=1". A failure to create the hosted Library reaches the error pages.
inline std::optional<http::Response> require_existing_library(http::Request& request, const App& app) {
  if (request.endpoint == "static" || request.endpoint.starts_with("auth.")) return std::nullopt;
  const std::optional<std::string> user_id = app.current_user_id(request);
  if (!user_id) return std::nullopt;
  if (library::resolve_library_root()) return std::nullopt;
  if (library::is_vercel()) {
    library::ensure_local_library(library::default_library_root(), true);
    store::refresh_storage_dirs();
    return std::nullopt;
  }
  util::Json id = *user_id;
  try {
    id = std::stoll(*user_id);
  } catch (const std::exception&) {
    // Keep the text form of an id that is not a number.
  }
  request.session.set(LIBRARY_MISSING_USER_ID, id);
  std::string next_page = request.path;
  if (!request.raw_query.empty()) next_page += "?" + request.raw_query;
  request.session.set(LIBRARY_MISSING_NEXT_PAGE, next_page);
  return http::Response::redirect("/auth/library-setup?missing=1");
}

// Fills the application's Library-check slot with require_existing_library.
inline void attach_library_check(App& app) {
  App* owner = &app;
  app.library_check = [owner](http::Request& request) { return require_existing_library(request, *owner); };
}

}  // namespace vesperon::app
