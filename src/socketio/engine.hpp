#pragma once
// Engine.IO protocol 4 server: long-polling and websocket transports, the upgrade between them,
// heartbeats and the error answers. It knows nothing of HTTP servers: a host hands it each
// polling request as a PollingRequest and each accepted websocket as a WebSocketTransport.
//
// Threads: every public member may be called from any thread. handle_polling blocks the calling
// thread while a GET is held open; handle_websocket blocks it for the life of the websocket. One
// heartbeat thread of the server sends pings and closes silent sessions. Packets for a polling
// session go into that session's own queue (bounded: see max_queued_bytes), answered by the thread
// that holds its GET; on a websocket they go onto the transport's own outgoing queue, which the
// host drains on its I/O thread. Either way a slow peer never blocks whoever sends to it.
//
// Hostile peers: a POST body or websocket message over max_payload closes the session unread.

#include "socketio/packet.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesperon::socketio {

struct EngineOptions {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  /// How long a probed websocket may take to send the upgrade packet.
  std::chrono::milliseconds upgrade_timeout{10000};
  /// Largest accepted POST body and websocket message (bytes) and the figure announced in the
  /// handshake. A websocket message above it closes the session.
  std::size_t max_payload = 1000000;
  /// Most bytes of packets a polling session may have waiting for its next GET: a peer that stops
  /// polling is closed rather than queued for without bound (its websocket has the same rule).
  std::size_t max_queued_bytes = 32 * 1024 * 1024;
};

/// What a host passes for one polling request (and for a websocket's upgrade request).
struct PollingRequest {
  std::string method;  // "GET", "POST", "OPTIONS", ...
  std::string query;   // the raw query string, without "?"
  std::string origin;  // the Origin header, empty when absent
  std::string access_control_request_headers;
  std::string cookie;  // the Cookie header, empty when absent
  std::string remote_address;
  std::string body;
  /// The body's size as the request declared it. A host may leave `body` empty when this is over
  /// max_payload: the POST is refused as too large either way, without its body being read.
  std::uint64_t body_size = 0;
  /// Facts the host learnt from a handshake request (who is signed in, say); kept with the session.
  std::map<std::string, std::string> attributes;
  /// False once the requesting client has gone away; lets a held GET give up without taking
  /// packets a dead connection would lose. Empty: the client is taken to stay.
  std::function<bool()> client_connected;
};

struct PollingResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of a header (case-sensitive name as written here), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

/// A host's accepted websocket. read() runs on the connection's own thread while write() is called
/// by whichever thread sends to the session (under the session's lock, so frames keep their order);
/// the implementation must allow both at the same time.
class WebSocketTransport {
 public:
  virtual ~WebSocketTransport() = default;
  /// Blocks until a whole message arrives; nullopt once the peer closed or the connection failed.
  virtual std::optional<WebSocketMessage> read() = 0;
  /// Queues the frame on the connection's own outgoing queue and returns without waiting for the
  /// network; false when the connection failed or its peer left so much unread that it was dropped.
  virtual bool write(std::string data, bool binary) = 0;
  /// The same for a frame that many sessions write at once (a broadcast): the transport keeps a
  /// reference instead of a copy. The default copies it.
  virtual bool write_shared(std::shared_ptr<const std::string> data, bool binary) { return write(*data, binary); }
  /// Ends the connection after the frames already queued and makes a blocked read() return; safe
  /// from any thread, repeatable.
  virtual void close() = 0;
  /// Lets the host hand messages to `on_message` on its I/O thread as soon as they are read, while
  /// read() still returns the others, one consumer at a time and in order. False (the default)
  /// when the host cannot, and read() returns every message.
  virtual bool deliver_on_io_thread(std::function<void(WebSocketMessage)> on_message) {
    (void)on_message;
    return false;
  }
};

/// The request that opened a session, kept for the layers above (authentication, logging).
struct HandshakeInfo {
  std::string query;
  QueryParams query_params;
  std::string cookie;
  std::string origin;
  std::string remote_address;
  std::map<std::string, std::string> attributes;
};

/// The codes of the 400 answers (the `code` member of their JSON body).
enum class EngineError : int {
  unknown_transport = 0,
  unknown_sid = 1,
  bad_handshake_method = 2,
  bad_request = 3,
  forbidden = 4,
  unsupported_protocol_version = 5,
};

class EngineServer;

/// Message packets encoded once for many sessions (a broadcast to a room): websocket sessions
/// all queue the same frames instead of a copy each, which for a few KiB to a few hundred
/// receivers was most of the sending thread's work; polling sessions queue copies of the packets.
struct SharedPackets {
  explicit SharedPackets(std::vector<EnginePacket> packets);
  std::vector<EnginePacket> packets;
  std::vector<std::shared_ptr<const std::string>> frames;  // encode_websocket_frame of each packet
};

