#pragma once
// The built program (env VESPERON_BIN, else the one of this build) started headless on free loopback ports with its own Library, for tests that
// drive both servers from outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.hpp"

extern char** environ;

namespace vesperon::testing {

namespace fs = std::filesystem;

// A port that was free a moment ago (bound to port 0, then released).
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class RunningProgram {
 public:
  // Starts the program with `root` as install root and `root`/Library as Library; `extra` overrides.
  RunningProgram(const fs::path& root, std::uint16_t http_port, std::uint16_t https_port,
                 std::map<std::string, std::string> extra = {})
      : root_(root), http_port_(http_port) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const size_t equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables["VESPERON_NO_BROWSER"] = "1";
    variables["VESPERON_HTTP_PORT"] = std::to_string(http_port);
    variables["VESPERON_HTTPS_PORT"] = std::to_string(https_port);
    variables["VESPERON_INSTALL_ROOT"] = root.string();
    variables["VESPERON_LIBRARY_DIR"] = library().string();
    variables["VESPERON_CONFIG"] = "desktop";
    for (auto& [name, value] : extra) variables[name] = value;
    std::vector<std::string> texts;
    for (auto& [name, value] : variables) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = output_path().string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const char* chosen = std::getenv("VESPERON_BIN");
    std::string program = (chosen && *chosen) ? chosen : VESPERON_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + program);
  }

  ~RunningProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  fs::path library() const { return root_ / "Library"; }
  fs::path output_path() const { return root_ / "program-output.txt"; }

  // Everything the program wrote: its session logs and its standard streams.
  std::string log_text() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(library() / "logs", ec)) {
      if (auto bytes = util::try_read_file(entry.path())) text += *bytes;
    }
    if (auto bytes = util::try_read_file(output_path())) text += *bytes;
    return text;
  }

  bool still_running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Waits until the log holds `needle`; false after `limit` or when the program ended.
  bool wait_for_log(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log_text().find(needle) != std::string::npos) return true;
      if (!still_running()) return log_text().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  bool wait_for_http(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (accepts_connections(http_port_)) return true;
      if (!still_running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  fs::path root_;
  std::uint16_t http_port_;
  pid_t pid_ = -1;
};

}  // namespace vesperon::testing
