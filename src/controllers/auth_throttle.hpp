#pragma once
// Slows down password guessing: failures are counted per key (a client address, an account) over a
// sliding window. Up to `free_failures` failures cost nothing; after that each further attempt must
// wait, doubling from one second, and from `lock_after` failures the key is locked for LOCK_TIME.
// Refused attempts are not counted again, so a client that keeps knocking does not extend its lock.
//
// Threads: every operation takes the one mutex; safe from every connection thread. Memory is
// bounded: at most MAX_KEYS keys are kept, the stalest dropped first.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperon::controllers {

class AttemptThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Limits {
    std::size_t free_failures = 5;
    std::size_t lock_after = 10;
  };
  static constexpr std::chrono::seconds WINDOW{15 * 60};
  static constexpr std::chrono::seconds LOCK_TIME{15 * 60};
  static constexpr std::size_t MAX_KEYS = 20'000;

  struct Verdict {
    bool allowed = true;
    bool locked = false;               // refused by the lock (not just a wait)
    std::chrono::seconds retry_after{0};  // whole seconds, at least 1 when refused
  };

  explicit AttemptThrottle(Now now = Clock::now) : now_(std::move(now)) {}

  // Keys starting with `prefix` count with their own limits (the first matching prefix wins);
  // every other key with the defaults. Set during assembly, before any attempt.
  void set_limits(std::string prefix, Limits limits) { limits_.emplace_back(std::move(prefix), limits); }

  // May an attempt for all of these keys go ahead now? The longest wait of them wins.
  Verdict check(std::initializer_list<std::string_view> keys);
  void record_failure(std::initializer_list<std::string_view> keys);
  void clear(std::initializer_list<std::string_view> keys);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within WINDOW, oldest first
    Clock::time_point locked_until{};
    Clock::time_point last_seen{};
  };
  Limits limits_for(std::string_view key) const;
  Verdict check_one(Entry& entry, const Limits& limits, Clock::time_point now) const;
  void forget_old(Entry& entry, Clock::time_point now) const;
  void make_room(Clock::time_point now);

  Now now_;
  std::vector<std::pair<std::string, Limits>> limits_;  // read-only after assembly
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

// The Indonesian answer to a refused attempt.
std::string throttle_message(const AttemptThrottle::Verdict& verdict);

}  // namespace vesperon::controllers
