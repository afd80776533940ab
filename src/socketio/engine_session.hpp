#pragma once
// The inside of an Engine.IO session, shared by the engine's polling side (engine.cpp: sessions,
// polling, packets, the heartbeat) and its websocket side (engine_websocket.cpp: the websocket
// transport and the upgrade to it). Internal to src/socketio.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "socketio/engine.hpp"

namespace vesperon::socketio {

using Clock = std::chrono::steady_clock;


// What a queued packet costs beyond its data (the packet, its string and the queue's share), so
// that a flood of empty packets counts too.
inline constexpr std::size_t QUEUED_PACKET_COST = 64;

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
  Clock::time_point probe_answered_at;  // when `upgrading` was set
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
    return queue_locked(packets);
  }

  // With `mutex` held: the same for packets shared with other sessions (a copy of each is queued
  // for polling).
  bool push_shared_locked(const SharedPackets& shared) {
    if (websocket && ws) {
      for (std::size_t i = 0; i < shared.packets.size(); ++i) {
        if (!ws->write_shared(shared.frames[i], shared.packets[i].binary)) return false;
      }
      return true;
    }
    std::vector<EnginePacket> copies = shared.packets;
    return queue_locked(copies);
  }

  // With `mutex` held: queues packets for the next GET, within the bound.
  bool queue_locked(std::vector<EnginePacket>& packets) {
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

namespace engine_detail {

struct QueryCheck {
  std::optional<EngineError> error;
  std::string transport;
  std::optional<std::string> sid;
};

// The transport and the protocol version a request names, and its sid if any.
QueryCheck check_query(const QueryParams& params);

// The open packet of a new session: exactly the five members, in the order clients read them.
std::string handshake_packet(const std::string& sid, bool upgrades, const EngineOptions& options);

}  // namespace engine_detail
}  // namespace vesperon::socketio
