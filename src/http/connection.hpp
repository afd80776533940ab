#pragma once
// One accepted connection, served on a thread of its own: request after request on a keep-alive
// connection, each in the same few steps (read the head, let the router answer, reading the body
// only when the route asks for it, hand over a websocket, write the head, send the body, close with
// linger). A plain connection whose server has event loops (event_loops.hpp) goes back to a loop as
// soon as it is idle with nothing buffered, and comes from one with the bytes of its next request.
// Internal to the server.
//
// Errors: never throws; a broken connection ends quietly, a failing one is logged.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/connection_registry.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace vesperon::http::detail {

class EventLoops;

// What every connection of one server shares; outlives all of them (the server waits for the
// registry to empty before it goes).
struct ServerContext {
  const Router& router;
  const ServerOptions& options;
  ConnectionRegistry& registry;
  const std::atomic<bool>& stopping;
  EventLoops* loops = nullptr;  // none: every plain connection keeps its thread
  IntervalLog* shortage_log = nullptr;
};

// A plain connection between its owners (the acceptor, a loop, a connection thread): exactly one
// holds it at a time, and the bytes read but not yet answered travel with it.
struct PlainConnection {
  PlainConnection(boost::asio::ip::tcp::socket s, std::uint64_t slot, std::string address,
                  ConnectionRegistry::Deadline* d)
      : socket(std::move(s)), id(slot), client(std::move(address)), deadline(d) {}
  boost::asio::ip::tcp::socket socket;
  const std::uint64_t id;  // its slot in the registry, removed only when the connection ends
  const std::string client;
  ConnectionRegistry::Deadline* const deadline;  // valid while the slot lives
  boost::beast::flat_buffer buffer;
  bool answered = false;  // a request was answered: the keep-alive time-out applies while idle
};

// The context of plain connections' sockets: they only make blocking calls, so no thread runs it
// and an idle connection wakes nobody. It lives for the whole process, since a connection's socket
// is closed only after its slot is gone, when its server may already be destroyed.
boost::asio::io_context& blocking_socket_context();

// TCP_NODELAY and keep-alive probes, set once per accepted socket.
void prepare_socket(boost::asio::ip::tcp::socket& socket);

// Serves a plain connection on a new thread (detached), which removes its slot when the
// connection ends or parks it in a loop when it is idle. When no thread can be started the
// connection is closed and its slot removed at once (logged as a shortage).
void start_plain_thread(ServerContext& server, std::unique_ptr<PlainConnection> connection);

// Ends a plain connection that no thread or loop serves any more: its slot first, then the socket,
// so the watchdog never sees a stale descriptor.
void end_plain(ServerContext& server, std::unique_ptr<PlainConnection> connection);

// `id` is the connection's slot in the registry, admitted by the acceptor; the connection removes
// it when it ends.
void serve_tls(ServerContext& server, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
               std::uint64_t id, std::string client);

}  // namespace vesperon::http::detail
