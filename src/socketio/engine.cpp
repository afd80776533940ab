#include "socketio/engine.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace vesperon::socketio {

using Clock = std::chrono::steady_clock;

namespace {
// What a queued packet costs beyond its data (the packet, its string and the queue's share), so
// that a flood of empty packets counts too.
constexpr std::size_t QUEUED_PACKET_COST = 64;
}  // namespace

struct EngineSocket::Private {
  std::mutex mutex;  // guards every member below except delivery_mutex
  std::condition_variable cv;  // queue grew, state changed; waited on by a held GET
  // Packets waiting for a polling GET. On the websocket they go straight to the transport's own
  // queue instead (in order, under `mutex`), so no thread of ours waits to write them.
  std::deque<EnginePacket> queue;
  std::size_t queued_bytes = 0;  // what `queue` holds, per packet its data and QUEUED_PACKET_COST
  std::size_t max_queued_bytes = 0;
  bool closed = false;
  bool client_closed = false;   // the peer sent "1": a held GET is answered with a noop
  bool websocket = false;       // the current transport
  bool upgrading = false;       // probe answered, waiting for "5"; a held GET is released
  bool get_pending = false;
  std::function<bool()> held_get_alive;    // the owning GET's client_connected
  bool post_pending = false;
  std::shared_ptr<WebSocketTransport> ws;     // current websocket, set once `websocket` is true
  std::shared_ptr<WebSocketTransport> probe;  // websocket being upgraded to
  Clock::time_point next_ping;
  Clock::time_point pong_deadline;
  Clock::time_point upgrade_deadline;
  bool awaiting_pong = false;
  MessageHandler on_message;
  CloseHandler on_close;

  std::mutex delivery_mutex;  // held while a message is handed to on_message, one at a time

  // With `mutex` held: hands the packets to the websocket when it is the transport, else queues
  // them for a GET. False when the websocket refused a frame (broken, or its peer stopped reading)
  // or the polling queue would outgrow its bound.
  bool push_locked(std::vector<EnginePacket>& packets) {
    if (websocket && ws) {
      for (auto& packet : packets) {
        if (!ws->write(encode_websocket_frame(packet), packet.binary)) return false;
      }
      return true;
    }
    std::size_t adding = 0;
    for (const auto& packet : packets) adding += packet.data.size() + QUEUED_PACKET_COST;
    if (queued_bytes + adding > max_queued_bytes) return false;
    queued_bytes += adding;
    bool was_empty = queue.empty();
    for (auto& packet : packets) queue.push_back(std::move(packet));
    // A held GET waits only while the queue is empty; a wake-up per packet would cost a context
    // switch each under load.
    if (was_empty) cv.notify_all();
    return true;
  }

  // With `mutex` held: makes `socket` the transport and moves what was queued for polling onto it.
  bool attach_websocket_locked(std::shared_ptr<WebSocketTransport> socket) {
    websocket = true;
    ws = std::move(socket);
    std::vector<EnginePacket> pending = take_queue_locked();
    return push_locked(pending);
  }

