/*
 * Runs Socket.IO sessions over Engine.IO connections. For a new connection Server::on_open makes a
 * Client, which decodes incoming packets, opens a Socket when the peer joins a Namespace and
 * passes events to that namespace's handlers. Outgoing events are encoded into packets, and a
 * broadcast encodes them once and shares them among its targets. A socket's end goes through
 * Namespace::remove, whether the server, the peer or the closing connection caused it. Client,
 * Namespace and Socket each guard their own state with a mutex, and application callbacks and
 * sends run after these are released, so a handler may call back into any of them.
 */
#include "socketio/server.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "util/thread_name.hpp"

namespace vesperon::socketio {

using Clock = std::chrono::steady_clock;

namespace {

// The 15 bytes are a multiple of 3, so they encode to exactly 20 base64 characters with no padding
// to strip. Replacing '+' and '/' leaves an id that needs no escaping in a URL. A failed
// RAND_bytes throws, since the buffer would otherwise be used without random content.
std::string random_socket_id() {
  unsigned char bytes[15];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a socket id");
  std::string id = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  std::replace(id.begin(), id.end(), '+', '-');
  std::replace(id.begin(), id.end(), '/', '_');
  return id;
}

// Puts the event name first and spreads an array of arguments behind it: "chat" with [1,2] becomes
// ["chat",1,2], while a single object or null becomes the one argument. To send an array as one
// argument the caller must wrap it, as in [[1,2]].
Json event_data(std::string_view event, Json args) {
  Json data = Json::array();
  data.push_back(std::string(event));
  if (args.is_array()) {
    for (auto& arg : args) data.push_back(std::move(arg));
  } else {
    data.push_back(std::move(args));
  }
  return data;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Ack, Broadcast

void Ack::operator()(Json args, std::vector<std::string> attachments) const {
  // A default Ack has no used_ flag, so send_ has to be tested before the flag is touched. The
  // atomic exchange lets just one caller see false, even when copies are called on different
  // threads.
  if (!send_ || used_->exchange(true)) return;
  send_(std::move(args), std::move(attachments));
}

// A later call replaces the room rather than adding one: to("a").to("b") reaches only the members
// of b. The same holds for except, which keeps one id.
Broadcast& Broadcast::to(std::string room) {
  room_ = std::move(room);
  return *this;
}

Broadcast& Broadcast::except(std::string socket_id) {
  except_ = std::move(socket_id);
  return *this;
}

// Targets are looked up first, so an empty room costs no encoding. The count is the size of that
// snapshot; a socket that disconnects before its turn is still counted though deliver_shared drops
// the packets.
std::size_t Broadcast::emit(std::string_view event, Json args, std::vector<std::string> attachments) const {
  auto targets = nsp_->targets(room_, except_);
  if (targets.empty()) return 0;
  const SharedPackets packets(encode_message(SocketPacketType::event, nsp_->name(), std::nullopt,
                                             event_data(event, std::move(args)), attachments));
  for (const auto& socket : targets) socket->deliver_shared(packets);
  return targets.size();
}

namespace {
// The packets of a received event passed on as its text came.
std::vector<EnginePacket> forwarded_packets(const std::string& nsp, const Message& message) {
  // The header is an event without data or ack id, so the received JSON array can follow its
  // encoding directly: for namespace /chat, 2/chat, is followed by ["msg","hi"]. The original
  // sender's ack id is not passed on, as its answer belongs to another socket.
  SocketPacket header;
  header.nsp = nsp;
  return {EnginePacket::text(PacketType::message, encode_socket_packet(header) + message.data_text)};
}
}  // namespace

// The received text can be reused only for an event without attachments, since binary data travels
// in packets of its own. Otherwise the event is encoded again from its parsed arguments.
void Socket::forward(const Message& message) {
  if (message.data_text.empty() || !message.attachments.empty()) {
    emit(message.event, message.args, message.attachments);
    return;
  }
  deliver(forwarded_packets(nsp_.name(), message));
}

std::size_t Broadcast::forward(const Message& message) const {
  if (message.data_text.empty() || !message.attachments.empty()) {
    return emit(message.event, message.args, message.attachments);
  }
  auto targets = nsp_->targets(room_, except_);
  if (targets.empty()) return 0;
  const SharedPackets packets(forwarded_packets(nsp_->name(), message));
  for (const auto& socket : targets) socket->deliver_shared(packets);
  return targets.size();
}

// ---------------------------------------------------------------------------------------------
// Socket

Socket::Socket(Namespace& nsp, std::shared_ptr<EngineSocket> conn, std::string id, Json auth)
    : nsp_(nsp), conn_(std::move(conn)), id_(std::move(id)), auth_(std::move(auth)) {}

// The acquire load pairs with the release store in mark_disconnected.
bool Socket::connected() const { return connected_.load(std::memory_order_acquire); }

// Packets for a socket that has ended are dropped silently; the caller gets no sign of it.
void Socket::deliver(std::vector<EnginePacket> packets) {
  if (!connected()) return;
  conn_->send(std::move(packets));
}

void Socket::deliver_shared(const SharedPackets& packets) {
  if (!connected()) return;
  conn_->send_shared(packets);
}

void Socket::emit(std::string_view event, Json args, std::vector<std::string> attachments) {
  deliver(encode_message(SocketPacketType::event, nsp_.name(), std::nullopt, event_data(event, std::move(args)),
                         attachments));
}

// The callback is stored before the packet is sent, so that even an immediate answer finds it.
// Checking connected_ under the mutex that mark_disconnected also holds keeps a callback from
// being added after acks_ was cleared. On a disconnected socket nothing is sent and the callback
// is not called.
void Socket::emit_with_ack(std::string_view event, Json args, AckCallback callback) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) return;
    id = next_ack_id_++;
    acks_.emplace(id, std::move(callback));
  }
  deliver(encode_message(SocketPacketType::event, nsp_.name(), id, event_data(event, std::move(args)), {}));
}

