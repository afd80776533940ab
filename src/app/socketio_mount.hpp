#pragma once
// The glue between the HTTP layer and the Socket.IO server: Engine.IO requests under one path are
// answered before the application's before-request hooks run (no workspace sign-in and no Library
// redirect for the relay's own traffic), held GETs block their connection thread, and
// websocket upgrades hand the connection to the engine. Both HTTP and HTTPS servers serve the
// same router, so they share one Socket.IO server and one relay.
//
// Threads: mount during assembly; afterwards everything runs on the connection threads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/relay.hpp"
#include "http/router.hpp"
#include "socketio/server.hpp"

namespace vesperon::http {
class LoginManager;
}  // namespace vesperon::http
namespace vesperon::security {
class OutputTokenSerializer;
}

namespace vesperon::app {

inline constexpr const char* SOCKETIO_PATH = "/socket.io/";

/// Timings and limits from the environment, the protocol's defaults otherwise:
/// VESPERON_SOCKETIO_PING_INTERVAL_MS (25000), VESPERON_SOCKETIO_PING_TIMEOUT_MS (20000),
/// VESPERON_SOCKETIO_CONNECT_TIMEOUT_MS (45000), VESPERON_SOCKETIO_MAX_PAYLOAD (1000000 bytes).
/// A value that is not a positive integer is ignored.
socketio::ServerOptions socketio_options_from_env();

/// Called for each handshake request (one that opens a session) to note what the host knows of it.
using HandshakeDescriber = std::function<void(http::Request& request, std::map<std::string, std::string>& attributes)>;

/// The handshake attribute naming the signed-in user of the handshake request.
inline constexpr const char* SESSION_USER_ATTRIBUTE = "session_user_id";

/// One request on the Engine.IO path, answered by the engine (blocking for a held GET).
http::Response serve_engineio(socketio::EngineServer& engine, http::Request& request,
                              const HandshakeDescriber& describe = nullptr);

/// Installs a before-request hook answering every request whose path starts with `path`. Register
/// it before the application's own hooks so they never see the relay's traffic.
void mount_engineio(http::Router& router, socketio::EngineServer& engine, std::string path = SOCKETIO_PATH,
                    HandshakeDescriber describe = nullptr);

/// Notes the signed-in user of a handshake request (its session or remember-me cookie, checked by
/// the login manager's user loader on the real request) as SESSION_USER_ATTRIBUTE.
HandshakeDescriber describe_signed_in_user(std::shared_ptr<const http::LoginManager> login);

/// A connection is trusted for the signed-in user of its handshake request, else for the user of a
/// valid output token in `auth.token` or in the query value `token`.
RelayUserResolver make_relay_user_resolver(std::shared_ptr<const security::OutputTokenSerializer> tokens);

/// The Socket.IO server and its relay, as the application keeps them.
struct LiveRelay {
  std::unique_ptr<socketio::Server> server;
  std::unique_ptr<Relay> relay;
};

/// Creates the server with `options`, registers the relay's events (trusting signed-in users of
/// `login` and output tokens of `tokens`) and mounts the engine on `router`. The returned object
/// must outlive the HTTP servers.
std::unique_ptr<LiveRelay> install_live_relay(http::Router& router, std::shared_ptr<const http::LoginManager> login,
                                              std::shared_ptr<const security::OutputTokenSerializer> tokens,
                                              socketio::ServerOptions options = socketio_options_from_env());

}  // namespace vesperon::app
