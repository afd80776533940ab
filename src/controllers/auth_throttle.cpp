/*
 * Decides from stored failure times whether an attempt may go ahead. check counts nothing itself,
 * so a failed attempt matters only once the caller reports it through record_failure, and clear
 * wipes a key's history. These three take the mutex, and the private helpers that touch entries
 * rely on it being held already.
 */
#include "controllers/auth_throttle.hpp"

#include <algorithm>
#include <cstdint>

namespace vesperon::controllers {
namespace {

// Rounds up so that waiting the stated time is enough: 1.2 seconds left is reported as 2.
std::chrono::seconds whole_seconds_until(AttemptThrottle::Clock::time_point when, AttemptThrottle::Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(when - now);
  return std::max(left, std::chrono::seconds(1));
}

}  // namespace

void AttemptThrottle::forget_old(Entry& entry, Clock::time_point now) const {
  while (!entry.failures.empty() && now - entry.failures.front() >= WINDOW) entry.failures.pop_front();
}

AttemptThrottle::Limits AttemptThrottle::limits_for(std::string_view key) const {
  // Order matters where prefixes overlap: the more specific one has to be set first.
  for (const auto& [prefix, limits] : limits_) {
    if (key.starts_with(prefix)) return limits;
  }
  return Limits{};
}

AttemptThrottle::Verdict AttemptThrottle::check_one(Entry& entry, const Limits& limits, Clock::time_point now) const {
  Verdict verdict;
  // A running lock answers before anything is counted, because record_failure emptied the failure
  // list when it set the lock.
  if (now < entry.locked_until) {
    return Verdict{false, true, whole_seconds_until(entry.locked_until, now)};
  }
  forget_old(entry, now);
  const std::size_t count = entry.failures.size();
  if (count < limits.free_failures) return verdict;
  // With the default limits, 5 failures give 1 second, 6 give 2 and 9 give 16; the tenth locks the
  // key. The cap of 20 keeps the shift in range when other limits allow many more failures.
  const auto wait = std::chrono::seconds(std::int64_t(1) << std::min<std::size_t>(count - limits.free_failures, 20));
  // The wait runs from the last failure, not from this check. back() needs a stored failure, so
  // free_failures must be at least 1.
  const auto allowed_at = entry.failures.back() + std::min<std::chrono::seconds>(wait, LOCK_TIME);
  if (now < allowed_at) return Verdict{false, false, whole_seconds_until(allowed_at, now)};
  return verdict;
}

AttemptThrottle::Verdict AttemptThrottle::check(std::initializer_list<std::string_view> keys) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  Verdict worst;
  for (std::string_view key : keys) {
    auto found = entries_.find(key);
    // Unknown keys are allowed and not stored, so checks alone never grow the map.
    if (found == entries_.end()) continue;
    const Verdict verdict = check_one(found->second, limits_for(key), now);
    if (!verdict.allowed && (worst.allowed || verdict.retry_after > worst.retry_after)) worst = verdict;
  }
  return worst;
}

void AttemptThrottle::record_failure(std::initializer_list<std::string_view> keys) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  for (std::string_view key : keys) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      // Must come before the insertion: it keeps the map within MAX_KEYS and cannot evict the new
      // entry.
      make_room(now);
      found = entries_.emplace(std::string(key), Entry{}).first;
    }
    Entry& entry = found->second;
    forget_old(entry, now);
    entry.failures.push_back(now);
    entry.last_seen = now;
    if (entry.failures.size() >= limits_for(key).lock_after) {
      entry.locked_until = now + LOCK_TIME;
      // After the lock has run out the key starts again with its full free allowance.
      entry.failures.clear();
    }
  }
}

void AttemptThrottle::clear(std::initializer_list<std::string_view> keys) {
  std::lock_guard lock(mutex_);
  for (std::string_view key : keys) {
    if (auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
  }
}

void AttemptThrottle::make_room(Clock::time_point now) {
  if (entries_.size() < MAX_KEYS) return;
  // First whatever has nothing left to remember, then the stalest key.
  for (auto it = entries_.begin(); it != entries_.end();) {
    forget_old(it->second, now);
    if (it->second.failures.empty() && now >= it->second.locked_until) it = entries_.erase(it);
    else ++it;
  }
  if (entries_.size() < MAX_KEYS) return;
  auto stalest = std::min_element(entries_.begin(), entries_.end(),
                                  [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
  entries_.erase(stalest);
}

std::string throttle_message(const AttemptThrottle::Verdict& verdict) {
  const long long seconds = verdict.retry_after.count();
  if (verdict.locked) {
    // Rounds up to whole minutes: 61 seconds reads as 2, 900 as 15.
    const long long minutes = (seconds + 59) / 60;
    return "Terlalu banyak percobaan yang gagal. Demi keamanan akun, coba lagi dalam " + std::to_string(minutes) +
           " menit.";
  }
  return "Terlalu banyak percobaan yang gagal. Tunggu " + std::to_string(seconds) + " detik sebelum mencoba lagi.";
}

}  // namespace vesperon::controllers
