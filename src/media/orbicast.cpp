/*
 * Keeps pairing codes in a map, each with one message queue per role. A signalling request finds
 * or creates its entry, renews its time and then drains the caller's own queue or appends to the
 * other side's. The `_locked` helpers expect the caller to hold the mutex, which is not recursive,
 * so they must not lock it themselves. Expired entries go only when cleanup() is called; a full
 * table makes room by eviction.
 */
#include "media/orbicast.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "util/text.hpp"

namespace vesperon::media {
using util::Json;

namespace {

// The values a browser script would count as true.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

bool ready_flag_is_true(const Json& message) {
  auto it = message.find("receiverReady");
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

bool ready_flag_truthy(const Json& message) {
  auto it = message.find("receiverReady");
  return it != message.end() && truthy(*it);
}

}  // namespace

bool is_pairing_code(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<OrbicastRole> orbicast_role(std::string_view text) {
  const std::string role = util::ascii_lower(util::trim(text));
  if (role == "camera") return OrbicastRole::Camera;
  if (role == "receiver") return OrbicastRole::Receiver;
  return std::nullopt;
}

double system_unix_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::uint8_t secure_random_byte() {
  unsigned char byte = 0;
  // create() draws its code before it stores anything, so this exception leaves the table
  // unchanged.
  if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("no secure random bytes for a pairing code");
  return byte;
}

// A capacity of 0 is raised to 1, since an empty table would otherwise have nothing to evict and
// refuse each new entry.
OrbicastPairings::OrbicastPairings(OrbicastClock clock, OrbicastRandomByte random, std::size_t capacity)
    : clock_(std::move(clock)), random_(std::move(random)), capacity_(std::max<std::size_t>(capacity, 1)) {}

void OrbicastPairings::cleanup() {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  // `created_at` is also the time of the last take() or post(), so an entry in use does not
  // expire; one aged exactly the limit stays.
  std::erase_if(sessions_, [now](const auto& item) { return now - item.second.created_at > ORBICAST_SESSION_TTL; });
}

std::string OrbicastPairings::draw_code_locked() {
  std::string code;
  while (code.size() < 6) {
    // 250 is the largest multiple of 10 below 256: rejecting the rest keeps every digit equally likely.
    const std::uint8_t byte = random_();
    // A byte of 137 gives '7'; 253 is dropped and another byte drawn.
    if (byte < 250) code.push_back(char('0' + byte % 10));
  }
  return code;
}

// Linear search for the unsignalled entry with the smallest `created_at`. take() renews that time
// without setting `signalled`, so an entry that is only polled can still be evicted, just later.
bool OrbicastPairings::make_room_locked() {
  if (sessions_.size() < capacity_) return true;
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.signalled) continue;
    if (oldest == sessions_.end() || it->second.created_at < oldest->second.created_at) oldest = it;
  }
  if (oldest == sessions_.end()) return false;
  sessions_.erase(oldest);
  return true;
}

// Room is made before the insertion, so the new entry cannot be its own victim. The pointer is
// valid only while the lock is held, as a later call may evict or expire the entry.
OrbicastPairings::Entry* OrbicastPairings::find_or_add_locked(std::string_view code) {
  if (auto it = sessions_.find(code); it != sessions_.end()) return &it->second;
  if (!make_room_locked()) return nullptr;
  Entry& entry = sessions_[std::string(code)];
  entry.created_at = clock_();
  return &entry;
}

std::optional<std::string> OrbicastPairings::create() {
  std::lock_guard lock(mutex_);
  std::string code = draw_code_locked();
  while (sessions_.contains(code)) code = draw_code_locked();
  // The code is known to be unused here, so this call always takes the adding path and fails only
  // when nothing can be evicted.
  if (!find_or_add_locked(code)) return std::nullopt;
  return code;
}

bool OrbicastPairings::ensure(std::string_view code) {
  std::lock_guard lock(mutex_);
  return find_or_add_locked(code) != nullptr;
}

bool OrbicastPairings::contains(std::string_view code) const {
  std::lock_guard lock(mutex_);
  return sessions_.find(code) != sessions_.end();
}

std::size_t OrbicastPairings::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::optional<std::vector<Json>> OrbicastPairings::take(std::string_view code, OrbicastRole role) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_or_add_locked(code);
  if (!entry) return std::nullopt;
  entry->created_at = clock_();
  // Each queue is named after its reader: take() drains the caller's own, while post() fills the
  // opposite one.
  auto& queue = role == OrbicastRole::Camera ? entry->camera : entry->receiver;
  std::vector<Json> messages(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue.clear();
  return messages;
}

bool OrbicastPairings::post(std::string_view code, OrbicastRole sender, Json signal) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_or_add_locked(code);
  if (!entry) return false;
  entry->created_at = clock_();
  // From now on make_room_locked() passes this entry over; only cleanup() can remove it.
  entry->signalled = true;
  auto& queue = sender == OrbicastRole::Camera ? entry->receiver : entry->camera;
  // At most one ready announcement waits: a Studio that reloads announces itself again.
  if (ready_flag_is_true(signal)) std::erase_if(queue, ready_flag_truthy);
  // Pushed after the erasure, so the new announcement does not remove itself; the trimming below
  // then drops from the front, the oldest first.
  queue.push_back(std::move(signal));
  while (queue.size() > ORBICAST_QUEUE_LIMIT) queue.pop_front();
  return true;
}

}  // namespace vesperon::media
