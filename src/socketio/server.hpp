#pragma once
// Socket.IO protocol 5 over the Engine.IO server: namespaces, connection handshake with `auth`,
// events and acknowledgements in both directions, binary attachments, rooms and broadcasts.
//
// Threads: handlers run on the thread that read the packet (a POST or websocket thread), one
// packet of a connection at a time; different connections run in parallel. Emitting never
// blocks on the network: a broadcast copies its targets under the namespace lock and then queues
// the encoded packets on each target's own Engine.IO session outside it.
//
// Register namespaces and handlers before the server takes requests; they are read without a
// lock afterwards.

#include "socketio/engine.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesperon::socketio {

using Json = nlohmann::ordered_json;

enum class SocketPacketType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct SocketPacket {
  SocketPacketType type = SocketPacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  std::optional<Json> data;
  std::size_t attachments = 0;  // binary packets that follow (binary event and ack only)
  std::string data_text;        // `data` as it was received; empty for a packet made here
};

/// Most binary attachments one packet may declare: a peer announcing more is refused before any
/// is held, since they would otherwise wait in memory for the rest.
inline constexpr std::size_t MAX_ATTACHMENTS = 10;

/// The packet's text form, without its attachments.
std::string encode_socket_packet(const SocketPacket& packet);
/// nullopt for anything the protocol does not allow: unknown type, bad attachment count (above
/// MAX_ATTACHMENTS too) or ack id, unparsable JSON or JSON nested deeper than util::MAX_JSON_DEPTH, or a
/// payload of the wrong shape for its type (an event needs a non-empty
/// array whose first element is a non-reserved event name).
std::optional<SocketPacket> decode_socket_packet(std::string_view text);
/// The packet's type, attachment count, namespace and ack id, without its data; `i` is left where
/// the data begins. nullopt where decode_socket_packet would refuse the header.
std::optional<SocketPacket> decode_socket_header(std::string_view text, std::size_t& i);

/// Compact JSON with member order kept; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_json(const Json& value);

class Namespace;
class Server;
struct Client;

/// An incoming event: its name, the arguments after the name, and binary attachments that the
/// arguments refer to by {"_placeholder": true, "num": n}.
struct Message {
  std::string event;
  Json args = Json::array();
  std::vector<std::string> attachments;
  /// The event's JSON array (name and arguments) as the client sent it, for passing it on
  /// unchanged; empty when the event has attachments.
  std::string data_text;
  /// For a handler registered with Namespace::on_text: `args` stays empty (the text was checked
  /// as JSON within the nesting bound, not parsed) and these say what such a handler needs.
  bool parsed = true;
  std::size_t arg_count = 0;    // arguments after the name (set for parsed events too)
  bool first_arg_empty = true;  // text form only: the first is null, false, 0, "", [] or {}, or missing
};

/// What a text-form handler is told of an event's array text: nullopt unless it is valid JSON
/// within util::MAX_JSON_DEPTH whose value is an array starting with a string.
struct EventTextScan {
  std::string event;
  std::size_t arg_count = 0;
  bool first_arg_empty = true;
};
std::optional<EventTextScan> scan_event_text(std::string_view text);

/// Answers an event that asked for an acknowledgement; calling it more than once or for an event
/// without an ack id does nothing.
class Ack {
 public:
  Ack() = default;
  explicit Ack(std::function<void(Json, std::vector<std::string>)> send)
      : send_(std::move(send)), used_(std::make_shared<std::atomic<bool>>(false)) {}
  explicit operator bool() const { return static_cast<bool>(send_); }
  void operator()(Json args = Json::array(), std::vector<std::string> attachments = {}) const;

 private:
  std::function<void(Json, std::vector<std::string>)> send_;
  std::shared_ptr<std::atomic<bool>> used_;  // shared by copies: one answer in all
};

class Socket;

/// Emits to a chosen set of sockets of one namespace.
class Broadcast {
 public:
  explicit Broadcast(Namespace& nsp) : nsp_(&nsp) {}
  /// Only members of `room` (the sender too when it is one, unless excepted).
  Broadcast& to(std::string room);
  Broadcast& except(std::string socket_id);
  /// Queues the event on every target; returns how many sockets it went to.
  std::size_t emit(std::string_view event, Json args = Json::array(), std::vector<std::string> attachments = {}) const;
  /// Passes a received event on as it came, without encoding its arguments again.
  std::size_t forward(const Message& message) const;

 private:
  Namespace* nsp_;
  std::optional<std::string> room_;
  std::optional<std::string> except_;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using AckCallback = std::function<void(const Json& args, const std::vector<std::string>& attachments)>;

  Socket(Namespace& nsp, std::shared_ptr<EngineSocket> conn, std::string id, Json auth);

  /// The Socket.IO id (not the Engine.IO session id).
  const std::string& id() const { return id_; }
  const HandshakeInfo& handshake() const { return conn_->handshake(); }
  /// The handshake's auth object ({} when none was sent).
  const Json& auth() const { return auth_; }
  Namespace& nsp() const { return nsp_; }
  std::string transport() const { return conn_->transport(); }
  bool connected() const;

  /// Sends to this socket only.
  void emit(std::string_view event, Json args = Json::array(), std::vector<std::string> attachments = {});
  /// Sends to this socket and calls `callback` with the client's acknowledgement, if it comes.
  void emit_with_ack(std::string_view event, Json args, AckCallback callback);

  void join(const std::string& room);
  void leave(const std::string& room);
  std::set<std::string> rooms() const;

  /// Members of `room` except this socket.
  Broadcast to(std::string room) const;
  /// Every socket of the namespace except this one.
  Broadcast broadcast() const;

  /// Passes a received event (or one kept from earlier) to this socket as its text came.
  void forward(const Message& message);

