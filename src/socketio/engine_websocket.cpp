#include "socketio/engine_session.hpp"

namespace vesperon::socketio {

using namespace engine_detail;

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
  // A second websocket for a session that has one, or is being taken over by one, is accepted
  // and closed at once (run_upgrade), as the reference server does: a client sees it close
  // rather than a failed handshake.
  if (p.closed) return error_response(request, EngineError::bad_request);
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
        p.probe_answered_at = Clock::now();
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

}  // namespace vesperon::socketio
