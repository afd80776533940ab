#pragma once
// Starts a real server for a router on a free loopback port in a background thread.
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
  std::uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace vesperon::testing
