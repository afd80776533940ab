#include "socketio/engine.hpp"
#include "socketio/engine_session.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "util/thread_name.hpp"

namespace vesperon::socketio {

using namespace engine_detail;

namespace {

std::string random_id() {
  unsigned char bytes[15];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  std::string id = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // URL-safe: the id travels in query strings.
  std::replace(id.begin(), id.end(), '+', '-');
  std::replace(id.begin(), id.end(), '/', '_');
  return id;
}

const char* error_message(EngineError code) {
  switch (code) {
    case EngineError::unknown_transport: return "Transport unknown";
    case EngineError::unknown_sid: return "Session ID unknown";
    case EngineError::bad_handshake_method: return "Bad handshake method";
    case EngineError::bad_request: return "Bad request";
    case EngineError::forbidden: return "Forbidden";
    case EngineError::unsupported_protocol_version: return "Unsupported protocol version";
  }
  return "Bad request";
}

PollingResponse text_response(const PollingRequest& request, int status, std::string content_type, std::string body) {
  PollingResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(body);
  EngineServer::add_cors_headers(request, response);
  return response;
}

PollingResponse payload_response(const PollingRequest& request, const std::vector<EnginePacket>& packets) {
  return text_response(request, 200, "text/plain; charset=UTF-8", encode_polling_payload(packets));
}

}  // namespace

std::optional<std::string> PollingResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// EngineSocket

EngineSocket::EngineSocket(EngineServer& server, std::string id, HandshakeInfo handshake)
    : server_(server), id_(std::move(id)), handshake_(std::move(handshake)), internal_(std::make_unique<Private>()) {}

EngineSocket::~EngineSocket() = default;

std::string EngineSocket::transport() const {
  std::lock_guard lock(internal_->mutex);
  return internal_->websocket ? "websocket" : "polling";
}

bool EngineSocket::is_open() const {
  std::lock_guard lock(internal_->mutex);
  return !internal_->closed;
}

// Queues with `push` under the session's lock; a transport that refuses ends the session.
template <class Push>
bool EngineSocket::push_or_close(Push push) {
  auto& p = *internal_;
  {
    std::lock_guard lock(p.mutex);
    if (p.closed) return false;
    if (push(p)) return true;
  }
  close("transport error");
  return false;
}

bool EngineSocket::send(std::vector<EnginePacket> packets) {
  return push_or_close([&packets](Private& p) { return p.push_locked(packets); });
}

bool EngineSocket::send_shared(const SharedPackets& shared) {
  return push_or_close([&shared](Private& p) { return p.push_shared_locked(shared); });
}

SharedPackets::SharedPackets(std::vector<EnginePacket> encoded) : packets(std::move(encoded)) {
  frames.reserve(packets.size());
  for (const auto& packet : packets) frames.push_back(std::make_shared<const std::string>(encode_websocket_frame(packet)));
}

bool EngineSocket::send_text(std::string text) {
  std::vector<EnginePacket> packets;
  packets.push_back(EnginePacket::text(PacketType::message, std::move(text)));
  return send(std::move(packets));
}

void EngineSocket::set_handlers(MessageHandler on_message, CloseHandler on_close) {
  std::lock_guard lock(internal_->mutex);
  internal_->on_message = std::move(on_message);
  internal_->on_close = std::move(on_close);
}

void EngineSocket::close(const std::string& reason) {
  auto& p = *internal_;
  // What the layer above queued before closing (a disconnect packet) still goes out: a held GET
  // answers it with the close packet, and a websocket sends its close frame after the frames it has.
  std::shared_ptr<WebSocketTransport> ws;
  std::shared_ptr<WebSocketTransport> probe;
  CloseHandler handler;
  bool owe_noop = false;
  {
    std::lock_guard lock(p.mutex);
    if (p.closed) return;
    p.closed = true;
    owe_noop = p.client_closed && !p.websocket && !p.get_pending;
    ws = p.ws;
    probe = std::move(p.probe);
    handler = std::move(p.on_close);
    p.on_message = nullptr;
  }
  // Forgotten before the transports close: whoever sees its connection end must no longer
  // find the session.
  server_.forget(id_, owe_noop);
  p.cv.notify_all();
  if (ws) ws->close();
  if (probe) probe->close();
  if (handler) handler(reason);
}

// ---------------------------------------------------------------------------------------------
// EngineServer

EngineServer::EngineServer(EngineOptions options) : options_(options) {
  heartbeat_thread_ = std::thread([this] {
    util::name_this_thread("eio-heartbeat");
    heartbeat_loop();
  });
}

EngineServer::~EngineServer() {
  {
    std::lock_guard lock(sessions_mutex_);
    stopping_ = true;
  }
  heartbeat_cv_.notify_all();
  heartbeat_thread_.join();
  std::vector<std::shared_ptr<EngineSocket>> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [id, socket] : sessions_) sessions.push_back(socket);
  }
  for (auto& socket : sessions) socket->close("server shutting down");
}

