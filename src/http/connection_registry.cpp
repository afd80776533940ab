#include "http/connection_registry.hpp"

#include <sys/socket.h>

#include <spdlog/spdlog.h>

namespace vesperon::http::detail {

void IntervalLog::note(const char* message) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ++count_;
    auto now = Clock::now();
    if (last_ != Clock::time_point{} && now - last_ < interval_) return;
    last_ = now;
    count = count_;
    count_ = 0;
  }
  spdlog::warn("{} ({} since the last report)", message, count);
}

ConnectionRegistry::~ConnectionRegistry() {
  stop();
  wait_until_empty();
}

std::optional<std::uint64_t> ConnectionRegistry::admit(int fd, const std::string& address, bool loopback,
                                                       Refusal& refusal) {
  std::lock_guard lock(mutex_);
  refusal = Refusal::none;
  if (stopping_ || slots_.size() >= limits_.max_total) {
    refusal = Refusal::total;
    return std::nullopt;
  }
  Slot slot{fd, loopback ? std::string() : address, Clock::time_point::max()};
  if (!slot.address.empty()) {
    std::size_t& open = per_address_[slot.address];
    if (open >= limits_.max_per_address) {
      refusal = Refusal::address;
      return std::nullopt;
    }
    ++open;
  }
  std::uint64_t id = ++next_id_;
  slots_.emplace(id, std::move(slot));
  return id;
}

void ConnectionRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  if (!it->second.address.empty()) {
    auto open = per_address_.find(it->second.address);
    if (open != per_address_.end() && --open->second == 0) per_address_.erase(open);
  }
  slots_.erase(it);
  changed_.notify_all();
}

void ConnectionRegistry::arm(std::uint64_t id, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it != slots_.end()) it->second.deadline = Clock::now() + timeout;
}

void ConnectionRegistry::disarm(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it != slots_.end()) it->second.deadline = Clock::time_point::max();
}

void ConnectionRegistry::start_watchdog() {
  std::lock_guard lock(mutex_);
  if (!watchdog_.joinable() && !stopping_) watchdog_ = std::thread([this] { watch(); });
}

void ConnectionRegistry::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    changed_.wait_for(lock, std::chrono::milliseconds(250));
    auto now = Clock::now();
    for (auto& [id, slot] : slots_) {
      if (slot.deadline <= now) {
        // shutdown (not close) wakes the blocked thread; the descriptor stays valid until that
        // thread closes it after removing its slot under this lock.
        ::shutdown(slot.fd, SHUT_RDWR);
        slot.deadline = Clock::time_point::max();
      }
    }
  }
}

void ConnectionRegistry::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [id, slot] : slots_) ::shutdown(slot.fd, SHUT_RDWR);
  changed_.notify_all();
}

void ConnectionRegistry::wait_until_empty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return slots_.empty(); });
  std::thread watchdog = std::move(watchdog_);
  lock.unlock();
  if (watchdog.joinable()) watchdog.join();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace vesperon::http::detail
