#pragma once
// The Orbicast pairing table: the six-digit codes that pair a phone camera with the Studio, and the
// two message queues of the HTTP signalling mailbox (`camera`: waiting for the phone, `receiver`:
// waiting for the Studio). In memory only; a restart forgets every code (the pairing key, derived
// from the code, lets a phone carry on with a revived one).
//
// An entry lives ORBICAST_SESSION_TTL seconds from its creation or its last signalling request;
// cleanup() removes older ones. The table holds at most `capacity` entries: a new entry then evicts
// the entry that was touched longest ago among those that never carried a signal, so a client
// walking through codes cannot grow it without end and a camera in use is never dropped; when
// every entry has carried a signal, the new entry is refused (the calls answer nothing / false).
//
// Threads: every call takes the table's one lock for its whole work (a signalling request from the
// entry look-up to the queue change); callable from any server thread. The clock and random source
// are called under that lock and must not call back.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::media {

inline constexpr double ORBICAST_SESSION_TTL = 86400.0;
inline constexpr std::size_t ORBICAST_QUEUE_LIMIT = 100;
inline constexpr std::size_t ORBICAST_MAX_SESSIONS = 1000;

/// Exactly six ASCII decimal digits (nothing trimmed).
bool is_pairing_code(std::string_view text);

enum class OrbicastRole { Camera, Receiver };
/// "camera" or "receiver" once trimmed and in lower case; nothing for anything else.
std::optional<OrbicastRole> orbicast_role(std::string_view text);

/// Unix time in seconds with fraction.
using OrbicastClock = std::function<double()>;
/// One byte from a cryptographically secure source; throws when none can be had.
using OrbicastRandomByte = std::function<std::uint8_t()>;

double system_unix_time();
/// OpenSSL's RAND_bytes; throws std::runtime_error when it fails.
std::uint8_t secure_random_byte();

class OrbicastPairings {
 public:
  explicit OrbicastPairings(OrbicastClock clock = system_unix_time, OrbicastRandomByte random = secure_random_byte,
                            std::size_t capacity = ORBICAST_MAX_SESSIONS);

  /// Removes every entry older than ORBICAST_SESSION_TTL.
  void cleanup();
  /// A new code that no live entry has, stored with two empty queues; nothing when the table is full.
  std::optional<std::string> create();
  /// Stores a fresh entry for `code` when it has none (reviving a forgotten code); an existing one
  /// is left as it is. True when the code has an entry afterwards.
  bool ensure(std::string_view code);
  bool contains(std::string_view code) const;
  std::size_t size() const;

  /// The messages waiting for `role`, oldest first, emptying its queue. Renews the entry (creating
  /// it when missing); nothing when the table has no room for it.
  std::optional<std::vector<util::Json>> take(std::string_view code, OrbicastRole role);
  /// Queues `signal` for the other role: a message whose `receiverReady` is exactly true first
  /// removes every waiting one whose `receiverReady` is truthy; the queue keeps its newest
  /// ORBICAST_QUEUE_LIMIT messages. Renews the entry (creating it when missing); false when the
  /// table has no room for it.
  bool post(std::string_view code, OrbicastRole sender, util::Json signal);

 private:
  struct Entry {
    double created_at = 0;
    bool signalled = false;  // carried a message once: never evicted to make room
    std::deque<util::Json> camera;
    std::deque<util::Json> receiver;
  };
  Entry* find_or_add_locked(std::string_view code);
  bool make_room_locked();
  std::string draw_code_locked();

  OrbicastClock clock_;
  OrbicastRandomByte random_;
  std::size_t capacity_;
  mutable std::mutex mutex_;                             // guards sessions_
  std::map<std::string, Entry, std::less<>> sessions_;  // by pairing code
};

}  // namespace vesperon::media
