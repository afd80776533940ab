/*
 * Turns HTTP errors and exceptions that reach the router into one error page.
 * register_error_handlers installs the handlers. They log and roll back where a request may have
 * failed midway, then hand status and texts to page, which renders the template. page also asks
 * error_action_url where the button should lead, and that looks up the signed-in user, so a
 * rollback has to come before the page is built. standard_description supplies a message for
 * errors that bring none of their own.
 */
#include "app/error_pages.hpp"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <typeinfo>

#include "store/store_io.hpp"

namespace vesperon::app {
namespace {

constexpr const char* GENERIC_TITLE = "Terjadi kesalahan";
constexpr const char* FAILURE_HEADING = "Aplikasi mengalami kendala";
constexpr const char* FAILURE_MESSAGE =
    "Maaf, ada bagian yang belum bisa diproses. Silakan coba ulangi aksi terakhir. Jika masih muncul, cek koneksi "
    "internet atau hubungi admin.";

// Gives a readable type name for the log. __cxa_demangle allocates its result with malloc, so it
// is copied into a string and then released with free, which accepts null. When demangling fails,
// the raw name is used.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

http::Response page(App& app, http::Request& request, int status, std::string title, std::string heading,
                    std::string message) {
  // The texts stay in `values` after rendering is attempted, so if the template throws, the
  // heading and message can still be sent, one per line, with the same status.
  util::Json values = {{"title", std::move(title)},
                       {"heading", std::move(heading)},
                       {"message", std::move(message)},
                       {"action_label", "Kembali ke Home"},
                       {"action_url", error_action_url(app, request)}};
  try {
    return app.render(request, ERROR_TEMPLATE, values, status);
  } catch (const std::exception& e) {
    // A broken template must not hide the error itself.
    spdlog::error("Error page could not be rendered: {}", e.what());
    return http::Response(status, values["heading"].get<std::string>() + "\n" + values["message"].get<std::string>());
  }
}

// Undoes what the failed request left open. The rollback slot may be empty, and an exception from
// it is swallowed, because the caller is already answering another error and that answer must
// still go out.
void roll_back(App& app, http::Request& request) {
  if (!app.rollback) return;
  try {
    app.rollback(request);
  } catch (...) {
  }
}

}  // namespace

std::string standard_description(int status) {
  switch (status) {
    case 400: return "The browser (or proxy) sent a request that this server could not understand.";
    case 401: return "The server could not verify that you are authorized to access the URL requested.";
    case 403: return "You don't have the permission to access the requested resource.";
    case 404: return "The requested URL was not found on the server.";
    case 405: return "The method is not allowed for the requested URL.";
    case 408: return "The server closed the network connection because the browser didn't finish the request within the specified time.";
    case 409: return "A conflict happened while processing the request.";
    case 413: return "The data value transmitted exceeds the capacity limit.";
    case 414: return "The length of the requested URL exceeds the capacity limit for this server. The request cannot be processed.";
    case 415: return "The server does not support the media type transmitted in the request.";
    case 416: return "The server cannot provide the requested range.";
    case 429: return "This user has exceeded an allotted request count. Try again later.";
    case 431: return "One or more header fields exceeds the maximum size.";
    case 501: return "The server does not support the action requested by the browser.";
    case 502: return "The proxy server received an invalid response from an upstream server.";
    case 503: return "The server is temporarily unable to service your request due to maintenance downtime or capacity problems. Please try again later.";
    case 504: return "The connection to an upstream server timed out.";
    default: return {};
  }
}

// Route names are resolved through the router, so the button follows the registered address; the
// fixed path is used when the router knows no such endpoint.
std::string error_action_url(App& app, http::Request& request) {
  auto endpoint_url = [&app](const char* endpoint, const char* fallback) {
    auto url = app.router.url_for(endpoint);
    return url ? *url : std::string(fallback);
  };
  try {
    if (app.current_user_id(request)) return endpoint_url("dashboard.index", "/dashboard");
  } catch (...) {
    // A failed user lookup may itself leave work open, so it is undone here before the login
    // address is returned as if nobody were signed in.
    roll_back(app, request);
  }
  return endpoint_url("auth.login", "/auth/login");
}

void register_error_handlers(App& app) {
  app.router.on_status(404, [&app](http::Request& request, const http::HttpError&) {
    return page(app, request, 404, "Halaman tidak ditemukan", "Halaman tidak ditemukan",
                "Alamat yang dibuka tidak tersedia atau sudah dipindahkan.");
  });
  app.router.on_status(500, [&app](http::Request& request, const http::HttpError& error) {
    // Runs before page, whose user lookup should not meet the state left by the failed request.
    roll_back(app, request);
    spdlog::error("Internal application error: {} {}: {}", request.method, request.path,
                  error.description().empty() ? error.what() : error.description());
    return page(app, request, 500, GENERIC_TITLE, FAILURE_HEADING, FAILURE_MESSAGE);
  });
  // Status 0: every HTTP error without a handler of its own.
  app.router.on_status(0, [&app](http::Request& request, const http::HttpError& error) {
    // An error that carries no positive status is answered as 500, so the page and the response
    // get a usable code.
    int status = error.status() > 0 ? error.status() : 500;
    std::string heading = http::reason_phrase(status);
    if (heading.empty()) heading = GENERIC_TITLE;
    // The error's own description wins, then the standard text, then a general sentence. For
    // example, a 418 without a description is not in the switch, so it ends with "Permintaan belum
    // bisa diproses."
    std::string message = error.description().empty() ? standard_description(status) : error.description();
    if (message.empty()) message = "Permintaan belum bisa diproses.";
    return page(app, request, status, GENERIC_TITLE, heading, message);
  });
  // A change refused because a Library file cannot be read: nothing was written, and the message names
  // the file, so the operator is told what to mend instead of seeing a failure page.
  app.router.on_exception<store::DamagedFileError>([&app](http::Request& request, const store::DamagedFileError& e) {
    roll_back(app, request);
    spdlog::warn("Change refused: {} {}: {}", request.method, request.path, e.what());
    // Scripts get the reason as JSON with the same 409, since they would have to parse it out of
    // an HTML page otherwise.
    if (request.is_ajax()) return http::Response::json(util::Json{{"ok", false}, {"error", e.what()}}, 409);
    return page(app, request, 409, GENERIC_TITLE, "Perubahan tidak disimpan", e.what());
  });
  app.router.on_any_exception([&app](http::Request& request, std::exception_ptr failure) -> std::optional<http::Response> {
    roll_back(app, request);
    try {
      // Rethrowing is how the type behind an exception_ptr is found. typeid on the caught
      // reference gives the thrown class, not std::exception, so the log names the real type. The
      // user sees only the general text, while what() goes to the log.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      spdlog::error("Unhandled application error: {} {}: {}: {}", request.method, request.path, type_name(typeid(e)),
                    e.what());
    } catch (...) {
      spdlog::error("Unhandled application error: {} {}: unknown exception", request.method, request.path);
    }
    return page(app, request, 500, GENERIC_TITLE, FAILURE_HEADING, FAILURE_MESSAGE);
  });
}

}  // namespace vesperon::app
