// The vesperon executable. It takes no command-line arguments: start-up preparation, then the
// configuration named by VESPERON_CONFIG, the database tables and the servers. The main thread then
// runs the desktop window loop, or the HTTP server in headless mode (VESPERON_NO_BROWSER=1).
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "app/create_app.hpp"
#include "app/phone_server.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "desktop/shell.hpp"
#include "http/process_limits.hpp"
#include "launcher/desktop_environment.hpp"
#include "library/library.hpp"

namespace {

using namespace vesperon;

int fatal(const char* stage, const std::exception& error) {
  spdlog::critical("{}: {}", stage, error.what());
  std::fprintf(stderr, "vesperon: %s: %s\n", stage, error.what());
  return 1;
}

// Ends the process without running destructors: the server threads are still serving the
// application, and they have no shutdown of their own. Every log entry is already on disk.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void serve_http(app::App& application, std::uint16_t port) {
  try {
    app::run_server(application, port);
  } catch (const std::exception& e) {
    spdlog::critical("HTTP server on port {} stopped: {}", port, e.what());
  }
}

}  // namespace

int main() {
  // Before any thread: a departed peer must never raise SIGPIPE, and a connection flood meets the
  // hard descriptor limit rather than the soft default.
  const std::uint64_t descriptor_limit = http::prepare_process_for_network();
  launcher::DesktopEnvironment environment;
  try {
    environment = launcher::configure_desktop_environment();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesperon: start-up preparation failed: %s\n", e.what());
    return 1;
  }
  spdlog::info("Starting Vesperon desktop launcher");
  spdlog::info("Open file limit: {}", descriptor_limit);

  // Only now: the configuration is read from the environment completed above.
  std::unique_ptr<app::App> application;
  try {
    application = app::create_app(config::env("VESPERON_CONFIG").value_or("development"));
  } catch (const std::exception& e) {
    return fatal("cannot assemble the application", e);
  }
  try {
    application->database->create_all();
  } catch (const std::exception& e) {
    return fatal("cannot create the database tables", e);
  }
  spdlog::info("Database is ready");

  const std::uint16_t http_port = app::http_port_from_env();
  const bool headless = config::env("VESPERON_NO_BROWSER").value_or("") == "1";

  // Phones reach the camera pages over HTTPS; a failure there is logged and HTTP goes on without it.
  std::thread(app::run_secure_phone_server, std::ref(*application)).detach();

  if (headless) {
    try {
      app::run_server(*application, http_port);
    } catch (const std::exception& e) {
      end_process(fatal("HTTP server stopped", e));
    }
    end_process(0);
  }

  std::thread http_thread(serve_http, std::ref(*application), http_port);
  // The window's first page must find the server listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  desktop::ShellOptions shell;
  shell.port = http_port;
  shell.default_library_dir = environment.library_dir;
  shell.media_dir = [] { return std::filesystem::path(library::media_dir()); };
  shell.presentations_dir = [] { return std::filesystem::path(library::presentations_dir()); };
  bool shown = false;
  try {
    shown = desktop::run_desktop_shell(shell);
  } catch (const std::exception& e) {
    spdlog::error("Desktop window failed: {}; opening the Studio in the default browser", e.what());
    desktop::open_in_default_browser(desktop::studio_url(shell));
  }
  if (shown) end_process(0);
  // Browser fall-back: the servers keep running until the process is stopped from outside.
  http_thread.join();
  end_process(0);
}
