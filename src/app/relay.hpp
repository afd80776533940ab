#pragma once
// The live event relay: the Socket.IO events through which the Studio, the outputs, remotes and
// Orbicast cameras talk. It forwards without interpreting, keeps each user's last live state for
// late joiners and the HTTP fallback, and keeps the pairing and playlist rooms.
//
// Who may use it: a connection is trusted when its handshake names a user (signed-in session
// cookie or output token). Live state, remote commands, feed signals and playlist rooms are
// exchanged only among trusted connections of the same user; an untrusted sender's events of that
// kind are dropped. The Orbicast pairing events need the pairing code and its key (see
// require_pairing_keys); joining as the receiver also needs a trusted connection, and a signal is
// passed on only from a connection in that pairing room. A connection is in at most 16 pairing rooms and 16 playlist rooms; joining
// one more leaves the one it joined longest ago, so a client sweeping codes holds a fixed amount.
//
// The Studio says so in its handshake (`auth.role` "studio"); such a connection of a signed-in
// session (not one trusted by an output token) is kept in the user's Studio room, which is where
// commands of the HTTP control API go.
//
// Threads: handlers run on the Socket.IO server's threads, several at once; the last live states
// are guarded by last_state_mutex_ and each is replaced as a whole, never changed in place. Live
// state watchers are called on the sending client's thread, after the state is stored, outside
// every lock of the relay; they must return quickly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "socketio/server.hpp"

namespace vesperon::app {

/// The user a connection belongs to, from its handshake request and `auth` object; nothing for an
/// untrusted connection. Called on the connecting client's thread; must be thread-safe.
using RelayUserResolver =
    std::function<std::optional<std::int64_t>(const socketio::HandshakeInfo& handshake, const socketio::Json& auth)>;

class Relay {
 public:
  /// Registers the relay's handlers on the server's main namespace; call before serving. The
  /// relay must outlive the server's traffic.
  Relay(socketio::Server& server, RelayUserResolver resolve_user);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// The user's last live state as received, an empty object when there is none.
  socketio::Json get_last_live_state(std::int64_t user_id) const;

  /// Checks an Orbicast pairing key (payload member `key`) against its code. Without a check every
  /// pairing join and signal is refused. Call during assembly, before serving.
  using PairingKeyCheck = std::function<bool(const std::string& code, const std::string& key)>;
  void require_pairing_keys(PairingKeyCheck check);

  /// Whether a Studio of the user is connected now.
  bool studio_connected(std::int64_t user_id) const;
  /// Delivers `command` to the user's Studio connections as a "vesperon_remote_command", the way
  /// a phone remote's command reaches them; returns how many Studio connections it went to.
  std::size_t send_studio_command(std::int64_t user_id, const socketio::Json& command) const;

  /// Called with the user and the stored state on every live-state change of any user.
  using LiveStateWatcher = std::function<void(std::int64_t user_id, const std::shared_ptr<const socketio::Json>& state)>;
  /// Adds a watcher; keep the id to remove it. Thread-safe.
  std::uint64_t watch_live_state(LiveStateWatcher watcher);
  void unwatch_live_state(std::uint64_t id);

  /// Room names (exposed for tests and diagnostics).
  static std::string user_room(std::int64_t user_id);
  static std::string studio_room(std::int64_t user_id);
  static std::string playlist_room(std::int64_t user_id, const std::string& playlist_id_text);

 private:
  // A last live state as kept: the text of the event it came in, when it is passed on as it came
  // (a state is opaque here, so it is not parsed until somebody asks for its value), or the value.
  struct LiveState {
    std::string event_text;                       // ["vesperon_live_state", state]; empty when `value` is set
    std::shared_ptr<const socketio::Json> value;  // an empty state, or one that came parsed
    socketio::Json parsed() const;
  };

  bool pairing_key_valid(const std::string& code, const socketio::Json& payload) const;
  void on_live_state(const std::shared_ptr<socketio::Socket>& socket, const socketio::Message& message);
  void on_connect(const std::shared_ptr<socketio::Socket>& socket);
  std::shared_ptr<const LiveState> last_state(std::int64_t user_id) const;

  void notify_watchers(std::int64_t user_id, const LiveState& state) const;

  socketio::Namespace& nsp_;
  RelayUserResolver resolve_user_;
  PairingKeyCheck pairing_key_check_;  // set before serving, read-only afterwards
  mutable std::mutex last_state_mutex_;  // guards last_states_
  std::map<std::int64_t, std::shared_ptr<const LiveState>> last_states_;
  mutable std::mutex watchers_mutex_;  // guards watchers_, next_watcher_id_
  std::map<std::uint64_t, std::shared_ptr<const LiveStateWatcher>> watchers_;
  std::uint64_t next_watcher_id_ = 1;
};

/// The text a payload value names a room or code by: strings as they are, numbers in decimal,
/// null as "None", booleans as "True"/"False", anything else as compact JSON.
std::string relay_text(const socketio::Json& value);

/// True for the values that count as "empty": null, false, 0, "", [] and {}.
bool relay_is_empty(const socketio::Json& value);

/// A pairing code of exactly six decimal digits once surrounding blanks are trimmed.
std::optional<std::string> relay_pairing_code(const socketio::Json& value);

}  // namespace vesperon::app