  // With `mutex` held: empties the polling queue.
  std::vector<EnginePacket> take_queue_locked() {
    std::vector<EnginePacket> taken(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    queued_bytes = 0;
    return taken;
  }
};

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

struct QueryCheck {
  std::optional<EngineError> error;
  std::string transport;
  std::optional<std::string> sid;
};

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

bool EngineSocket::send(std::vector<EnginePacket> packets) {
  auto& p = *internal_;
  {
    std::lock_guard lock(p.mutex);
    if (p.closed) return false;
    if (p.push_locked(packets)) return true;
  }
  close("transport error");
  return false;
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
  {
    std::lock_guard lock(p.mutex);
    if (p.closed) return;
    p.closed = true;
    ws = p.ws;
    probe = std::move(p.probe);
    handler = std::move(p.on_close);
    p.on_message = nullptr;
  }
  // Forgotten before the transports close: whoever sees its connection end must no longer
  // find the session.
  server_.forget(id_);
  p.cv.notify_all();
  if (ws) ws->close();
  if (probe) probe->close();
  if (handler) handler(reason);
}

// ---------------------------------------------------------------------------------------------
// EngineServer

EngineServer::EngineServer(EngineOptions options) : options_(options) {
  heartbeat_thread_ = std::thread([this] { heartbeat_loop(); });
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

void EngineServer::forget(const std::string& sid) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(sid);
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

namespace {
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
}  // namespace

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
    if (!socket) return error_response(request, EngineError::unknown_sid);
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
    while (true) {
      bool ready = p.cv.wait_for(lock, std::chrono::milliseconds(200),
                                 [&] { return !p.queue.empty() || p.closed || p.upgrading; });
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
      if (ready) break;
    }
    p.get_pending = false;
    p.held_get_alive = nullptr;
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

std::optional<PollingResponse> EngineServer::websocket_refusal(const PollingRequest& request) {
  auto check = check_query(parse_query(request.query));
  if (check.error) return error_response(request, *check.error);
  if (check.transport != "websocket") return error_response(request, EngineError::bad_request);
  if (request.method != "GET") return error_response(request, EngineError::bad_handshake_method);
  if (!check.sid) return std::nullopt;
  auto socket = find(*check.sid);
  if (!socket) return error_response(request, EngineError::unknown_sid);
  auto& p = socket->internals();
  std::lock_guard lock(p.mutex);
  if (p.closed || p.websocket || p.probe) return error_response(request, EngineError::bad_request);
  return std::nullopt;
}

void EngineServer::handle_websocket(const PollingRequest& request, std::shared_ptr<WebSocketTransport> ws) {
  if (websocket_refusal(request)) {
    ws->close();
    return;
  }
  auto sid = query_value(parse_query(request.query), "sid");
  if (sid) {
    auto socket = find(*sid);
    if (!socket) {
      ws->close();
      return;
    }
    run_upgrade(socket, ws);
    return;
  }
  auto socket = create_session(request, true);
  if (!socket) {
    ws->close();
    return;
  }
  {
    std::lock_guard lock(socket->internals().mutex);
    socket->internals().queue.push_front(
        EnginePacket::text(PacketType::open, handshake_packet(socket->id(), false, options_)));
  }
  // The open handler runs before the open packet leaves: a client that answers at once must
  // find the session fully set up, and whatever the handler sends queues behind the open packet.
  if (open_handler_) open_handler_(socket);
  bool attached = false;
  {
    std::lock_guard lock(socket->internals().mutex);
    attached = !socket->internals().closed && socket->internals().attach_websocket_locked(ws);
  }
  if (!attached) {
    socket->close("transport error");
    ws->close();
    return;
  }
  run_websocket_session(socket, ws);
}

void EngineServer::run_upgrade(const std::shared_ptr<EngineSocket>& socket,
                               const std::shared_ptr<WebSocketTransport>& ws) {
  auto& p = socket->internals();
  {
    std::lock_guard lock(p.mutex);
    if (p.closed || p.websocket || p.probe) {
      ws->close();
      return;
    }
    p.probe = ws;
    p.upgrade_deadline = Clock::now() + options_.upgrade_timeout;
  }
  auto abandon = [&] {
    {
      std::lock_guard lock(p.mutex);
      if (p.probe == ws) p.probe = nullptr;
      p.upgrading = false;
    }
    ws->close();
  };
  while (true) {
    auto message = ws->read();
    if (!message || message->data.size() > options_.max_payload) return abandon();
    auto packet = decode_websocket_frame(message->data, message->binary);
    if (!packet) return abandon();
    if (packet->type == PacketType::ping && packet->data == "probe" && !packet->binary) {
      if (!ws->write("3probe", false)) return abandon();
      {
        std::lock_guard lock(p.mutex);
        if (p.closed) return abandon();
        p.upgrading = true;
      }
      p.cv.notify_all();
      continue;
    }
    if (packet->type == PacketType::upgrade) {
      bool attached = false;
      {
        std::lock_guard lock(p.mutex);
        if (p.closed || !p.upgrading || p.probe != ws) return abandon();
        p.upgrading = false;
        p.probe = nullptr;
        attached = p.attach_websocket_locked(ws);
      }
      p.cv.notify_all();
      if (!attached) {
        socket->close("transport error");
        return;
      }
      run_websocket_session(socket, ws);
      return;
    }
    return abandon();
  }
}

void EngineServer::run_websocket_session(const std::shared_ptr<EngineSocket>& socket,
                                         const std::shared_ptr<WebSocketTransport>& ws) {
  // False once the session is over. The host may call this on its I/O thread (see below) after
  // this function returned, so it holds the session only weakly and stops at its end.
  std::weak_ptr<EngineSocket> weak = socket;
  auto handle = [this, weak](const WebSocketMessage& message) {
    auto live = weak.lock();
    if (!live || !live->is_open()) return false;
    if (message.data.size() > options_.max_payload) {
      // Larger than the handshake allowed: nothing of it is delivered, and the peer is gone.
      live->close("transport error");
      return false;
    }
    auto packet = decode_websocket_frame(message.data, message.binary);
    if (!packet) {
      live->close("parse error");
      return false;
    }
    if (packet->type == PacketType::ping && packet->data == "probe") return true;
    on_packet(*live, *packet);
    return live->is_open();
  };
  // Where the host allows it, light traffic is handled on its I/O thread the moment it is read: a
  // live state then reaches the other screens without waking this thread first. The handlers
  // above never block (they queue frames), which that thread needs of them.
  ws->deliver_on_io_thread([handle](WebSocketMessage message) { handle(message); });
  while (true) {
    auto message = ws->read();
    if (!message) {
      socket->close("transport close");
      break;
    }
    if (!handle(*message)) break;
  }
  // Whatever was queued before a graceful close still goes out ahead of the close frame.
  ws->close();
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
