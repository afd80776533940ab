/*
 * Runs a server again and again on the calling thread and keeps a record of its stops for other
 * threads to read as JSON. Each pass calls the run, whose callback marks the server as running;
 * when the run ends, the count of stops in a row sets a delay, the stop is recorded, and the
 * thread waits. The public methods of the record take its one lock.
 */
#include "launcher/server_supervisor.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace vesperon::launcher {

namespace {

using Clock = std::chrono::system_clock;

std::int64_t unix_ms(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

// Doubling ends once the delay reaches longest, so a high count cannot overflow it. With the
// defaults, 6 failures double 1000 ms five times to 32000, which is cut to 30000.
std::chrono::milliseconds Backoff::delay_after(int failures) const {
  std::chrono::milliseconds delay = first;
  for (int i = 1; i < failures && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

// The name enters order_ together with its map entry, so to_json finds an entry for each name in
// order_.
ServerStatus::Entry& ServerStatus::entry_for(const std::string& name) {
  if (!servers_.contains(name)) order_.push_back(name);
  return servers_[name];
}

void ServerStatus::add(const std::string& name, std::uint16_t port) {
  std::lock_guard guard(lock_);
  entry_for(name).port = port;
}

void ServerStatus::running(const std::string& name) {
  std::lock_guard guard(lock_);
  Entry& entry = entry_for(name);
  entry.state = "running";
  // Only the retry time is cleared; the last stop and its reason stay visible after a recovery.
  entry.retry_at.reset();
}

void ServerStatus::stopped(const std::string& name, const std::string& reason, std::chrono::milliseconds retry_in) {
  const auto now = Clock::now();
  std::lock_guard guard(lock_);
  Entry& entry = entry_for(name);
  entry.state = "restarting";
  ++entry.restarts;
  entry.stopped_at = unix_ms(now);
  entry.reason = reason;
  entry.retry_at = unix_ms(now + retry_in);
}

util::Json ServerStatus::to_json() const {
  std::lock_guard guard(lock_);
  util::Json servers = util::Json::array();
  for (const std::string& name : order_) {
    const Entry& entry = servers_.at(name);
    util::Json last_stop = nullptr;
    if (entry.stopped_at) last_stop = util::Json{{"at", *entry.stopped_at}, {"reason", entry.reason}};
    servers.push_back(util::Json{{"name", name},
                                 {"port", entry.port},
                                 {"state", entry.state},
                                 {"restarts", entry.restarts},
                                 {"last_stop", std::move(last_stop)},
                                 {"retry_at", entry.retry_at ? util::Json(*entry.retry_at) : util::Json(nullptr)}});
  }
  return util::Json{{"ok", true}, {"supervised", !order_.empty()}, {"servers", std::move(servers)}};
}

void supervise(const std::string& name, const ServerRun& run, ServerStatus& status, const Backoff& backoff,
               const std::function<bool()>& keep_going, const std::function<void(std::chrono::milliseconds)>& sleep) {
  int failures = 0;
  while (true) {
    const auto started = std::chrono::steady_clock::now();
    std::string reason = "the server ended; its reason is in the session log";
    try {
      run([&] { status.running(name); });
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
      reason = "unknown failure";
    }
    // Cleared before the increment below, so a stop after a stable run waits delay_after(1), 1000
    // ms by default.
    if (std::chrono::steady_clock::now() - started >= backoff.stable) failures = 0;
    const auto delay = backoff.delay_after(++failures);
    status.stopped(name, reason, delay);
    spdlog::error("Server {} stopped: {}; restarting in {} ms", name, reason, delay.count());
    if (!keep_going()) return;
    if (sleep) {
      sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }
}

}  // namespace vesperon::launcher
