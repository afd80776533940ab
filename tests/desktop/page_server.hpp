#pragma once
// A small HTTP server on a free loopback port that serves fixed pages, standing in for the
// program's server in the window tests: the Studio page and the output pages.
#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace vesperon::desktop_test {

class PageServer {
 public:
  // Pages by path ("/studio" -> HTML). Unknown paths answer 404.
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }

 private:
  void serve();

  std::map<std::string, std::string> pages_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vesperon::desktop_test
