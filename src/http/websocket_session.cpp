#include "http/websocket_session.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "util/thread_name.hpp"

namespace vesperon::http::detail {

namespace {
// True on the shared context's own threads: a flush closed there counts that thread as one of
// the I/O threads instead of one more.
thread_local bool on_websocket_io_thread = false;

// The cores this process may run on, in order.
std::vector<int> usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  std::vector<int> usable;
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return usable;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &cores)) usable.push_back(core);
  }
  return usable;
}

// Each I/O thread keeps to a core of its own, so that the shares of a wide fan-out handed to the
// other I/O threads run beside the share of the thread that hands them over. Left free, a woken
// thread is often placed on its waker's core (virtual machines' schedulers pack work onto few
// cores), where it waits until the waker's own share is written: the shares then go out one after
// the other and the last receiver waits for all of them. Only when the process may use more cores
// than there are I/O threads; on fewer the scheduler is better left to share them out. The first
// usable cores are taken. Starting at a core picked by the process id, to spread several of our
// programs over a machine, was tried and measured worse on a virtual machine's four-core set (p99
// at 200 receivers 5.4-13.3 ms in five of six runs starting at its second or third core, against
// 3.1-4.8 ms in all six starting at its first or fourth).
void keep_to_own_core(int index) {
  static const std::vector<int> cores = usable_cores();
  if (cores.size() <= std::size_t(WEBSOCKET_IO_THREADS)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cores[std::size_t(index)], &one);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) {
    spdlog::debug("WebSocket I/O thread {} stays free to move between cores", index);
  }
}
}  // namespace

net::io_context& shared_websocket_context() {
  static net::io_context* context = [] {
    auto* shared = new net::io_context();
    static auto guard = net::make_work_guard(*shared);
    for (int i = 0; i < WEBSOCKET_IO_THREADS; ++i) {
      std::thread([shared, i] {
        on_websocket_io_thread = true;
        util::name_this_thread("ws-io-" + std::to_string(i));
        keep_to_own_core(i);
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

using Peers = std::shared_ptr<std::vector<std::shared_ptr<DeferredPeer>>>;

// How far apart wide fan-outs (FLUSH_SHARE frames or more) close, over every thread that sends.
// The mean gap is taken over the last PACE_SPAN fan-outs as they close, not as a moving average
// of each gap: after a stall of the machine a few states queued meanwhile are handled back to back,
// and a moving average would read those few as a flood and hold every later state for the
// gathering window, while a live service was sending a few a second all along.
constexpr std::size_t PACE_SPAN = 16;
struct FanoutGaps {
  // The mean gap in microseconds over the last PACE_SPAN fan-outs, counting this one (far apart
  // until there are that many).
  double record() {
    const auto now = std::chrono::steady_clock::now();
    const auto oldest = closed_[next_];
    closed_[next_] = now;
    next_ = (next_ + 1) % PACE_SPAN;
    if (seen_ < PACE_SPAN) {
      ++seen_;
      return 1e6;
    }
    return double(std::chrono::duration_cast<std::chrono::microseconds>(now - oldest).count()) / PACE_SPAN;
  }

 private:
  std::chrono::steady_clock::time_point closed_[PACE_SPAN]{};
  std::size_t next_ = 0;
  std::size_t seen_ = 0;
};
struct FanoutPace {
  std::mutex mutex;  // guards gaps; mean_us is written under it and read without it
  FanoutGaps gaps;
  std::atomic<double> mean_us{1e6};
};
FanoutPace& fanout_pace() {
  static FanoutPace pace;
  return pace;
}

void flush_all(const std::shared_ptr<DeferredPeer>* begin, const std::shared_ptr<DeferredPeer>* end) {
  for (auto* peer = begin; peer != end; ++peer) (*peer)->flush_now();
}

// Writes every peer's frames, this thread taking the first share and the I/O threads the others,
// one hand-over each.
void spread(const Peers& peers) {
  const std::size_t count = peers->size();
  const std::size_t threads = WEBSOCKET_IO_THREADS + (on_websocket_io_thread ? 0 : 1);
  const std::size_t parts = std::min<std::size_t>(threads, (count + FLUSH_SHARE - 1) / FLUSH_SHARE);
  const std::size_t share = (count + parts - 1) / parts;
  for (std::size_t start = share; start < count; start += share) {
    const std::size_t stop = std::min(count, start + share);
    net::post(shared_websocket_context(), [peers, start, stop] { flush_all(peers->data() + start, peers->data() + stop); });
  }
  flush_all(peers->data(), peers->data() + std::min(share, count));
}
}  // namespace

DeferredFlush::DeferredFlush() {
  if (open_flush) return;
  open_flush = this;
  outer_ = true;
  // Asked for every message handled: a load, not the pace's lock.
  gather_ = fanout_pace().mean_us.load(std::memory_order_relaxed) < WEBSOCKET_GATHER_BELOW_GAP_US;
}

DeferredFlush::~DeferredFlush() {
  if (!outer_) return;
  open_flush = nullptr;
  bool gather = false;
  if (sends_ >= FLUSH_SHARE) {
    auto& pace = fanout_pace();
    std::lock_guard lock(pace.mutex);
    const double mean_us = pace.gaps.record();
    pace.mean_us.store(mean_us, std::memory_order_relaxed);
    gather = mean_us < WEBSOCKET_GATHER_BELOW_GAP_US;
  }
  if (peers_.empty()) return;
  auto peers = std::make_shared<std::vector<std::shared_ptr<DeferredPeer>>>(std::move(peers_));
  if (!gather) {
    spread(peers);
    return;
  }
  // Wide fan-outs close together: the peers' frames wait a moment, and what the next states bring
  // them joins their queues meanwhile, so each peer gets several frames per system call (and per
  // wake-up of its reader) instead of one.
  auto timer = std::make_shared<net::steady_timer>(shared_websocket_context(), WEBSOCKET_GATHER_WINDOW);
  timer->async_wait([timer, peers](const boost::system::error_code&) { spread(peers); });
}

bool DeferredFlush::open() { return open_flush != nullptr; }

void DeferredFlush::add(std::shared_ptr<DeferredPeer> peer) { open_flush->peers_.push_back(std::move(peer)); }

void DeferredFlush::note_send() { ++open_flush->sends_; }

bool DeferredFlush::gathering() { return open_flush->gather_; }

}  // namespace vesperon::http::detail