std::size_t EngineServer::session_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

std::shared_ptr<EngineSocket> EngineServer::find(const std::string& sid) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

namespace {
constexpr auto CLOSED_GET_GRACE = std::chrono::seconds(1);
// Past any real number of clients closing within CLOSED_GET_GRACE; a flood of closes owes no more.
constexpr std::size_t MOST_OWED_NOOPS = 4096;
}  // namespace

void EngineServer::forget(const std::string& sid, bool owe_noop) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(sid);
  if (!owe_noop) return;
  const auto now = Clock::now();
  std::erase_if(owed_noops_, [now](const auto& owed) { return now - owed.second > CLOSED_GET_GRACE; });
  if (owed_noops_.size() < MOST_OWED_NOOPS) owed_noops_.emplace(sid, now);
}

bool EngineServer::take_owed_noop(const std::string& sid) {
  std::lock_guard lock(sessions_mutex_);
  auto it = owed_noops_.find(sid);
  if (it == owed_noops_.end()) return false;
  const bool fresh = Clock::now() - it->second <= CLOSED_GET_GRACE;
  owed_noops_.erase(it);
  return fresh;
}

void EngineServer::add_cors_headers(const PollingRequest& request, PollingResponse& response) {
  // Pages of any origin may connect; credentials are allowed so the session cookie can identify
  // the signed-in user, which requires naming the origin instead of "*".
  if (request.origin.empty()) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  } else {
    response.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
    response.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    response.headers.emplace_back("Vary", "Origin");
  }
}

PollingResponse EngineServer::error_response(const PollingRequest& request, EngineError code) {
  nlohmann::ordered_json body = {{"code", static_cast<int>(code)}, {"message", error_message(code)}};
  return text_response(request, 400, "application/json", body.dump());
}

std::shared_ptr<EngineSocket> EngineServer::create_session(const PollingRequest& request, bool websocket) {
  HandshakeInfo info{request.query,          parse_query(request.query), request.cookie,
                     request.origin,         request.remote_address,     request.attributes};
  auto socket = std::make_shared<EngineSocket>(*this, random_id(), std::move(info));
  auto& p = socket->internals();
  p.websocket = websocket;
  p.max_queued_bytes = options_.max_queued_bytes;
  p.next_ping = Clock::now() + options_.ping_interval;
  {
    std::lock_guard lock(sessions_mutex_);
    if (stopping_) return nullptr;
    sessions_.emplace(socket->id(), socket);
  }
  return socket;
}

namespace engine_detail {

QueryCheck check_query(const QueryParams& params) {
  QueryCheck check;
  auto transport = query_value(params, "transport");
  if (!transport || (*transport != "polling" && *transport != "websocket")) {
    check.error = EngineError::unknown_transport;
    return check;
  }
  check.transport = *transport;
  if (query_value(params, "EIO") != "4") {
    check.error = EngineError::unsupported_protocol_version;
    return check;
  }
  check.sid = query_value(params, "sid");
  return check;
}

std::string handshake_packet(const std::string& sid, bool upgrades, const EngineOptions& options) {
  nlohmann::ordered_json open = {
      {"sid", sid},
      {"upgrades", upgrades ? nlohmann::ordered_json::array({"websocket"}) : nlohmann::ordered_json::array()},
      {"pingInterval", options.ping_interval.count()},
      {"pingTimeout", options.ping_timeout.count()},
      {"maxPayload", options.max_payload},
  };
  return open.dump();
}
}  // namespace engine_detail

