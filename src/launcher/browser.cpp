/*
 * Builds the Studio's loopback address and hands it to xdg-open as a single argument. A true
 * result means only that the program started; its exit status is discarded.
 */
#include "launcher/browser.hpp"

#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace vesperon::launcher {

std::string studio_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/studio"; }

bool open_in_default_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Without this wait the finished child would stay a zombie; the thread keeps its own copy of
  // pid.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

void open_studio_in_browser(int port) {
  const std::string url = studio_url(port);
  spdlog::warn("Desktop web view is not available; opening {} in the default browser instead", url);
  if (!open_in_default_browser(url)) spdlog::error("Could not start xdg-open to open {}", url);
}

}  // namespace vesperon::launcher
