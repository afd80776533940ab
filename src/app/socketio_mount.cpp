#include "app/socketio_mount.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "http/login.hpp"
#include "http/session.hpp"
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

// Adapts the HTTP layer's websocket to the engine's transport; the HTTP layer allows a write from
// another thread while the connection thread waits in read(), which is what the engine does.
class StreamTransport final : public socketio::WebSocketTransport {
 public:
  explicit StreamTransport(http::WebSocketStream& stream) : stream_(stream) {}
  std::optional<socketio::WebSocketMessage> read() override {
    auto message = stream_.read();
    if (!message) return std::nullopt;
    return socketio::WebSocketMessage{std::move(message->data), message->binary};
  }
  bool write(std::string_view data, bool binary) override {
    return binary ? stream_.write_binary(data) : stream_.write_text(data);
  }
  void close() override { stream_.close(); }

 private:
  http::WebSocketStream& stream_;
};

socketio::PollingRequest polling_request(const http::Request& request) {
  socketio::PollingRequest out;
  out.method = request.method;
  out.query = request.raw_query;
  out.origin = request.header("Origin").value_or("");
  out.access_control_request_headers = request.header("Access-Control-Request-Headers").value_or("");
  out.cookie = request.header("Cookie").value_or("");
  out.remote_address = request.client_address;
  if (request.method == "POST") out.body = request.body_text();
  return out;
}

http::Response to_http(const socketio::PollingResponse& answer) {
  http::Response response;
  response.status = answer.status;
  response.body = answer.body;
  for (const auto& [name, value] : answer.headers) response.headers.add(name, value);
  return response;
}

std::map<std::string, std::string> parse_cookie_header(std::string_view header) {
  std::map<std::string, std::string> cookies;
  while (!header.empty()) {
    auto end = header.find(';');
    auto pair = header.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      auto value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      cookies.emplace(std::string(pair.substr(0, eq)), std::string(value));
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return cookies;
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

http::Response serve_engineio(socketio::EngineServer& engine, http::Request& request) {
  auto polling = polling_request(request);
  if (http::is_websocket_upgrade(request)) {
    if (auto refusal = engine.websocket_refusal(polling)) return to_http(*refusal);
    return http::Response::upgrade_websocket([&engine, polling](http::WebSocketStream& stream) {
      auto transport = std::make_shared<StreamTransport>(stream);
      engine.handle_websocket(polling, transport);
    });
  }
  return to_http(engine.handle_polling(polling));
}

void mount_engineio(http::Router& router, socketio::EngineServer& engine, std::string path) {
  std::string bare = path;
  if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  router.before_request([&engine, path, bare](http::Request& request) -> std::optional<http::Response> {
    if (request.path.rfind(path, 0) != 0 && request.path != bare) return std::nullopt;
    return serve_engineio(engine, request);
  });
}

SessionUserReader make_session_user_reader(std::shared_ptr<const http::SessionCodec> codec,
                                           std::shared_ptr<const http::LoginManager> login) {
  return [codec, login](const std::string& cookie_header) -> std::optional<std::int64_t> {
    if (!codec || !login || cookie_header.empty()) return std::nullopt;
    http::Request request;
    request.method = "GET";
    request.path = SOCKETIO_PATH;
    request.cookies = parse_cookie_header(cookie_header);
    request.headers.add("Cookie", cookie_header);
    auto session_cookie = request.cookies.find(codec->settings().name);
    request.session = codec->load(session_cookie == request.cookies.end()
                                      ? std::optional<std::string>()
                                      : std::optional<std::string>(session_cookie->second));
    auto user = login->current_user_id(request);
    if (!user) return std::nullopt;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(user->data(), user->data() + user->size(), id);
    if (ec != std::errc() || end != user->data() + user->size()) return std::nullopt;
    return id;
  };
}

RelayUserResolver make_relay_user_resolver(SessionUserReader session_user,
                                           std::shared_ptr<const security::OutputTokenSerializer> tokens) {
  return [session_user, tokens](const socketio::HandshakeInfo& handshake,
                                const socketio::Json& auth) -> std::optional<std::int64_t> {
    if (session_user) {
      if (auto user = session_user(handshake.cookie)) return user;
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

std::unique_ptr<LiveRelay> install_live_relay(http::Router& router, RelayUserResolver resolve_user,
                                              socketio::ServerOptions options) {
  auto live = std::make_unique<LiveRelay>();
  live->server = std::make_unique<socketio::Server>(options);
  live->relay = std::make_unique<Relay>(*live->server, std::move(resolve_user));
  mount_engineio(router, live->server->engine());
  return live;
}

}  // namespace vesperon::app