// Taking the entry out under the lock makes a repeated or unknown ack id a no-op. The callback
// runs after the lock is released, so it can call emit_with_ack or set_data on this socket without
// deadlock.
void Socket::on_ack(std::uint64_t id, const Json& args, const std::vector<std::string>& attachments) {
  AckCallback callback;
  {
    std::lock_guard lock(mutex_);
    auto it = acks_.find(id);
    if (it == acks_.end()) return;
    callback = std::move(it->second);
    acks_.erase(it);
  }
  if (callback) callback(args, attachments);
}

void Socket::join(const std::string& room) { nsp_.join(*this, room); }
void Socket::leave(const std::string& room) { nsp_.leave(*this, room); }
std::set<std::string> Socket::rooms() const { return nsp_.rooms_of(*this); }

// The Broadcast holds a copy of the id and a pointer to the namespace, so it stays usable after
// this socket is gone, but not after the namespace.
Broadcast Socket::to(std::string room) const {
  Broadcast b(nsp_);
  b.to(std::move(room)).except(id_);
  return b;
}

Broadcast Socket::broadcast() const {
  Broadcast b(nsp_);
  b.except(id_);
  return b;
}

void Socket::set_data(Json value) {
  std::lock_guard lock(mutex_);
  data_ = std::move(value);
}

// Returns a copy, because a reference would be read after the lock is released.
Json Socket::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

// The packet goes to the connection first, while it is still open. The socket then leaves its
// namespace, which runs the disconnect handler on this thread before the transport is closed. The
// Client keeps its map entry, so late packets find an ended socket and are ignored, and a new
// connect replaces it. Needs the socket to be owned by a shared_ptr.
void Socket::disconnect(bool close_transport) {
  if (!connected()) return;
  SocketPacket packet;
  packet.type = SocketPacketType::disconnect;
  packet.nsp = nsp_.name();
  conn_->send_text(encode_socket_packet(packet));
  nsp_.remove(shared_from_this(), "server namespace disconnect");
  if (close_transport) conn_->close("forced close");
}

// Callbacks still waiting for an acknowledgement are discarded without being called.
void Socket::mark_disconnected() {
  std::lock_guard lock(mutex_);
  connected_.store(false, std::memory_order_release);
  acks_.clear();
}

// ---------------------------------------------------------------------------------------------
// Namespace

std::size_t Namespace::emit(std::string_view event, Json args, std::vector<std::string> attachments) {
  return Broadcast(*this).emit(event, std::move(args), std::move(attachments));
}

