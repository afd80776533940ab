#include "http/websocket_session.hpp"

#include <algorithm>
#include <thread>

namespace vesperon::http::detail {

net::io_context& shared_websocket_context() {
  static net::io_context* context = [] {
    auto* shared = new net::io_context();
    static auto guard = net::make_work_guard(*shared);
    for (int i = 0; i < WEBSOCKET_IO_THREADS; ++i) {
      std::thread([shared] {
        while (true) {
          try {
            shared->run();
            return;
          } catch (const std::exception& e) {
            spdlog::error("WebSocket I/O failed: {}", e.what());
          } catch (...) {
            spdlog::error("WebSocket I/O failed with a non-standard exception");
          }
        }
      }).detach();
    }
    return shared;
  }();
  return *context;
}

namespace {
// The open DeferredFlush of this thread, if any.
thread_local DeferredFlush* open_flush = nullptr;
// Peers one thread writes to in a row before the work is shared with the I/O threads: below
// this, a hand-over costs more than the system calls it would take off this thread.
constexpr std::size_t FLUSH_SHARE = 32;

void flush_all(const std::shared_ptr<DeferredPeer>* begin, const std::shared_ptr<DeferredPeer>* end) {
  for (auto* peer = begin; peer != end; ++peer) (*peer)->flush_now();
}
}  // namespace

DeferredFlush::DeferredFlush() {
  if (open_flush) return;
  open_flush = this;
  outer_ = true;
}

DeferredFlush::~DeferredFlush() {
  if (!outer_) return;
  open_flush = nullptr;
  if (peers_.empty()) return;
  auto peers = std::make_shared<std::vector<std::shared_ptr<DeferredPeer>>>(std::move(peers_));
  const std::size_t count = peers->size();
  const std::size_t parts = std::min<std::size_t>(WEBSOCKET_IO_THREADS + 1, (count + FLUSH_SHARE - 1) / FLUSH_SHARE);
  const std::size_t share = (count + parts - 1) / parts;
  // This thread takes the first share; the others go to the I/O threads, one hand-over each.
  for (std::size_t start = share; start < count; start += share) {
    const std::size_t stop = std::min(count, start + share);
    net::post(shared_websocket_context(), [peers, start, stop] { flush_all(peers->data() + start, peers->data() + stop); });
  }
  flush_all(peers->data(), peers->data() + std::min(share, count));
}

bool DeferredFlush::open() { return open_flush != nullptr; }

void DeferredFlush::add(std::shared_ptr<DeferredPeer> peer) { open_flush->peers_.push_back(std::move(peer)); }

}  // namespace vesperon::http::detail
