#pragma once
// One accepted connection, served on its own thread until it closes: request after request on a
// keep-alive connection, each in the same few steps (read the head, let the router answer, reading
// the body only when the route asks for it, hand over a websocket, write the head, send the body,
// close with linger). Internal to the server.
//
// Errors: never throws; a broken connection ends quietly, a failing one is logged.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "http/connection_registry.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace vesperon::http::detail {

// What every connection of one server shares; outlives all of them (the server waits for the
// registry to empty before it goes).
struct ServerContext {
  const Router& router;
  const ServerOptions& options;
  ConnectionRegistry& registry;
  const std::atomic<bool>& stopping;
};

// The context of plain connections' sockets: they only make blocking calls, so no thread runs it
// and an idle connection wakes nobody. It lives for the whole process, since a connection's socket
// is closed only after its slot is gone, when its server may already be destroyed.
boost::asio::io_context& blocking_socket_context();

// `id` is the connection's slot in the registry, admitted by the acceptor; the connection removes
// it when it ends.
void serve_plain(ServerContext& server, boost::asio::ip::tcp::socket socket, std::uint64_t id, std::string client);
void serve_tls(ServerContext& server, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
               std::uint64_t id, std::string client);

}  // namespace vesperon::http::detail
