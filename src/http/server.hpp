#pragma once
// The HTTP/1.1 server: one acceptor thread, plain TCP or TLS (1.2 with forward secrecy, and 1.3)
// from the same connection code. A TLS connection has a thread of its own for its whole life. A
// plain connection waits in one of a few event loops while it is idle between requests, and the
// loop answers the requests that cannot block there (a static folder's GET and HEAD); any other
// request moves the connection to a thread of its own until it is idle again (event_loops.hpp). An
// idle connection costs its socket (and, over TLS, its thread), nothing more.
//
// Bodies are read only once the route is known and its access rule has passed (see router.hpp),
// then as they arrive: small bodies in memory, larger ones into a temporary file, multipart bodies
// part by part (files to temporary files only for routes that take files), so memory stays bounded
// whatever the upload size. A body above the configured maximum answers 413 before it is read.
//
// Hostile clients: connections are capped in total and per client address (loopback exempt); one
// over a cap is closed at once. A connection that sends no complete head within the header
// time-out (counted from the connection's start or the end of the previous answer), stays idle
// between requests past the keep-alive time-out, or makes no progress for the I/O time-out while
// a body is read or an answer written, is closed. Running out of descriptors slows the acceptor
// down, never stops it; such conditions are logged once per interval with a count.
//
// Threads: `run` blocks the calling thread; `stop` may be called from any thread. Every connection
// thread calls Router::handle and every event loop Router::handle_static, concurrently.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace vesperon::http {

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 5000;  // 0 picks a free port (see Server::port)
  std::uint64_t max_content_length = 524'288'000;
  std::size_t memory_body_limit = 256 * 1024;   // bodies above this spill to a temporary file
  std::size_t max_form_memory = 32 * 1024 * 1024;  // all text fields of one request together
  std::size_t max_header_bytes = 64 * 1024;
  std::chrono::seconds header_timeout{30};
  std::chrono::seconds keep_alive_timeout{30};  // idle between two requests of one connection
  std::chrono::seconds io_timeout{120};
  std::size_t max_connections = 2000;
  std::size_t max_connections_per_address = 200;  // loopback clients are exempt
  std::size_t max_multipart_parts = 1000;
  // A larger websocket message closes the connection with "message too big" (1009).
  std::size_t max_websocket_message = 1'000'000;
  std::filesystem::path temp_dir;  // empty: the system's temporary folder
  // Event loops of a plain server: 0 gives one per core this process may run on; a negative count
  // none, so every connection keeps a thread of its own.
  int event_loops = 0;
};

struct TlsFiles {
  std::filesystem::path certificate_pem;  // the certificate, optionally followed by its chain
  std::filesystem::path private_key_pem;
};

class Server {
 public:
  // A plain HTTP server, or a TLS server when `tls` is given. Throws std::runtime_error when the
  // certificate or key cannot be loaded.
  Server(const Router& router, ServerOptions options, std::optional<TlsFiles> tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Throws std::system_error when the address is taken or not available.
  void listen();
  // The bound port (after listen).
  std::uint16_t port() const;
  // Accepts connections until stop(); calls listen() first when that has not happened.
  void run();
  // Stops accepting and shuts every open connection down; run() then returns once the connection
  // threads have ended (a thread blocked inside a route handler ends when the handler returns).
  void stop();
  // Open connections, on a thread or waiting in a loop (for leak checks and benchmarks).
  std::size_t active_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesperon::http
