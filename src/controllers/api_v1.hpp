#pragma once
// The remote-control API ("/api/v1"): JSON over HTTP for button boxes, stream decks and other
// programs, authorised by the account's remote-control key only (never a session or an output
// token), so that opening it to the church network grants nothing but driving the show.
//
// Every command goes to the account's Studio the way a phone remote's commands do; with no Studio
// connected it answers 409 instead of pretending. Commands are limited to API_COMMANDS_PER_SECOND
// per key (429 beyond) and each is written to the log at INFO with the account, never the key.
//
// Threads: handlers run on the request threads; the rate limiter has its own lock.
#include <string>
#include <vector>

#include "app/app.hpp"
#include "http/router.hpp"

namespace vesperon::controllers {

inline constexpr int API_COMMANDS_PER_SECOND = 20;

/// One route of the API as registered (method and router pattern below "/api/v1"), so the
/// published document can be checked against what is served.
struct ApiRoute {
  const char* method;
  const char* pattern;       // router pattern, "/playlists/<int:playlist_id>/open"
  const char* openapi_path;  // the document's form, "/playlists/{playlist_id}/open"
};
const std::vector<ApiRoute>& api_v1_routes();

/// The OpenAPI 3.1 document of the API, as served at "/api/v1/openapi.json".
const std::string& api_v1_openapi_text();

/// Registers the group "api_v1" (prefix "/api/v1").
void register_api_v1(app::App& app, http::RouteGroup& group);
/// Registers the group "api_page" (prefix "/api"): the API page and the key management of the
/// signed-in account.
void register_api_page(app::App& app, http::RouteGroup& group);

}  // namespace vesperon::controllers