std::size_t Namespace::socket_count() const {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

std::size_t Namespace::room_size(const std::string& room) const {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(room);
  return it == rooms_.end() ? 0 : it->second.in_order.size();
}

void Namespace::add(const std::shared_ptr<Socket>& socket) {
  std::lock_guard lock(mutex_);
  sockets_.emplace(socket->id(), socket);
  // Creates the empty room set: join refuses a socket that lacks either this entry or the one in
  // sockets_.
  memberships_[socket->id()];
}

// Several paths may end the same socket: disconnect, a packet from the peer and the close of the
// connection. Whichever erases the entry from sockets_ carries on, and the others return, so the
// disconnect handler does not run twice.
void Namespace::remove(const std::shared_ptr<Socket>& socket, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (sockets_.erase(socket->id()) == 0) return;
    if (auto it = memberships_.find(socket->id()); it != memberships_.end()) {
      // leave_locked changes only rooms_, so the set being walked here stays intact.
      for (const auto& room : it->second) leave_locked(socket->id(), room);
      memberships_.erase(it);
    }
  }
  // Outside the lock, since the handler may call methods that take mutex_. By now the socket's
  // room list is already empty.
  socket->mark_disconnected();
  if (on_disconnect_) on_disconnect_(socket, reason);
}

void Namespace::join(const Socket& socket, const std::string& room) {
  std::lock_guard lock(mutex_);
  auto membership = memberships_.find(socket.id());
  auto member = sockets_.find(socket.id());
  if (membership == memberships_.end() || member == sockets_.end()) return;  // already gone
  if (!membership->second.insert(room).second) return;  // a member already keeps its place
  auto& members = rooms_[room];
  // Numbers only grow, so leaving and joining again moves a socket to the end: A joins as 7 and B
  // as 8, A leaves and returns as 9, and the order is B, A.
  const std::uint64_t number = ++joins_;
  members.joined.emplace(socket.id(), number);
  members.in_order.emplace(number, member->second);
}

void Namespace::leave(const Socket& socket, const std::string& room) {
  std::lock_guard lock(mutex_);
  auto membership = memberships_.find(socket.id());
  if (membership == memberships_.end()) return;
  membership->second.erase(room);
  leave_locked(socket.id(), room);
}

// The join number links the two maps, so it is used to erase from in_order before its own entry
// goes. in_order holds a shared_ptr, and an entry left there would keep the socket alive. Removing
// empty rooms keeps rooms_ from growing with names no longer in use.
void Namespace::leave_locked(const std::string& socket_id, const std::string& room) {
  auto members = rooms_.find(room);
  if (members == rooms_.end()) return;
  auto joined = members->second.joined.find(socket_id);
  if (joined == members->second.joined.end()) return;
  members->second.in_order.erase(joined->second);
  members->second.joined.erase(joined);
  if (members->second.in_order.empty()) rooms_.erase(members);
}

std::set<std::string> Namespace::rooms_of(const Socket& socket) const {
  std::lock_guard lock(mutex_);
  auto it = memberships_.find(socket.id());
  return it == memberships_.end() ? std::set<std::string>{} : it->second;
}

// Returns owning pointers, so the sockets outlive the lock while the caller delivers to them. Room
// members come in join order, the whole namespace in order of socket id. An unknown room gives an
// empty list.
std::vector<std::shared_ptr<Socket>> Namespace::targets(const std::optional<std::string>& room,
                                                        const std::optional<std::string>& except) const {
  std::vector<std::shared_ptr<Socket>> out;
  std::lock_guard lock(mutex_);
  auto take = [&](const std::string& id) {
    if (except && id == *except) return;
    if (auto it = sockets_.find(id); it != sockets_.end()) out.push_back(it->second);
  };
  if (room) {
    auto members = rooms_.find(*room);
    if (members == rooms_.end()) return out;
    out.reserve(members->second.in_order.size());
    for (const auto& [number, member] : members->second.in_order) {
      if (!except || member->id() != *except) out.push_back(member);
    }
  } else {
    out.reserve(sockets_.size());
    for (const auto& [id, socket] : sockets_) take(id);
  }
  return out;
}

void Namespace::connected(const std::shared_ptr<Socket>& socket) const {
  if (on_connection_) on_connection_(socket);
}

// An event without a handler is dropped along with its Ack, so a peer waiting for an answer gets
// none.
void Namespace::dispatch(const std::shared_ptr<Socket>& socket, const Message& message, const Ack& ack) const {
  auto it = handlers_.find(message.event);
  if (it == handlers_.end()) return;
  it->second.handler(socket, message, ack);
}