  /// Ends this namespace connection (the client gets a disconnect packet); with close_transport
  /// the whole Engine.IO session closes too.
  void disconnect(bool close_transport = false);

  /// A value the application keeps with the connection (who it belongs to, for instance).
  void set_data(Json value);
  Json data() const;

  // Internal.
  void deliver(std::vector<EnginePacket> packets);
  void deliver_shared(const SharedPackets& packets);
  void on_ack(std::uint64_t id, const Json& args, const std::vector<std::string>& attachments);
  void mark_disconnected();

 private:
  Namespace& nsp_;
  std::shared_ptr<EngineSocket> conn_;
  std::string id_;
  Json auth_;

  std::atomic<bool> connected_{true};  // read on every delivery: no lock for it
  mutable std::mutex mutex_;  // guards data_, next_ack_id_, acks_; held while connected_ is cleared
  Json data_;
  std::uint64_t next_ack_id_ = 0;
  std::map<std::uint64_t, AckCallback> acks_;
};

class Namespace {
 public:
  using ConnectionHandler = std::function<void(const std::shared_ptr<Socket>&)>;
  using DisconnectHandler = std::function<void(const std::shared_ptr<Socket>&, const std::string& reason)>;
  using EventHandler = std::function<void(const std::shared_ptr<Socket>&, const Message&, const Ack&)>;

  explicit Namespace(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  /// Runs after the client got its CONNECT answer, before any of its events.
  void on_connection(ConnectionHandler handler) { on_connection_ = std::move(handler); }
  void on_disconnect(DisconnectHandler handler) { on_disconnect_ = std::move(handler); }
  /// One handler per event name; events without a handler are ignored.
  void on(std::string event, EventHandler handler) { handlers_[std::move(event)] = {std::move(handler), false}; }
  /// The same for an event its handler passes on as it came: the handler gets the event's text
  /// and the few facts of Message that say what it holds, and no parsed arguments, so a large
  /// payload costs no tree of values. Events with binary attachments arrive parsed as usual.
  void on_text(std::string event, EventHandler handler) {
    handlers_[std::move(event)] = {std::move(handler), true};
    has_text_handlers_ = true;
  }
  /// True when `event` has a text-form handler (read without a lock: fixed once serving).
  bool takes_text(std::string_view event) const;

  /// Everyone in the namespace.
  std::size_t emit(std::string_view event, Json args = Json::array(), std::vector<std::string> attachments = {});
  Broadcast to(std::string room) { return Broadcast(*this).to(std::move(room)); }

  std::size_t socket_count() const;
  std::size_t room_size(const std::string& room) const;

  // Internal.
  void add(const std::shared_ptr<Socket>& socket);
  void remove(const std::shared_ptr<Socket>& socket, const std::string& reason);
  void join(const Socket& socket, const std::string& room);
  void leave(const Socket& socket, const std::string& room);
  std::set<std::string> rooms_of(const Socket& socket) const;
  std::vector<std::shared_ptr<Socket>> targets(const std::optional<std::string>& room,
                                               const std::optional<std::string>& except) const;
  void connected(const std::shared_ptr<Socket>& socket) const;
  void dispatch(const std::shared_ptr<Socket>& socket, const Message& message, const Ack& ack) const;

 private:
  std::string name_;
  ConnectionHandler on_connection_;
  DisconnectHandler on_disconnect_;
  struct Handler {
    EventHandler handler;
    bool text = false;
  };
  std::map<std::string, Handler, std::less<>> handlers_;
  bool has_text_handlers_ = false;

  // A room's members in the order they joined, which is the order a fan-out serves them in: the
  // screens of one machine join together and so get their frames together, one wake-up of their
  // process for several frames rather than one each, as they would in the order of random ids.
  struct RoomMembers {
    std::map<std::string, std::uint64_t> joined;               // socket id -> join number
    std::map<std::uint64_t, std::shared_ptr<Socket>> in_order;  // join number -> member
  };
  // With mutex_ held: takes the socket out of the room, and the room away once empty.
  void leave_locked(const std::string& socket_id, const std::string& room);

  mutable std::mutex mutex_;  // guards sockets_, rooms_, memberships_, joins_
  std::map<std::string, std::shared_ptr<Socket>> sockets_;
  std::map<std::string, RoomMembers> rooms_;
  std::map<std::string, std::set<std::string>> memberships_;  // socket id -> rooms
  std::uint64_t joins_ = 0;                                    // join numbers given so far
};

/// The packets (text header, then attachments) of an event or ack for `nsp`.
std::vector<EnginePacket> encode_message(SocketPacketType type, const std::string& nsp, std::optional<std::uint64_t> id,
                                         Json data, const std::vector<std::string>& attachments);

struct ServerOptions {
  EngineOptions engine;
  /// How long a new Engine.IO session may go without joining a namespace.
  std::chrono::milliseconds connect_timeout{45000};
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The namespace of that name, created on first use (before serving).
  Namespace& of(const std::string& name);
  Namespace& main() { return of("/"); }
  EngineServer& engine() { return engine_; }
  const ServerOptions& options() const { return options_; }

 private:
  void on_open(const std::shared_ptr<EngineSocket>& conn);
  void timer_loop();
  Namespace* find_namespace(const std::string& name);

  ServerOptions options_;
  std::map<std::string, std::unique_ptr<Namespace>> namespaces_;  // fixed once serving
  EngineServer engine_;

  std::mutex timer_mutex_;  // guards waiting_, stopping_
  std::condition_variable timer_cv_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<Client>>> waiting_;
  bool stopping_ = false;
  std::thread timer_thread_;

  friend struct Client;
};

}  // namespace vesperon::socketio
