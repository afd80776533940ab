#pragma once
// The open connections of one server: admission against the caps (in total and per client
// address), each connection's deadline, and the watchdog that shuts down a connection whose
// deadline passed (a blocking read cannot time out on its own). Internal to the server.
//
// Threads: admit() runs on the acceptor thread, before the connection's thread exists, so a
// connection is known to the registry for its whole life; everything else from any thread, under
// the one mutex, except a connection's own deadline: it is one atomic, set by that connection
// through its Deadline without the lock (every request arms and disarms it several times, and 64
// connections taking one lock for that cost a futex wait and a context switch now and then). The
// watchdog runs on a thread of its own between start_watchdog and stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace vesperon::http::detail {

using Clock = std::chrono::steady_clock;

// Counts an event and logs it at most once per interval, with how often it happened since: a flood
// must not write a line per attempt into a size-limited session log.
class IntervalLog {
 public:
  explicit IntervalLog(std::chrono::seconds interval = std::chrono::seconds(10)) : interval_(interval) {}
  // `message` gets the count of events since the last line; thread-safe.
  void note(const char* message);

 private:
  std::chrono::seconds interval_;
  std::mutex mutex_;  // guards the two below
  std::uint64_t count_ = 0;
  Clock::time_point last_{};
};

struct ConnectionLimits {
  std::size_t max_total = 2000;
  std::size_t max_per_address = 200;  // loopback clients are exempt
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(ConnectionLimits limits) : limits_(limits) {}
  ~ConnectionRegistry();

  enum class Refusal { none, total, address };
  // Registers a new connection (its socket `fd`, its client address), or refuses it when a cap is
  // reached; the caller then closes it at once.
  std::optional<std::uint64_t> admit(int fd, const std::string& address, bool loopback, Refusal& refusal);
  void remove(std::uint64_t id);
  // Shuts the connection down once `timeout` passed, unless disarmed or armed anew before.
  void arm(std::uint64_t id, std::chrono::milliseconds timeout);
  void disarm(std::uint64_t id);

  // One connection's deadline, armed and disarmed without the registry's lock. Valid while the
  // connection is registered (until remove(id)); only that connection's thread uses it.
  class Deadline {
   public:
    void arm(std::chrono::milliseconds timeout) {
      at_.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void disarm() { at_.store(NEVER, std::memory_order_relaxed); }

   private:
    friend class ConnectionRegistry;
    static constexpr Clock::rep NEVER = Clock::time_point::max().time_since_epoch().count();
    std::atomic<Clock::rep> at_{NEVER};
  };
  // The deadline of a registered connection (nullptr for an unknown id).
  Deadline* deadline(std::uint64_t id);

  void start_watchdog();
  // Refuses new connections, shuts every open one down and stops the watchdog; does not wait.
  void stop();
  // Waits until every connection is removed and the watchdog has ended (after stop()).
  void wait_until_empty();
  std::size_t size() const;

  // Removes a connection when its thread ends; owns it from the thread's first line.
  class Guard {
   public:
    Guard(ConnectionRegistry& registry, std::uint64_t id) : registry_(registry), id_(id) {}
    ~Guard() { registry_.remove(id_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ConnectionRegistry& registry_;
    std::uint64_t id_;
  };

 private:
  struct Slot {
    int fd = -1;
    std::string address;  // empty for loopback (not counted per address)
    Deadline deadline;    // atomic: set by the connection without the lock
  };
  void watch();

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable changed_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace vesperon::http::detail
