#pragma once
// The built program started headless on loopback ports with its own install root, Library and
// environment, for tests that drive it from outside as a browser or a phone would.
// The executable is env VESPERON_BIN when set, else VESPERON_EXECUTABLE (defined by the test target).
// Errors: a program that cannot be started is reported by started() and by the waits returning
// false, never thrown, so the test's own assertion names the failure. Threads: one RunningProgram
// belongs to the thread that made it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/ports.hpp"

extern char** environ;

namespace vesperon::testing {

namespace fs = std::filesystem;

struct ProgramOptions {
  fs::path install_root;
  std::uint16_t http_port = 0;   // 0: a free port
  std::uint16_t https_port = 0;  // 0: a free port
  // Applied last, over the inherited environment and the defaults (VESPERON_NO_BROWSER=1, both
  // ports, VESPERON_INSTALL_ROOT, VESPERON_LIBRARY_DIR = install root/Library, VESPERON_CONFIG=desktop):
  // a value sets the variable, nothing removes it.
  std::map<std::string, std::optional<std::string>> environment;
  // Removes DATABASE_URL, SECRET_KEY and VESPERON_USE_LOCAL_DB, so the developer's own database and
  // key cannot leak into the run.
  bool clear_settings = false;
  // Removes DISPLAY and WAYLAND_DISPLAY, so a headless run cannot reach the developer's desktop.
  bool no_display = false;
  // Where standard error goes (default: install root/"program-output.txt"); standard output goes
  // there too when kept, else to /dev/null.
  std::optional<fs::path> output_file;
  bool keep_stdout = true;
  // On destruction: SIGTERM and this long to end, then SIGKILL; zero kills at once.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
  // The program to start; empty: env VESPERON_BIN when set, else the built one.
  fs::path executable;
};

class RunningProgram {
 public:
  explicit RunningProgram(ProgramOptions options) : options_(std::move(options)) {
    if (!options_.http_port) options_.http_port = free_port();
    if (!options_.https_port) options_.https_port = free_port();
    if (!options_.output_file) options_.output_file = options_.install_root / "program-output.txt";
    start();
  }

  // Starts with `root` as install root and `root`/Library as Library; `extra` overrides variables.
  RunningProgram(const fs::path& root, std::uint16_t http_port, std::uint16_t https_port,
                 const std::map<std::string, std::string>& extra = {})
      : RunningProgram(with_extra(root, http_port, https_port, extra)) {}

  ~RunningProgram() {
    if (!started() || exit_status_) return;
    if (options_.stop_grace.count() > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_exit(options_.stop_grace)) return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::uint16_t http_port() const { return options_.http_port; }
  std::uint16_t https_port() const { return options_.https_port; }
  const fs::path& install_root() const { return options_.install_root; }
  // The Library the program was given; install root/Library when the variable was removed.
  fs::path library() const {
    const auto it = options_.environment.find("VESPERON_LIBRARY_DIR");
    if (it != options_.environment.end() && it->second) return *it->second;
    return options_.install_root / "Library";
  }
  const fs::path& output_path() const { return *options_.output_file; }

  // Everything the program wrote: its session logs, then its standard streams.
  std::string log_text() const {
    std::string text;
    std::error_code ec;
    for (fs::directory_iterator it(library() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
      if (auto bytes = util::try_read_file(it->path())) text += *bytes;
    }
    if (auto bytes = util::try_read_file(output_path())) text += *bytes;
    return text;
  }

  bool still_running() { return started() && !poll_exit(); }

  // The exit status (128 + signal when killed) once the program ends within `limit`, else nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!started()) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto status = poll_exit()) return status;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM, then the exit status when the program ends within 10 s.
  std::optional<int> stop() {
    if (!started()) return std::nullopt;
    if (!exit_status_) ::kill(pid_, SIGTERM);
    return wait_exit(std::chrono::seconds(10));
  }

  // Waits until the logs or the output hold `needle`; false after `limit` or when the program ended
  // without writing it.
  bool wait_for_log(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log_text().find(needle) != std::string::npos) return true;
      if (!still_running()) return log_text().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits until the HTTP port accepts connections; false after `limit` or when the program ended.
  bool wait_for_http(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (accepts_connections(http_port())) return true;
      if (!still_running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits until the HTTP server answers a request (a missing static file, which no start-up hook
  // redirects); false after `limit` or when the program ended.
  bool wait_for_answer(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!still_running()) return false;
      if (try_fetch(http_port(), "GET", "/static/none", {}, std::chrono::seconds(5))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static ProgramOptions with_extra(const fs::path& root, std::uint16_t http_port, std::uint16_t https_port,
                                   const std::map<std::string, std::string>& extra) {
    ProgramOptions options;
    options.install_root = root;
    options.http_port = http_port;
    options.https_port = https_port;
    for (const auto& [name, value] : extra) options.environment[name] = value;
    return options;
  }

  void start() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    if (options_.clear_settings) {
      for (const char* name : {"DATABASE_URL", "SECRET_KEY", "VESPERON_USE_LOCAL_DB"}) variables.erase(name);
    }
    if (options_.no_display) {
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) variables.erase(name);
    }
    variables["VESPERON_NO_BROWSER"] = "1";
    variables["VESPERON_HTTP_PORT"] = std::to_string(options_.http_port);
    variables["VESPERON_HTTPS_PORT"] = std::to_string(options_.https_port);
    variables["VESPERON_INSTALL_ROOT"] = options_.install_root.string();
    variables["VESPERON_LIBRARY_DIR"] = (options_.install_root / "Library").string();
    variables["VESPERON_CONFIG"] = "desktop";
    for (const auto& [name, value] : options_.environment) {
      if (value) {
        variables[name] = *value;
      } else {
        variables.erase(name);
      }
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = output_path().string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options_.keep_stdout) {
      posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const char* chosen = std::getenv("VESPERON_BIN");
    std::string program = !options_.executable.empty() ? options_.executable.string()
                          : (chosen && *chosen)          ? chosen
                                                         : VESPERON_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};
    // The test program ignores SIGPIPE for its own servers; the started program must not inherit
    // that, so it shows whether it guards itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit status once the program has ended (remembered after the first time), else nothing.
  std::optional<int> poll_exit() {
    if (!exit_status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return exit_status_;
  }

  ProgramOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace vesperon::testing
