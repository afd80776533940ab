#include "app/socketio_mount.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "http/login.hpp"
#include "http/session.hpp"
#include "library/library_gate.hpp"
#include <spdlog/spdlog.h>
#include "security/output_token.hpp"

namespace vesperon::app {
namespace {

std::optional<long long> positive_env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return std::nullopt;
  std::string_view text(raw);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// Adapts the HTTP layer's websocket to the engine's transport. The HTTP layer queues sends for the
// connection's I/O thread without waiting, which is what the engine expects of write(). The stream
// lives only while the upgrade handler runs; a close that reaches this adapter afterwards (a stale
// upgrade probe timed out by the heartbeat) finds it detached and does nothing.
class StreamTransport final : public socketio::WebSocketTransport {
 public:
  explicit StreamTransport(http::WebSocketStream& stream) : stream_(&stream) {}
  // Only the handler's own thread reads, and it detaches after its last read.
  std::optional<socketio::WebSocketMessage> read() override {
    auto message = stream_->read();
    if (!message) return std::nullopt;
    return socketio::WebSocketMessage{std::move(message->data), message->binary};
  }
  bool write(std::string data, bool binary) override {
    std::lock_guard lock(mutex_);
    return stream_ && stream_->send(std::move(data), binary);
  }
  bool write_shared(std::shared_ptr<const std::string> data, bool binary) override {
    std::lock_guard lock(mutex_);
    return stream_ && stream_->send_shared(std::move(data), binary);
  }
  void close() override {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->close();
  }
  bool deliver_on_io_thread(std::function<void(socketio::WebSocketMessage)> on_message) override {
    std::lock_guard lock(mutex_);
    return stream_ && stream_->deliver_on_io_thread([on_message = std::move(on_message)](http::WebSocketStream::Message m) {
      on_message(socketio::WebSocketMessage{std::move(m.data), m.binary});
    });
  }
  void detach() {
    std::lock_guard lock(mutex_);
    stream_ = nullptr;
  }

 private:
  std::mutex mutex_;  // guards stream_ for write() and close(); never held while waiting
  http::WebSocketStream* stream_;
};

socketio::PollingRequest polling_request(const http::Request& request, std::size_t max_payload) {
  socketio::PollingRequest out;
  out.method = request.method;
  out.query = request.raw_query;
  out.origin = request.header("Origin").value_or("");
  out.access_control_request_headers = request.header("Access-Control-Request-Headers").value_or("");
  out.cookie = request.header("Cookie").value_or("");
  out.remote_address = request.client_address;
  out.body_size = request.content_length;
  // A body over the engine's limit is refused unread (a spilled one is never loaded into memory).
  if (request.method == "POST" && request.content_length <= max_payload) out.body = request.body_text();
  out.client_connected = [&request] { return request.client_connected(); };
  return out;
}

http::Response to_http(const socketio::PollingResponse& answer) {
  http::Response response;
  response.status = answer.status;
  response.body = answer.body;
  for (const auto& [name, value] : answer.headers) response.headers.add(name, value);
  return response;
}

}  // namespace

socketio::ServerOptions socketio_options_from_env() {
  socketio::ServerOptions options;
  if (auto v = positive_env("VESPERON_SOCKETIO_PING_INTERVAL_MS")) options.engine.ping_interval = std::chrono::milliseconds(*v);
  if (auto v = positive_env("VESPERON_SOCKETIO_PING_TIMEOUT_MS")) options.engine.ping_timeout = std::chrono::milliseconds(*v);
  if (auto v = positive_env("VESPERON_SOCKETIO_CONNECT_TIMEOUT_MS")) options.connect_timeout = std::chrono::milliseconds(*v);
  if (auto v = positive_env("VESPERON_SOCKETIO_MAX_PAYLOAD")) options.engine.max_payload = static_cast<std::size_t>(*v);
  return options;
}

http::Response serve_engineio(socketio::EngineServer& engine, http::Request& request,
                              const HandshakeDescriber& describe) {
  auto polling = polling_request(request, engine.options().max_payload);
  // Only a request that opens a session is described: later ones of the session carry its sid.
  if (describe && !request.query.contains("sid") && request.method != "OPTIONS") describe(request, polling.attributes);
  if (http::is_websocket_upgrade(request)) {
    if (auto refusal = engine.websocket_refusal(polling)) return to_http(*refusal);
    polling.client_connected = nullptr;  // the websocket outlives this request's own checks
    return http::Response::upgrade_websocket([&engine, polling](http::WebSocketStream& stream) {
      auto transport = std::make_shared<StreamTransport>(stream);
      engine.handle_websocket(polling, transport);
      transport->detach();
    });
  }
  return to_http(engine.handle_polling(polling));
}

void mount_engineio(http::Router& router, socketio::EngineServer& engine, std::string path,
                    HandshakeDescriber describe) {
  std::string bare = path;
  if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  router.before_request([&engine, path, bare, describe](http::Request& request) -> std::optional<http::Response> {
    if (request.path.rfind(path, 0) != 0 && request.path != bare) return std::nullopt;
    return serve_engineio(engine, request, describe);
  });
}

HandshakeDescriber describe_signed_in_user(std::shared_ptr<const http::LoginManager> login) {
  return [login](http::Request& request, std::map<std::string, std::string>& attributes) {
    // While a restore swaps the database file the sign-in check would open a connection to the file
    // being moved; the connection is then trusted by its output token only, and the relay goes on.
    if (!login || library::library_gate_closed()) return;
    try {
      if (auto user = login->current_user_id(request)) attributes[SESSION_USER_ATTRIBUTE] = *user;
    } catch (const std::exception& error) {
      // The database may be unreachable: the connection is then simply not trusted by session.
      spdlog::warn("Socket handshake sign-in check failed: {}", error.what());
    }
  };
}

RelayUserResolver make_relay_user_resolver(std::shared_ptr<const security::OutputTokenSerializer> tokens) {
  return [tokens](const socketio::HandshakeInfo& handshake, const socketio::Json& auth) -> std::optional<std::int64_t> {
    if (auto it = handshake.attributes.find(SESSION_USER_ATTRIBUTE); it != handshake.attributes.end()) {
      const std::string& text = it->second;
      std::int64_t id = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (ec == std::errc() && end == text.data() + text.size()) return id;
    }
    if (!tokens) return std::nullopt;
    if (auth.is_object()) {
      auto it = auth.find("token");
      if (it != auth.end() && it->is_string()) {
        if (auto user = tokens->verify(it->get<std::string>())) return user;
      }
    }
    if (auto token = socketio::query_value(handshake.query_params, "token")) return tokens->verify(*token);
    return std::nullopt;
  };
}

std::unique_ptr<LiveRelay> install_live_relay(http::Router& router, std::shared_ptr<const http::LoginManager> login,
                                              std::shared_ptr<const security::OutputTokenSerializer> tokens,
                                              socketio::ServerOptions options) {
  auto live = std::make_unique<LiveRelay>();
  live->server = std::make_unique<socketio::Server>(options);
  live->relay = std::make_unique<Relay>(*live->server, make_relay_user_resolver(std::move(tokens)));
  mount_engineio(router, live->server->engine(), SOCKETIO_PATH, describe_signed_in_user(std::move(login)));
  return live;
}

}  // namespace vesperon::app