// The flag spares the lookup when no text handler was ever registered. It stays set if on() later
// replaces such a handler, so the entry itself has the last word.
bool Namespace::takes_text(std::string_view event) const {
  if (!has_text_handlers_) return false;
  auto it = handlers_.find(event);
  return it != handlers_.end() && it->second.text;
}

// ---------------------------------------------------------------------------------------------
// Client: one Engine.IO session and the namespace sockets on it

struct Client : std::enable_shared_from_this<Client> {
  Server& server;
  std::shared_ptr<EngineSocket> conn;

  std::mutex mutex;  // guards sockets, ever_connected, pending, pending_attachments, pending_bytes
  std::map<std::string, std::shared_ptr<Socket>> sockets;  // by namespace name
  bool ever_connected = false;
  std::optional<SocketPacket> pending;  // a binary packet waiting for its attachments
  std::vector<std::string> pending_attachments;
  std::size_t pending_bytes = 0;  // the header's text and the attachments held so far

  Client(Server& s, std::shared_ptr<EngineSocket> c) : server(s), conn(std::move(c)) {}

  // An event whose handler takes its text (Namespace::on_text): the header decoded and the data
  // scanned, never parsed into values. nullopt for every other packet, and for one the scan
  // refuses, which the full decoding then refuses as well.
  std::optional<std::pair<SocketPacket, EventTextScan>> decode_text_event(std::string_view text) {
    // Compares with '2', the digit of a plain event; binary events start with '5' and take the
    // full decoding.
    if (text.empty() || text[0] != '0' + static_cast<int>(SocketPacketType::event)) return std::nullopt;
    std::size_t at = 0;
    auto header = decode_socket_header(text, at);
    if (!header) return std::nullopt;
    Namespace* nsp = server.find_namespace(header->nsp);
    std::string_view data = text.substr(at);
    // The array must begin with exactly these two characters. Valid JSON with a space between them
    // is merely decoded the slower way.
    if (!nsp || !data.starts_with("[\"")) return std::nullopt;
    // The name as written; one with escapes in it takes the full way.
    const auto name_end = data.find('"', 2);
    if (name_end == std::string_view::npos) return std::nullopt;
    // For ["draw",{"x":1}] the closing quote is at index 6, so the name is the 4 characters from
    // index 2: draw.
    const std::string_view name = data.substr(2, name_end - 2);
    if (name.find('\\') != std::string_view::npos || !nsp->takes_text(name)) return std::nullopt;
    auto scan = scan_event_text(data);
    if (!scan) return std::nullopt;
    // data is a view into the incoming packet, so the text is copied to outlive it.
    header->data_text = std::string(data);
    return std::make_pair(std::move(*header), std::move(*scan));
  }

  // Works out under the lock what the packet completes, then acts after releasing it: handle locks
  // the same non-recursive mutex again. A header that declares attachments is parked in pending,
  // and until they have all come only binary packets are accepted.
  void on_message(const EnginePacket& packet) {
    std::optional<SocketPacket> complete;
    std::optional<EventTextScan> scan;
    std::vector<std::string> attachments;
    bool invalid = false;
    {
      std::lock_guard lock(mutex);
      if (packet.binary) {
        // One packet with all its attachments is held to the size a single message may have, so a
        // peer cannot park more than that here whatever it declares.
        if (!pending || (pending_bytes += packet.data.size()) > server.options().engine.max_payload) {
          invalid = true;
        } else {
          pending_attachments.push_back(packet.data);
          // With 2 attachments declared, the first makes the size 1 and returns to wait; the
          // second makes it 2 and completes the packet.
          if (pending_attachments.size() < pending->attachments) return;
          complete = std::move(pending);
          // Moving from an optional leaves it engaged, so without the reset the next text packet
          // would be taken for one that interrupts attachments.
          pending.reset();
          attachments = std::move(pending_attachments);
          pending_attachments.clear();
          pending_bytes = 0;
        }
      } else if (pending) {
        invalid = true;  // text where an attachment was due
      } else if (auto text_event = decode_text_event(packet.data)) {
        complete = std::move(text_event->first);
        scan = std::move(text_event->second);
      } else if (auto decoded = decode_socket_packet(packet.data); !decoded) {
        invalid = true;
      } else if (decoded->attachments > 0) {
        pending = std::move(decoded);
        pending_bytes = packet.data.size();
        return;
      } else {
        complete = std::move(decoded);
      }
    }
    // An invalid packet ends the whole connection, as the protocol asks.
    if (invalid) return conn->close("parse error");
    // Each path that gets here without being invalid has set complete. A null scan tells handle
    // that the data was parsed into values.
    handle(*complete, std::move(attachments), scan ? &*scan : nullptr);
  }