PollingResponse EngineServer::handle_polling(const PollingRequest& request) {
  if (request.method == "OPTIONS") {
    PollingResponse response;
    response.status = 204;
    add_cors_headers(request, response);
    response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    if (!request.access_control_request_headers.empty()) {
      response.headers.emplace_back("Access-Control-Allow-Headers", request.access_control_request_headers);
    }
    return response;
  }
  auto check = check_query(parse_query(request.query));
  if (check.error) return error_response(request, *check.error);

  if (check.sid) {
    auto socket = find(*check.sid);
    // A request that races the heartbeat thread past the deadline finds the session closed, as a
    // per-session timer would have left it: the close time is exact, not a tick late.
    if (socket && heartbeat_expired(*socket)) {
      socket->close("ping timeout");
      socket = nullptr;
    }
    if (!socket) {
      if (check.transport == "polling" && request.method == "GET" && take_owed_noop(*check.sid)) {
        std::vector<EnginePacket> noop;
        noop.push_back(EnginePacket::text(PacketType::noop));
        return payload_response(request, noop);
      }
      return error_response(request, EngineError::unknown_sid);
    }
    {
      std::lock_guard lock(socket->internals().mutex);
      // Once a session runs on its websocket, polling requests for it are stale or forged.
      if (socket->internals().websocket || check.transport != "polling") {
        return error_response(request, EngineError::bad_request);
      }
    }
    if (request.method == "GET") return handle_get(request, *socket);
    if (request.method == "POST") return handle_post(request, *socket);
    return error_response(request, EngineError::bad_request);
  }

  if (request.method != "GET") return error_response(request, EngineError::bad_handshake_method);
  if (check.transport != "polling") return error_response(request, EngineError::bad_request);
  auto socket = create_session(request, false);
  if (!socket) return error_response(request, EngineError::forbidden);
  if (open_handler_) open_handler_(socket);
  std::vector<EnginePacket> open;
  open.push_back(EnginePacket::text(PacketType::open, handshake_packet(socket->id(), true, options_)));
  return payload_response(request, open);
}

namespace {

// How long after the probe's answer a held GET is given back for the upgrade, as the reference
// server's upgrade check does at its 100 ms interval.
constexpr auto UPGRADE_SETTLE = std::chrono::milliseconds(100);

// How long a held GET sleeps before it looks again (at its client, and during an upgrade at the
// clock).
std::chrono::milliseconds poll_wait_step(const EngineSocket::Private& p) {
  constexpr auto STEP = std::chrono::milliseconds(200);
  if (!p.upgrading) return STEP;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.probe_answered_at + UPGRADE_SETTLE - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), STEP);
}

}  // namespace

PollingResponse EngineServer::handle_get(const PollingRequest& request, EngineSocket& socket) {
  auto& p = socket.internals();
  auto gone = [&] { return request.client_connected && !request.client_connected(); };
  // What a GET answers when its client has left: nobody reads it.
  auto abandoned = [] {
    PollingResponse response;
    response.status = 200;
    return response;
  };
  std::vector<EnginePacket> packets;
  {
    std::unique_lock lock(p.mutex);
    if (p.get_pending) {
      // Two live GETs for one session: the peer is confused or a second party holds the sid. A held
      // GET whose client has gone ends the session (below); this GET may just have noticed first.
      const bool held_gone = p.held_get_alive && !p.held_get_alive();
      lock.unlock();
      socket.close("transport error");
      return error_response(request, held_gone ? EngineError::unknown_sid : EngineError::bad_request);
    }
    p.get_pending = true;
    p.held_get_alive = request.client_connected;
    // Given back for an upgrade only UPGRADE_SETTLE after the probe was answered, not at once: a
    // peer may send "2probe" and "5" and then a GET that is read before them (its websocket has a
    // thread of its own); that GET is refused once the websocket has the session, as any later
    // GET is. A peer that waits for its GET before it sends "5" gets the noop a moment later.
    const auto released = [&] {
      if (!p.queue.empty() || p.closed || p.websocket) return true;
      return p.upgrading && Clock::now() >= p.probe_answered_at + UPGRADE_SETTLE;
    };
    while (true) {
      if (!released()) p.cv.wait_for(lock, poll_wait_step(p));
      // Asked on every wake, packets or not. A client never drops its own held GET, so a GET whose
      // connection went away means the client itself is gone (a closed tab, a machine cut off):
      // the session ends now, not at the heartbeat's deadline, so rooms and the remote API's
      // "Studio connected" see it at once.
      if (gone()) {
        p.get_pending = false;
        p.held_get_alive = nullptr;
        lock.unlock();
        socket.close("transport error");
        return abandoned();
      }
      if (released()) break;
    }
    p.get_pending = false;
    p.held_get_alive = nullptr;
    if (p.websocket && !p.closed) return error_response(request, EngineError::bad_request);
    packets = p.take_queue_locked();
    if (p.closed) {
      packets.push_back(EnginePacket::text(p.client_closed ? PacketType::noop : PacketType::close));
    } else if (packets.empty()) {
      // Released for an upgrade: the peer must get its GET back before it sends "5".
      packets.push_back(EnginePacket::text(PacketType::noop));
    }
  }
  return payload_response(request, packets);
}

