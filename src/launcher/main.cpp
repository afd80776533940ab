// The vesperon executable. Its only argument is --version; everything else comes from the
// environment: start-up preparation, the single-instance rule, then the configuration named by
// VESPERON_CONFIG, the database tables and the servers. The main thread then runs the desktop window
// loop, or the HTTP server in headless mode (VESPERON_NO_BROWSER=1).
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/create_app.hpp"
#include "app/phone_server.hpp"
#include "backup/backup.hpp"
#include "config/settings.hpp"
#include "config/version.hpp"
#include "db/database.hpp"
#include "desktop/browser.hpp"
#include "desktop/shell_loader.hpp"
#include "http/process_limits.hpp"
#include "launcher/desktop_environment.hpp"
#include "launcher/desktop_servers.hpp"
#include "launcher/process_exit.hpp"
#include "launcher/single_instance.hpp"
#include "library/library.hpp"
#include "util/piped_child.hpp"

namespace {

using namespace vesperon;

int fatal(const char* stage, const std::exception& error) {
  spdlog::critical("{}: {}", stage, error.what());
  std::fprintf(stderr, "vesperon: %s: %s\n", stage, error.what());
  return 1;
}

// This process's answer to a later start (single_instance.hpp), kept for the life of the process.
std::unique_ptr<launcher::InstanceServer> g_instance_server;
// How a desktop run brings its main window forward; set by the shell once the window exists.
std::mutex g_present_lock;
std::function<void()> g_present;  // guarded by g_present_lock

// A child program gets this long to end on SIGTERM before it is killed.
constexpr std::chrono::seconds CHILD_GRACE{3};
// How long a second start waits for the first one to answer (it may be just starting).
constexpr std::chrono::seconds DEFER_PATIENCE{10};

// Ends the process without running destructors: the server threads are still serving the
// application, and they have no shutdown of their own. Child programs are stopped first so none
// outlives the program; every log entry is already on disk.
[[noreturn]] void end_process(int status) {
  // The window closing and a signal can both end the process; the first one does it.
  static std::atomic_flag ending;
  if (ending.test_and_set()) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The FFmpeg children of open previews, meters and restreams first: their owners are request
  // threads that will not get to end them now.
  util::terminate_live_children(std::chrono::seconds(2));
  const int killed = launcher::stop_child_processes(CHILD_GRACE);
  if (killed > 0) spdlog::warn("{} child process(es) did not stop on request and were killed", killed);
  g_instance_server.reset();
  spdlog::info("Vesperon stopped");
  std::fflush(nullptr);
  std::_Exit(status);
}

int command_line(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("vesperon %s\n", std::string(config::app_version()).c_str());
    return 0;
  }
  std::fprintf(stderr, "vesperon: unknown argument \"%s\"; the only argument is --version, everything else is read from the environment\n", argv[1]);
  return 2;
}

std::string answer_later_start(const std::string& request, bool headless) {
  if (request == launcher::STATUS_REQUEST) return "running";
  if (headless) return "headless";
  std::function<void()> present;
  {
    std::lock_guard lock(g_present_lock);
    present = g_present;
  }
  if (!present) return "starting";
  present();
  spdlog::info("Vesperon was started again; the main window was brought to the front");
  return "presented";
}

// A later start while another instance holds the port: asks that one to come forward and ends.
int defer_to_running_instance(const launcher::InstancePlaces& places, std::uint16_t port, bool headless) {
  const std::string request = headless ? launcher::STATUS_REQUEST : launcher::PRESENT_REQUEST;
  const auto give_up = std::chrono::steady_clock::now() + DEFER_PATIENCE;
  std::optional<std::string> answer;
  while (!(answer = launcher::ask_running_instance(places.socket, request, std::chrono::seconds(2))) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!answer) {
    spdlog::error("Another Vesperon holds {} but does not answer", places.lock.string());
    std::fprintf(stderr, "vesperon: another Vesperon is using port %u but does not answer; this copy exits\n", port);
    return 1;
  }
  const std::string word = answer->substr(0, answer->find(' '));
  const std::string pid = answer->find(' ') == std::string::npos ? "?" : answer->substr(answer->find(' ') + 1);
  spdlog::info("Vesperon is already running (process {}, answer \"{}\"); this copy exits", pid, word);
  // Not an error: the program the user asked for is running, so this is said on standard output.
  if (word == "presented") {
    std::printf("vesperon: Vesperon is already running on port %u (process %s); its window was brought to the front\n", port, pid.c_str());
  } else {
    std::printf("vesperon: Vesperon is already running on port %u (process %s); this copy exits\n", port, pid.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return command_line(argc, argv);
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
  spdlog::info("Vesperon {}, install root {}", config::app_version(), environment.install_root.string());
  spdlog::info("Open file limit: {}", descriptor_limit);

  const std::uint16_t http_port = app::http_port_from_env();
  const bool headless = config::env("VESPERON_NO_BROWSER").value_or("") == "1";

  // One instance per port: a second start defers to the first instead of failing on busy ports.
  // The lock stays held until the process ends.
  static std::optional<util::UniqueFd> instance_lock;
  try {
    const auto places = launcher::instance_places(launcher::user_runtime_dir(), http_port);
    instance_lock = launcher::acquire_instance_lock(places.lock);
    if (!instance_lock) return defer_to_running_instance(places, http_port, headless);
    g_instance_server = std::make_unique<launcher::InstanceServer>(
        places.socket, [headless](const std::string& request) { return answer_later_start(request, headless); });
  } catch (const std::exception& e) {
    return fatal("cannot claim the single-instance lock", e);
  }
  launcher::on_quit_signal([] { end_process(0); });

  // Only now: the configuration is read from the environment completed above.
  std::unique_ptr<app::App> application;
  try {
    application = app::create_app(config::env("VESPERON_CONFIG").value_or("development"));
  } catch (const std::exception& e) {
    return fatal("cannot assemble the application", e);
  }
  // Before anything opens the database: a restore cut off by a crash is finished or undone, so the
  // Library and the database are either as they were or fully restored.
  if (backup::recover_interrupted_restore(library::library_root(), application->database->sqlite_file())) {
    spdlog::warn("An interrupted backup operation was cleaned up at start-up");
  }
  if (const auto removed = backup::remove_abandoned_temp_folders()) {
    spdlog::info("Removed {} temporary backup folder(s) left by an operation that was cut off", removed);
  }
  try {
    application->database->create_all();
  } catch (const std::exception& e) {
    return fatal("cannot create the database tables", e);
  }
  spdlog::info("Database is ready");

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
  launch.on_window_ready = [](std::function<void()> present) {
    std::lock_guard lock(g_present_lock);
    g_present = std::move(present);
  };
  bool shown = false;
  try {
    shown = desktop::run_desktop_shell_module(launch) == desktop::ShellEnd::closed;
    // Without a display the shell has logged why; the Studio opens in the browser below.
  } catch (const std::exception& e) {
    spdlog::error("Desktop window failed: {}; opening the Studio in the default browser", e.what());
  }
  if (shown) end_process(0);
  const std::string studio = desktop::studio_url(launch.host, launch.port, launch.path);
  desktop::open_in_default_browser(studio);
  {
    // Without a window of its own, a later start opens the Studio in the browser once more.
    std::lock_guard lock(g_present_lock);
    g_present = [studio] { desktop::open_in_default_browser(studio); };
  }
  // Browser fall-back: the servers keep running until the process is stopped from outside.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}