  std::shared_ptr<Socket> socket_for(const std::string& nsp) {
    std::lock_guard lock(mutex);
    auto it = sockets.find(nsp);
    return it == sockets.end() ? nullptr : it->second;
  }

  // Connect comes first, as it is the one packet that needs no existing socket. Any other packet
  // for a namespace not joined, or a connect_error sent by the peer, closes the whole session.
  void handle(SocketPacket& packet, std::vector<std::string> attachments, const EventTextScan* scan = nullptr) {
    if (packet.type == SocketPacketType::connect) return connect(packet);
    auto socket = socket_for(packet.nsp);
    if (!socket || packet.type == SocketPacketType::connect_error) {
      conn->close("forced close");
      return;
    }
    if (!socket->connected()) return;  // the server ended it; packets still in flight are dropped
    Namespace& nsp = socket->nsp();
    switch (packet.type) {
      case SocketPacketType::disconnect: {
        {
          std::lock_guard lock(mutex);
          // With the entry gone, further packets for this namespace close the session until the
          // peer connects to it again, unlike after a disconnect by the server. The lock ends
          // before remove runs the application's handler.
          sockets.erase(packet.nsp);
        }
        nsp.remove(socket, "client namespace disconnect");
        return;
      }
      case SocketPacketType::event:
      case SocketPacketType::binary_event: {
        Message message;
        if (scan) {
          message.event = scan->event;
          message.parsed = false;
          message.arg_count = scan->arg_count;
          message.first_arg_empty = scan->first_arg_empty;
          message.data_text = std::move(packet.data_text);
        } else {
          // Relies on decode_socket_packet having checked that an event's data is a non-empty
          // array starting with its name.
          auto& data = *packet.data;
          message.event = data[0].get<std::string>();
          message.args = Json::array();
          // Starts at 1 to skip the name: ["chat",1,2] gives args [1,2] and arg_count 2.
          for (std::size_t i = 1; i < data.size(); ++i) message.args.push_back(std::move(data[i]));
          message.arg_count = message.args.size();
          message.attachments = std::move(attachments);
          // Text whose placeholders point at binary attachments could not be forwarded alone, so
          // it is left empty and forward encodes the event again.
          if (message.attachments.empty()) message.data_text = std::move(packet.data_text);
        }
        Ack ack;
        // Without an id the Ack stays empty and tests false. The weak pointer lets a handler keep
        // its Ack for later without keeping the socket alive; once the socket is gone, answering
        // does nothing.
        if (packet.id) {
          std::weak_ptr<Socket> weak = socket;
          auto id = *packet.id;
          ack = Ack([weak, id](Json args, std::vector<std::string> files) {
            auto target = weak.lock();
            if (!target) return;
            target->deliver(encode_message(SocketPacketType::ack, target->nsp().name(), id, std::move(args), files));
          });
        }
        nsp.dispatch(socket, message, ack);
        return;
      }
      case SocketPacketType::ack:
      case SocketPacketType::binary_ack:
        socket->on_ack(*packet.id, *packet.data, attachments);
        return;
      default:
        return;
    }
  }

