/*
 * Builds the address of a page and hands an address to xdg-open as one argument, with no shell to
 * split or expand it.
 */
#include "desktop/browser.hpp"

#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace vesperon::desktop {

std::string studio_url(const std::string& host, int port, const std::string& path) {
  return "http://" + host + ":" + std::to_string(port) + path;
}

bool open_in_default_browser(const std::string& url) {
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  const int failed = ::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself and need not set errno, so strerror takes
  // `failed`.
  if (failed != 0) {
    spdlog::error("Could not open the default browser: {}", std::strerror(failed));
    return false;
  }
  std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
  return true;
}

}  // namespace vesperon::desktop