PollingResponse EngineServer::handle_post(const PollingRequest& request, EngineSocket& socket) {
  auto& p = socket.internals();
  if (std::max<std::uint64_t>(request.body.size(), request.body_size) > options_.max_payload) {
    socket.close("transport error");
    return text_response(request, 413, "text/plain; charset=UTF-8", "Payload Too Large");
  }
  bool overlap = false;
  {
    std::lock_guard lock(p.mutex);
    overlap = p.post_pending;
    p.post_pending = true;
  }
  if (overlap) {
    // Overlapping POSTs would deliver messages out of order.
    socket.close("transport error");
    return error_response(request, EngineError::bad_request);
  }
  auto packets = decode_polling_payload(request.body);
  if (!packets) {
    {
      std::lock_guard lock(p.mutex);
      p.post_pending = false;
    }
    socket.close("parse error");
    return error_response(request, EngineError::bad_request);
  }
  for (const auto& packet : *packets) on_packet(socket, packet);
  {
    std::lock_guard lock(p.mutex);
    p.post_pending = false;
  }
  return text_response(request, 200, "text/html", "ok");
}

void EngineServer::on_packet(EngineSocket& socket, const EnginePacket& packet) {
  auto& p = socket.internals();
  switch (packet.type) {
    case PacketType::pong: {
      std::lock_guard lock(p.mutex);
      p.awaiting_pong = false;
      p.next_ping = Clock::now() + options_.ping_interval;
      return;
    }
    case PacketType::message: {
      std::lock_guard delivery(p.delivery_mutex);
      EngineSocket::MessageHandler handler;
      {
        std::lock_guard lock(p.mutex);
        if (p.closed) return;
        handler = p.on_message;
      }
      if (handler) handler(packet);
      return;
    }
    case PacketType::close: {
      {
        std::lock_guard lock(p.mutex);
        p.client_closed = true;
      }
      socket.close("transport close");
      return;
    }
    default:
      // Pings from a protocol-4 peer, noops and stray upgrade packets carry nothing.
      return;
  }
}

bool EngineServer::heartbeat_expired(EngineSocket& socket) const {
  auto& p = socket.internals();
  std::lock_guard lock(p.mutex);
  return !p.closed && Clock::now() >= silence_deadline(p);
}

// The moment a session without a pong is closed: pingTimeout after the ping that was due (sent or
// not yet sent by a late tick), so pingInterval + pingTimeout after the handshake or the last pong.
std::chrono::steady_clock::time_point EngineServer::silence_deadline(const EngineSocket::Private& p) const {
  return p.awaiting_pong ? p.pong_deadline : p.next_ping + options_.ping_timeout;
}

void EngineServer::heartbeat_loop() {
  // A coarse tick is plenty: its error is a small part of the shortest timing in force.
  auto shortest = std::min(options_.ping_interval, options_.ping_timeout);
  auto tick = std::clamp<std::chrono::milliseconds>(shortest / 20, std::chrono::milliseconds(5),
                                                    std::chrono::milliseconds(250));
  std::unique_lock lock(sessions_mutex_);
  auto wake = Clock::now() + tick;
  while (!stopping_) {
    heartbeat_cv_.wait_until(lock, wake, [&] { return stopping_; });
    if (stopping_) break;
    std::vector<std::shared_ptr<EngineSocket>> sessions;
    sessions.reserve(sessions_.size());
    for (auto& [id, socket] : sessions_) sessions.push_back(socket);
    lock.unlock();

    auto now = Clock::now();
    // Woken at the earliest deadline due, else after a tick (which also picks up new sessions).
    wake = now + tick;
    std::vector<std::shared_ptr<EngineSocket>> timed_out;
    std::vector<std::shared_ptr<EngineSocket>> broken;
    std::vector<std::shared_ptr<WebSocketTransport>> stale_probes;
    for (auto& socket : sessions) {
      auto& p = socket->internals();
      {
        std::lock_guard session_lock(p.mutex);
        if (p.closed) continue;
        if (now >= silence_deadline(p)) {
          timed_out.push_back(socket);
          continue;
        }
        if (!p.awaiting_pong && now >= p.next_ping) {
          std::vector<EnginePacket> ping;
          ping.push_back(EnginePacket::text(PacketType::ping));
          p.awaiting_pong = true;
          p.pong_deadline = p.next_ping + options_.ping_timeout;
          if (!p.push_locked(ping)) broken.push_back(socket);
        }
        wake = std::min(wake, p.awaiting_pong ? p.pong_deadline : p.next_ping);
        if (p.probe && now >= p.upgrade_deadline) stale_probes.push_back(p.probe);
      }
    }
    for (auto& socket : timed_out) socket->close("ping timeout");
    for (auto& socket : broken) socket->close("transport error");
    for (auto& probe : stale_probes) probe->close();
    sessions.clear();
    timed_out.clear();
    broken.clear();
    lock.lock();
  }
}

}  // namespace vesperon::socketio