  // The socket joins the namespace before the connection handler runs, or joining rooms there
  // would have no effect. The answer is sent before that handler too, so events it emits follow
  // the CONNECT answer.
  void connect(const SocketPacket& packet) {
    Namespace* nsp = server.find_namespace(packet.nsp);
    if (!nsp) {
      // An unknown namespace is refused without closing the session, so the peer may try another.
      // ever_connected stays as it was, which leaves the connect timeout in force.
      SocketPacket error;
      error.type = SocketPacketType::connect_error;
      error.nsp = packet.nsp;
      error.data = Json{{"message", "Invalid namespace"}};
      conn->send_text(encode_socket_packet(error));
      return;
    }
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard lock(mutex);
      auto existing = sockets.find(packet.nsp);
      if (existing != sockets.end() && existing->second->connected()) return;  // already connected there
      Json auth = packet.data ? *packet.data : Json::object();
      socket = std::make_shared<Socket>(*nsp, conn, random_socket_id(), std::move(auth));
      // Replaces an entry whose socket has ended, so a peer that reconnects gets a new socket and
      // id.
      sockets[packet.nsp] = socket;
      ever_connected = true;
    }
    nsp->add(socket);
    SocketPacket answer;
    answer.type = SocketPacketType::connect;
    answer.nsp = packet.nsp;
    answer.data = Json{{"sid", socket->id()}};
    conn->send_text(encode_socket_packet(answer));
    nsp->connected(socket);
  }

  // The map is swapped out under the lock and emptied after it, because remove runs disconnect
  // handlers. Sockets that already left their namespace are passed over there.
  void on_close(const std::string& reason) {
    std::map<std::string, std::shared_ptr<Socket>> gone;
    {
      std::lock_guard lock(mutex);
      gone.swap(sockets);
      pending.reset();
      pending_attachments.clear();
      pending_bytes = 0;
    }
    for (auto& [name, socket] : gone) socket->nsp().remove(socket, reason);
  }

  // ever_connected is not cleared when a socket leaves, so a peer that joined once and left is not
  // closed by the connect timeout.
  bool idle_without_namespace() {
    std::lock_guard lock(mutex);
    return !ever_connected && sockets.empty();
  }
};

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(ServerOptions options) : options_(options), engine_(options.engine) {
  namespaces_.emplace("/", std::make_unique<Namespace>("/"));
  engine_.on_open([this](const std::shared_ptr<EngineSocket>& conn) { on_open(conn); });
  // Started last, when the members that timer_loop uses have all been constructed.
  timer_thread_ = std::thread([this] {
    util::name_this_thread("sio-timer");
    timer_loop();
  });
}

// Setting the flag under the mutex keeps the timer thread from missing it between its check and
// its wait. The join makes sure that thread is done before the members are destroyed.
Server::~Server() {
  {
    std::lock_guard lock(timer_mutex_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_thread_.join();
}

// Repeated calls with one name return the same object. Its address stays fixed as the map grows,
// which matters because sockets and broadcasts point to it.
Namespace& Server::of(const std::string& name) {
  auto& slot = namespaces_[name];
  if (!slot) slot = std::make_unique<Namespace>(name);
  return *slot;
}

// Unlike of, this creates nothing, so names sent by a peer cannot add namespaces.
Namespace* Server::find_namespace(const std::string& name) {
  auto it = namespaces_.find(name);
  return it == namespaces_.end() ? nullptr : it->second.get();
}

void Server::on_open(const std::shared_ptr<EngineSocket>& conn) {
  auto client = std::make_shared<Client>(*this, conn);
  // The session owns its client through these handlers; the handlers are dropped when it closes.
  conn->set_handlers([client](const EnginePacket& packet) { client->on_message(packet); },
                     [client](const std::string& reason) { client->on_close(reason); });
  std::lock_guard lock(timer_mutex_);
  // A weak pointer, so the list does not keep a closed session's client alive; its entry just
  // waits here for the deadline.
  waiting_.emplace_back(Clock::now() + options_.connect_timeout, client);
}

void Server::timer_loop() {
  // Checks 20 times per timeout within limits: 45000 ms gives 2250, cut to 250; 1000 ms gives 50;
  // 60 ms gives 3, raised to 5. A session may outlast its deadline by about one tick.
  auto tick = std::clamp<std::chrono::milliseconds>(options_.connect_timeout / 20, std::chrono::milliseconds(5),
                                                    std::chrono::milliseconds(250));
  std::unique_lock lock(timer_mutex_);
  while (!stopping_) {
    timer_cv_.wait_for(lock, tick, [&] { return stopping_; });
    if (stopping_) break;
    auto now = Clock::now();
    std::vector<std::shared_ptr<Client>> expired;
    // An entry leaves the list at its deadline whatever the outcome, so a client is checked once.
    std::erase_if(waiting_, [&](auto& entry) {
      if (now < entry.first) return false;
      if (auto client = entry.second.lock()) expired.push_back(std::move(client));
      return true;
    });
    // Released while closing, so that on_open on other threads need not wait for it.
    lock.unlock();
    for (auto& client : expired) {
      if (client->idle_without_namespace()) client->conn->close("forced close");
    }
    // These may be the last references, so they are dropped before the lock is taken again and no
    // client is destroyed under it.
    expired.clear();
    lock.lock();
  }
}

}  // namespace vesperon::socketio
