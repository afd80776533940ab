/*
 * Turns the relay's live-state callbacks into one long server-sent event response. A watcher
 * filters the states by account and pushes them into a Queue it shares with the stream body, which
 * takes them out in batches and writes them. Between batches the same loop rechecks the key and
 * sends heartbeats. The watcher is registered before the first picture is written, so a change
 * during that write is queued and follows it.
 */
#include "controllers/api_v1_events.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace vesperon::controllers {
namespace {

using socketio::Json;
using StatePtr = std::shared_ptr<const Json>;

constexpr auto HEARTBEAT = std::chrono::seconds(10);
// The longest wait for a state, and so how soon an idle stream notices a departed client or a due
// key check.
constexpr auto CLIENT_CHECK = std::chrono::milliseconds(500);

// Owned jointly by the watcher and the stream body, so a callback never meets a destroyed queue.
struct Queue {
  std::mutex mutex;  // guards states
  std::condition_variable changed;
  std::deque<StatePtr> states;

  void push(StatePtr state) {
    {
      std::lock_guard lock(mutex);
      states.push_back(std::move(state));
      while (states.size() > MAX_QUEUED_STATES) states.pop_front();
    }
    // Notified after the lock is released, so the woken stream does not run straight into a held
    // mutex.
    changed.notify_one();
  }
};

// One event ends with an empty line. A state with updatedAt 5 gives "event: live_state", "id: 5"
// and the data line; without a numeric updatedAt the id line is left out.
std::string event_text(const Json& state) {
  std::string text = "event: live_state\n";
  if (auto it = state.find("updatedAt"); it != state.end() && it->is_number()) text += "id: " + it->dump() + "\n";
  text += "data: " + socketio::dump_json(state) + "\n\n";
  return text;
}

}  // namespace

http::Response live_state_events(app::Relay* relay, std::int64_t user_id, util::Json current,
                                 std::function<bool()> still_authorised) {
  // An empty function counts as permission, so such a stream is never ended by the recheck.
  auto authorised = [still_authorised]() {
    try {
      return !still_authorised || still_authorised();
    } catch (const std::exception&) {
      return false;
    }
  };
  // Captures by value, because the body may run after this function has returned.
  auto response = http::Response::stream("text/event-stream; charset=utf-8", [relay, user_id, current, authorised](http::StreamSink& sink) {
    auto queue = std::make_shared<Queue>();
    std::uint64_t watcher = 0;
    if (relay) {
      watcher = relay->watch_live_state([queue, user_id](std::int64_t user, const StatePtr& state) {
        if (user == user_id) queue->push(state);
      });
    }
    // Removes the watcher on every way out, including the early returns after a failed write. Id 0
    // means none was registered.
    struct Unwatch {
      app::Relay* relay;
      std::uint64_t id;
      ~Unwatch() {
        if (relay && id) relay->unwatch_live_state(id);
      }
    } unwatch{relay, watcher};

    // The client's reconnection delay, then the picture as it is now.
    if (!sink.write("retry: 1000\n\n")) return;
    if (!sink.write(event_text(current.is_object() ? current : Json::object()))) return;
    auto last_write = std::chrono::steady_clock::now();
    auto last_check = last_write;
    while (sink.client_connected()) {
      // Checked before the queue is emptied, so states that are waiting when the key is found
      // replaced are not sent.
      if (std::chrono::steady_clock::now() - last_check >= KEY_RECHECK) {
        if (!authorised()) return;
        last_check = std::chrono::steady_clock::now();
      }
      std::deque<StatePtr> ready;
      {
        std::unique_lock lock(queue->mutex);
        queue->changed.wait_for(lock, CLIENT_CHECK, [&] { return !queue->states.empty(); });
        // Takes the whole batch under the lock and writes it after unlocking, so a slow client
        // does not hold up the thread that pushes states.
        ready.swap(queue->states);
      }
      for (const auto& state : ready) {
        if (!sink.write(event_text(*state))) return;
        last_write = std::chrono::steady_clock::now();
      }
      // Each event restarts the timer, so pings go out only after 10 quiet seconds. A line that
      // starts with a colon is a comment to event-stream clients.
      if (std::chrono::steady_clock::now() - last_write >= HEARTBEAT) {
        if (!sink.write(": ping\n\n")) return;
        last_write = std::chrono::steady_clock::now();
      }
    }
  });
  response.headers.set("Cache-Control", "no-cache");
  // Asks an nginx proxy in front not to buffer the response, which would hold events back.
  response.headers.set("X-Accel-Buffering", "no");
  return response;
}

}  // namespace vesperon::controllers
