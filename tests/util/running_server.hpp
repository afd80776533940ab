#pragma once
// A real server for a router on a free loopback port, served by a background thread until the
// object is destroyed. Errors: listening failures throw from the constructor (as http::Server's
// listen does). Threads: the router is used from the serving thread and its connection threads.
#include <memory>
#include <optional>
#include <thread>

#include "http/server.hpp"

namespace vesperon::testing {

class RunningServer {
 public:
  RunningServer(const http::Router& router, http::ServerOptions options = {},
                std::optional<http::TlsFiles> tls = std::nullopt) {
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<http::Server>(router, options, tls);
    server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace vesperon::testing