/// One Engine.IO session as the layer above sees it.
class EngineSocket {
 public:
  using MessageHandler = std::function<void(const EnginePacket&)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  const std::string& id() const { return id_; }
  const HandshakeInfo& handshake() const { return handshake_; }
  /// "polling" or "websocket".
  std::string transport() const;
  bool is_open() const;

  /// Queues message packets to be written together, in order; false when the session is closed.
  /// Never blocks on the network.
  bool send(std::vector<EnginePacket> packets);
  bool send_text(std::string text);
  /// The same for packets encoded once for many sessions (see SharedPackets).
  bool send_shared(const SharedPackets& shared);
  /// Closes the session from the server side; the close handler runs once.
  void close(const std::string& reason = "forced close");

  /// Set both before the session can deliver anything (inside the server's open handler).
  /// Messages of one session are delivered one at a time, on the thread that read them.
  void set_handlers(MessageHandler on_message, CloseHandler on_close);

  // Internal: created and driven by EngineServer.
  struct Private;
  EngineSocket(EngineServer& server, std::string id, HandshakeInfo handshake);
  ~EngineSocket();
  Private& internals() { return *internal_; }

 private:
  template <class Push>
  bool push_or_close(Push push);

  EngineServer& server_;
  std::string id_;
  HandshakeInfo handshake_;
  std::unique_ptr<Private> internal_;
};

class EngineServer {
 public:
  /// Called once per new session, on the thread of its handshake request, before any packet of
  /// that session is delivered.
  using OpenHandler = std::function<void(const std::shared_ptr<EngineSocket>&)>;

  explicit EngineServer(EngineOptions options = {});
  /// Closes every session and stops the heartbeat thread.
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  /// Set before the first request.
  void on_open(OpenHandler handler) { open_handler_ = std::move(handler); }
  const EngineOptions& options() const { return options_; }

  /// Answers one polling request (handshake, held GET, POST, preflight) or its error. A GET on an
  /// open session blocks until packets are queued, the session closes or an upgrade needs it back.
  PollingResponse handle_polling(const PollingRequest& request);

  /// The answer to send instead of accepting a websocket upgrade request (bad query, unknown or
  /// closed sid), or nullopt when the upgrade may be accepted. A websocket for a sid that already
  /// has one is accepted and then closed by handle_websocket.
  std::optional<PollingResponse> websocket_refusal(const PollingRequest& request);

  /// Runs an accepted websocket until it ends: a new session, or the upgrade of the polling
  /// session named by the request's sid. Blocks the calling thread throughout.
  void handle_websocket(const PollingRequest& request, std::shared_ptr<WebSocketTransport> socket);

  /// Sessions currently open.
  std::size_t session_count() const;

  /// The CORS headers of a polling answer to `request` (any origin is allowed).
  static void add_cors_headers(const PollingRequest& request, PollingResponse& response);
  static PollingResponse error_response(const PollingRequest& request, EngineError code);

 private:
  friend class EngineSocket;
  std::shared_ptr<EngineSocket> find(const std::string& sid) const;
  std::shared_ptr<EngineSocket> create_session(const PollingRequest& request, bool websocket);
  /// Drops a closed session. `owe_noop` when its client closed it over polling with no GET of
  /// its held: that client's last GET may still be read after the close, on another thread, and
  /// gets the noop a held GET would have got (take_owed_noop), once, within CLOSED_GET_GRACE.
  void forget(const std::string& sid, bool owe_noop);
  bool take_owed_noop(const std::string& sid);
  void heartbeat_loop();
  /// True once a session has gone pingInterval + pingTimeout without a pong (`mutex` not held).
  bool heartbeat_expired(EngineSocket& socket) const;
  /// With the session's `mutex` held: when its silence closes it.
  std::chrono::steady_clock::time_point silence_deadline(const EngineSocket::Private& p) const;
  PollingResponse handle_get(const PollingRequest& request, EngineSocket& socket);
  PollingResponse handle_post(const PollingRequest& request, EngineSocket& socket);
  void run_upgrade(const std::shared_ptr<EngineSocket>& socket, const std::shared_ptr<WebSocketTransport>& ws);
  void run_websocket_session(const std::shared_ptr<EngineSocket>& socket,
                             const std::shared_ptr<WebSocketTransport>& ws);
  /// Handles one packet read from the peer; false when the session must close.
  void on_packet(EngineSocket& socket, const EnginePacket& packet);

  EngineOptions options_;
  OpenHandler open_handler_;

  mutable std::mutex sessions_mutex_;  // guards sessions_, owed_noops_ and stopping_
  std::map<std::string, std::shared_ptr<EngineSocket>> sessions_;
  std::map<std::string, std::chrono::steady_clock::time_point> owed_noops_;  // by sid: when closed
  bool stopping_ = false;
  std::condition_variable heartbeat_cv_;  // with sessions_mutex_
  std::thread heartbeat_thread_;
};

}  // namespace vesperon::socketio
