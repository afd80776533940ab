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
  std::string counted = loopback ? std::string() : address;
  if (!counted.empty()) {
    std::size_t& open = per_address_[counted];
    if (open >= limits_.max_per_address) {
      refusal = Refusal::address;
      return std::nullopt;
    }
    ++open;
  }
  std::uint64_t id = ++next_id_;
  // Built in place: the slot holds an atomic and never moves (the map's nodes stay put).
  Slot& slot = slots_[id];
  slot.fd = fd;
  slot.address = std::move(counted);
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
  if (Deadline* deadline = this->deadline(id)) deadline->arm(timeout);
}

void ConnectionRegistry::disarm(std::uint64_t id) {
  if (Deadline* deadline = this->deadline(id)) deadline->disarm();
}

ConnectionRegistry::Deadline* ConnectionRegistry::deadline(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second.deadline;
}

void ConnectionRegistry::start_watchdog() {
  std::lock_guard lock(mutex_);
  if (!watchdog_.joinable() && !stopping_) watchdog_ = std::thread([this] { watch(); });
}

void ConnectionRegistry::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    changed_.wait_for(lock, std::chrono::milliseconds(250));
    const auto now = Clock::now().time_since_epoch().count();
    for (auto& [id, slot] : slots_) {
      // A connection arming anew at this moment loses nothing: its new deadline is in the future,
      // and exchanging the old one for NEVER only when it is still the one seen keeps it.
      Clock::rep seen = slot.deadline.at_.load(std::memory_order_relaxed);
      if (seen <= now && slot.deadline.at_.compare_exchange_strong(seen, Deadline::NEVER, std::memory_order_relaxed)) {
        // shutdown (not close) wakes the blocked thread; the descriptor stays valid until that
        // thread closes it after removing its slot under this lock.
        ::shutdown(slot.fd, SHUT_RDWR);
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
