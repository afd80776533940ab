#include "app/library_gate_guard.hpp"

#include <spdlog/spdlog.h>

#include "app/error_pages.hpp"
#include "app/page_assets.hpp"
#include "config/config.hpp"
#include "i18n/translations.hpp"
#include "library/library_gate.hpp"

namespace vesperon::app {
namespace {

bool wants_json(http::Request& request) {
  if (request.is_ajax()) return true;
  if (request.header("Content-Type").value_or("").find("application/json") != std::string::npos) return true;
  return request.header("Accept").value_or("").find("application/json") != std::string::npos;
}

// The error page with the fixed parts of the template context only: no provider runs, so neither the
// signed-in user nor the settings row is read.
std::string busy_page(App& app, http::Request& request) {
  const std::string language(i18n::DEFAULT_LANGUAGE);
  util::Json page = {{"app_name", "Vesperon"},
                     {"app_settings", nullptr},
                     {"active_language", language},
                     {"desktop_app", config::desktop_app()},
                     {"title", "Library sedang dipulihkan"},
                     {"heading", "Library sedang dipulihkan"},
                     {"message", std::string(library::LIBRARY_BUSY_MESSAGE)},
                     {"action_label", "Coba lagi"},
                     {"action_url", request.path.empty() ? std::string("/") : request.path},
                     {"notices", util::Json::array()},
                     {"page_assets", page_assets_for(ERROR_TEMPLATE)},
                     {"vesperon_context_json", "{}"}};
  return app.templates->render(ERROR_TEMPLATE, page,
                               [&language](std::string_view key) { return i18n::translate(key, language); });
}

}  // namespace

http::Response library_busy_response(App& app, http::Request& request) {
  http::Response response = http::Response::text(std::string(library::LIBRARY_BUSY_MESSAGE), 503);
  if (wants_json(request)) {
    response = http::Response::json(util::Json{{"ok", false}, {"error", std::string(library::LIBRARY_BUSY_MESSAGE)}}, 503);
  } else {
    try {
      response = http::Response::html(busy_page(app, request), 503);
      // A window that reloads during the swap (an output window on the projector has nobody to click
      // "try again") loads itself again once the swap is likely over.
      response.set_header("Refresh", std::to_string(LIBRARY_BUSY_REFRESH_SECONDS));
    } catch (const std::exception& e) {
      // A broken template must not hide the message itself.
      spdlog::error("Busy page could not be rendered: {}", e.what());
    }
  }
  response.set_header("Retry-After", std::to_string(LIBRARY_BUSY_RETRY_SECONDS));
  response.set_header("Cache-Control", "no-store");
  return response;
}

void install_library_gate(App& app) {
  app.router.before_request([](http::Request& request) -> std::optional<http::Response> {
    // The program's own scripts and styles are no Library files: a page refused a moment ago can
    // still load the script that retries.
    if (request.endpoint != "static") library::refuse_if_library_gate_closed();
    return std::nullopt;
  });
  // Also what a store writer raises when a change reaches it while the gate is closed.
  app.router.on_exception<library::LibraryBusyError>([&app](http::Request& request, const library::LibraryBusyError&) {
    if (app.rollback) {
      try {
        app.rollback(request);
      } catch (...) {
      }
    }
    return library_busy_response(app, request);
  });
}

}  // namespace vesperon::app
