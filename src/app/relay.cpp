#include "app/relay.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <vector>

#include "app/socketio_mount.hpp"
#include "util/json_io.hpp"
#include "util/text.hpp"

namespace vesperon::app {

using socketio::Json;
using socketio::Message;
using socketio::Socket;
using SocketPtr = std::shared_ptr<Socket>;

namespace {

constexpr std::array<std::string_view, 5> FEED_SIGNAL_TYPES = {"offer", "candidate", "answer", "close", "request"};

// Rooms one connection may be in per kind ("orbicast", "playlist"): a page that pairs camera after
// camera keeps working, while a client sweeping codes holds no more than this many rooms.
constexpr std::size_t MAX_ROOMS_PER_KIND = 16;

// The event's first argument; missing counts as null.
const Json& payload_of(const Message& message) {
  static const Json null_value;
  return message.args.empty() ? null_value : message.args[0];
}

Json member_or_null(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

// Joins `room`, leaving the room of the same kind joined longest ago once the connection is in
// MAX_ROOMS_PER_KIND of them. The order lives in the connection's data; handlers of one
// connection run one at a time, so it is read and written back without a race.
void join_bounded(const SocketPtr& socket, const char* kind, const std::string& room) {
  Json data = socket->data();
  if (!data.is_object()) data = Json::object();
  Json& joined = data["rooms"][kind];
  if (!joined.is_array()) joined = Json::array();
  if (std::find(joined.begin(), joined.end(), room) == joined.end()) {
    joined.push_back(room);
    if (joined.size() > MAX_ROOMS_PER_KIND) {
      socket->leave(joined.front().get<std::string>());
      joined.erase(joined.begin());
    }
    socket->set_data(std::move(data));
  }
  socket->join(room);
}

void leave_bounded(const SocketPtr& socket, const char* kind, const std::string& room) {
  Json data = socket->data();
  if (data.is_object() && data.contains("rooms") && data["rooms"].contains(kind)) {
    Json& joined = data["rooms"][kind];
    joined.erase(std::remove(joined.begin(), joined.end(), room), joined.end());
    socket->set_data(std::move(data));
  }
  socket->leave(room);
}

std::optional<std::int64_t> user_of(const SocketPtr& socket) {
  auto data = socket->data();
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("user_id");
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

std::string relay_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return socketio::dump_json(value);
}

bool relay_is_empty(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

std::optional<std::string> relay_pairing_code(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string code(util::trim(relay_text(value)));
  if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return code;
}

std::string Relay::user_room(std::int64_t user_id) { return "user:" + std::to_string(user_id); }

std::string Relay::studio_room(std::int64_t user_id) { return user_room(user_id) + "/studio"; }

std::string Relay::playlist_room(std::int64_t user_id, const std::string& playlist_id_text) {
  return user_room(user_id) + "/playlist_" + playlist_id_text;
}

Relay::Relay(socketio::Server& server, RelayUserResolver resolve_user)
    : nsp_(server.main()), resolve_user_(std::move(resolve_user)) {
  auto& nsp = nsp_;
  nsp.on_connection([this](const SocketPtr& socket) { on_connect(socket); });
  nsp.on_disconnect([](const SocketPtr&, const std::string&) { spdlog::debug("Socket client disconnected"); });

  // Events of one user's own outputs: trusted senders only, delivered to that user's connections.
  auto for_user = [](auto handler) {
    return [handler](const SocketPtr& socket, const Message& message, const socketio::Ack&) {
      auto user = user_of(socket);
      if (!user) return;  // untrusted: dropped without an answer
      handler(socket, *user, payload_of(message));
    };
  };

  nsp.on_text("vesperon_live_state", [this](const SocketPtr& socket, const Message& message, const socketio::Ack&) {
    on_live_state(socket, message);
  });

  nsp.on("vesperon_remote_command", for_user([](const SocketPtr& socket, std::int64_t user, const Json& payload) {
           Json command = relay_is_empty(payload) ? Json::object() : payload;
           socket->to(user_room(user)).emit("vesperon_remote_command", Json::array({command}));
         }));

  nsp.on("vesperon_feed_stream_signal",
         for_user([](const SocketPtr& socket, std::int64_t user, const Json& payload) {
           if (!payload.is_object()) return;
           auto type = member_or_null(payload, "type");
           auto client_id = member_or_null(payload, "clientId");
           if (type.is_null() || client_id.is_null()) return;
           auto type_text = relay_text(type);
           if (std::find(FEED_SIGNAL_TYPES.begin(), FEED_SIGNAL_TYPES.end(), type_text) == FEED_SIGNAL_TYPES.end()) return;
           if (util::trim(relay_text(client_id)).empty()) return;
           socket->to(user_room(user)).emit("vesperon_feed_stream_signal", Json::array({payload}));
         }));

  // A pairing needs its code and the key shown with it in the Studio; the Studio's side (receiver)
  // also needs a trusted connection. Signals go only from a connection that joined the room.
  nsp.on("orbicast_join", [this](const SocketPtr& socket, const Message& message, const socketio::Ack&) {
    const Json& payload = payload_of(message);
    std::optional<std::string> code;
    std::string role;
    if (payload.is_object()) {
      code = relay_pairing_code(member_or_null(payload, "code"));
      auto role_value = member_or_null(payload, "role");
      if (!role_value.is_null()) role = std::string(util::trim(relay_text(role_value)));
    }
    if (!code || (role != "camera" && role != "receiver") || !pairing_key_valid(*code, payload) ||
        (role == "receiver" && !user_of(socket))) {
      socket->emit("orbicast_error", Json::array({Json{{"message", "Kode pairing tidak valid."}}}));
      return;
    }
    std::string room = "orbicast_" + *code;
    join_bounded(socket, "orbicast", room);
    socket->to(room).emit("orbicast_peer", Json::array({Json{{"role", role}, {"status", "joined"}}}));
  });

  nsp.on("orbicast_signal", [this](const SocketPtr& socket, const Message& message, const socketio::Ack&) {
    const Json& payload = payload_of(message);
    if (!payload.is_object()) return;
    auto code = relay_pairing_code(member_or_null(payload, "code"));
    auto signal = member_or_null(payload, "signal");
    if (!code || !signal.is_object() || !pairing_key_valid(*code, payload)) return;
    std::string room = "orbicast_" + *code;
    if (!socket->rooms().contains(room)) return;
    socket->to(room).emit("orbicast_signal", Json::array({Json{{"signal", signal}}}));
  });

  // Playlist rooms: the room carries the user, so two accounts on one server never share one.
  struct RoomEvent {
    const char* name;
    const char* member;   // forwarded member, or nullptr
    const char* message;  // fixed {"message": ...}, or nullptr
  };
  static constexpr std::array<RoomEvent, 9> ROOM_EVENTS = {{
      {"next_slide", nullptr, "Next slide"},
      {"previous_slide", nullptr, "Previous slide"},
      {"go_to_slide", "slide_index", nullptr},
      {"change_background", "background_id", nullptr},
      {"blank", nullptr, "Blank screen"},
      {"black", nullptr, "Black screen"},
      {"logo", nullptr, "Show logo"},
      {"show_song", "song_id", nullptr},
      {"update_song", "song_data", nullptr},
  }};
  auto& ns = nsp;
  for (const auto& event : ROOM_EVENTS) {
    ns.on(event.name, for_user([event, &ns](const SocketPtr&, std::int64_t user, const Json& payload) {
            if (!payload.is_object()) return;
            auto room = playlist_room(user, relay_text(member_or_null(payload, "playlist_id")));
            Json body = event.member ? Json{{event.member, member_or_null(payload, event.member)}}
                                     : Json{{"message", event.message}};
            ns.to(room).emit(event.name, Json::array({body}));
          }));
  }
  for (bool joining : {true, false}) {
    ns.on(joining ? "join" : "leave",
          for_user([joining, &ns](const SocketPtr& socket, std::int64_t user, const Json& payload) {
            if (!payload.is_object() || !payload.contains("playlist_id")) return;
            auto room = playlist_room(user, relay_text(payload["playlist_id"]));
            if (joining) {
              join_bounded(socket, "playlist", room);
            } else {
              leave_bounded(socket, "playlist", room);
            }
            ns.to(room).emit("message",
                             Json::array({Json{{"message", joining ? "Joined presentation" : "Left presentation"}}}));
          }));
  }
}

Json Relay::LiveState::parsed() const {
  if (value) return *value;
  // Checked as JSON when it arrived.
  auto event = util::try_parse_json(event_text);
  return event && event->is_array() && event->size() > 1 ? (*event)[1] : Json::object();
}

void Relay::on_live_state(const SocketPtr& socket, const Message& message) {
  auto user = user_of(socket);
  if (!user) return;  // untrusted: dropped without an answer
  auto outputs = socket->to(user_room(*user));
  auto state = std::make_shared<LiveState>();
  // The usual state, one non-empty argument, is kept and passed on as the text it came in: parsing
  // and encoding a few KiB of JSON again for every state is most of the relay's own work when a
  // sender streams them.
  const bool as_text = !message.parsed && message.arg_count == 1 && !message.first_arg_empty;
  bool empty = false;
  if (as_text) {
    state->event_text = message.data_text;
  } else {
    // Empty, or more arguments than the state (which is the first): the value is what is kept.
    Json payload = message.parsed ? payload_of(message) : LiveState{message.data_text, nullptr}.parsed();
    if (!message.parsed && message.arg_count == 0) payload = Json();
    empty = relay_is_empty(payload);
    state->value = std::make_shared<const Json>(empty ? Json::object() : std::move(payload));
  }
  {
    std::lock_guard lock(last_state_mutex_);
    last_states_[*user] = state;
  }
  if (!empty && message.arg_count == 1) {
    outputs.forward(message);
  } else {
    outputs.emit("vesperon_live_state", Json::array({*state->value}));
  }
  notify_watchers(*user, *state);
}

void Relay::on_connect(const SocketPtr& socket) {
  spdlog::debug("Socket client connected");
  std::optional<std::int64_t> user;
  try {
    if (resolve_user_) user = resolve_user_(socket->handshake(), socket->auth());
  } catch (const std::exception& error) {
    // A failing lookup (database down) leaves the connection untrusted rather than dropping it.
    spdlog::warn("Socket client user lookup failed: {}", error.what());
  }
  socket->emit("connection_response", Json::array({Json{{"data", "Connected to server"}}}));
  if (!user) return;
  socket->set_data(Json{{"user_id", *user}});
  socket->join(user_room(*user));
  // Only a signed-in page may stand for the Studio: a device holding an output token must not
  // receive the control API's commands, nor make the API believe a Studio is open.
  const Json& auth = socket->auth();
  const auto& attributes = socket->handshake().attributes;
  const auto session_user = attributes.find(SESSION_USER_ATTRIBUTE);
  if (auth.is_object() && auth.contains("role") && auth["role"] == "studio" && session_user != attributes.end() &&
      session_user->second == std::to_string(*user)) {
    socket->join(studio_room(*user));
  }
  auto state = last_state(*user);
  if (!state) return;
  if (!state->event_text.empty()) {
    Message replay;
    replay.event = "vesperon_live_state";
    replay.data_text = state->event_text;
    socket->forward(replay);
  } else if (state->value && !relay_is_empty(*state->value)) {
    socket->emit("vesperon_live_state", Json::array({*state->value}));
  }
}

void Relay::require_pairing_keys(PairingKeyCheck check) { pairing_key_check_ = std::move(check); }

bool Relay::pairing_key_valid(const std::string& code, const Json& payload) const {
  auto key = member_or_null(payload, "key");
  return pairing_key_check_ && key.is_string() && pairing_key_check_(code, key.get<std::string>());
}

std::shared_ptr<const Relay::LiveState> Relay::last_state(std::int64_t user_id) const {
  std::lock_guard lock(last_state_mutex_);
  auto it = last_states_.find(user_id);
  return it == last_states_.end() ? nullptr : it->second;
}

bool Relay::studio_connected(std::int64_t user_id) const { return nsp_.room_size(studio_room(user_id)) > 0; }

std::size_t Relay::send_studio_command(std::int64_t user_id, const Json& command) const {
  return nsp_.to(studio_room(user_id)).emit("vesperon_remote_command", Json::array({command}));
}

std::uint64_t Relay::watch_live_state(LiveStateWatcher watcher) {
  std::lock_guard lock(watchers_mutex_);
  const std::uint64_t id = next_watcher_id_++;
  watchers_[id] = std::make_shared<const LiveStateWatcher>(std::move(watcher));
  return id;
}

void Relay::unwatch_live_state(std::uint64_t id) {
  std::lock_guard lock(watchers_mutex_);
  watchers_.erase(id);
}

void Relay::notify_watchers(std::int64_t user_id, const LiveState& state) const {
  std::vector<std::shared_ptr<const LiveStateWatcher>> current;
  {
    std::lock_guard lock(watchers_mutex_);
    current.reserve(watchers_.size());
    for (const auto& [id, watcher] : watchers_) current.push_back(watcher);
  }
  if (current.empty()) return;
  // Parsed only now that somebody watches, once for all of them.
  auto value = state.value ? state.value : std::make_shared<const Json>(state.parsed());
  for (const auto& watcher : current) (*watcher)(user_id, value);
}

Json Relay::get_last_live_state(std::int64_t user_id) const {
  auto state = last_state(user_id);
  return state ? state->parsed() : Json::object();
}

}  // namespace vesperon::app
