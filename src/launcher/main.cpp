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
#include "desktop/browser.hpp"
#include "desktop/shell_loader.hpp"
#include "http/process_limits.hpp"
#include "launcher/desktop_environment.hpp"
#include "launcher/desktop_servers.hpp"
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

  // Headless: the route says nothing is supervised. The status outlives the server threads: the
  // process ends by end_process, never by returning.
  static launcher::ServerStatus server_status;
  launcher::add_server_status_route(*application, server_status);
  if (headless) {
    // Phones reach the camera pages over HTTPS; a failure there is logged and HTTP goes on without it.
    std::thread(app::run_secure_phone_server, std::ref(*application)).detach();
    try {
      app::run_server(*application, http_port);
    } catch (const std::exception& e) {
      end_process(fatal("HTTP server stopped", e));
    }
    end_process(0);
  }

  // In the desktop program both servers are restarted whenever they stop, and the Studio is told.
  launcher::start_supervised_servers(*application, http_port, app::https_port_from_env(), server_status);
  // The window's first page must find the server listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // The shell is loaded only now (desktop/shell_module.hpp): a headless run never maps the toolkit.
  desktop::DesktopLaunch launch;
  launch.port = http_port;
  launch.default_library_dir = environment.library_dir;
  launch.media_dir = [] { return std::filesystem::path(library::media_dir()); };
  launch.presentations_dir = [] { return std::filesystem::path(library::presentations_dir()); };
  bool shown = false;
  try {
    shown = desktop::run_desktop_shell_module(launch) == desktop::ShellEnd::closed;
    // Without a display the shell has logged why; the Studio opens in the browser below.
  } catch (const std::exception& e) {
    spdlog::error("Desktop window failed: {}; opening the Studio in the default browser", e.what());
  }
  if (shown) end_process(0);
  desktop::open_in_default_browser(desktop::studio_url(launch.host, launch.port, launch.path));
  // Browser fall-back: the servers keep running until the process is stopped from outside.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}
