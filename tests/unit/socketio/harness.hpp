#pragma once
// In-process peers for the Engine.IO server: a polling client that calls handle_polling directly,
// and a websocket pipe standing in for the host's socket (the only outside thing here).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "socketio/engine.hpp"

namespace vesperon::socketio::testing {

inline PollingResponse poll(EngineServer& engine, const std::string& method, const std::string& query,
                            std::string body = {}) {
  PollingRequest request;
  request.method = method;
  request.query = query;
  request.body = std::move(body);
  return engine.handle_polling(request);
}

/// Opens a polling session and returns its sid.
inline std::string open_polling(EngineServer& engine) {
  auto answer = poll(engine, "GET", "EIO=4&transport=polling");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.front(), '0');
  return nlohmann::json::parse(answer.body.substr(1)).at("sid").get<std::string>();
}

inline std::string session_query(const std::string& sid) { return "EIO=4&transport=polling&sid=" + sid; }

/// One end of an in-memory websocket: the test plays the browser on the other end.
class Pipe : public WebSocketTransport {
 public:
  std::optional<WebSocketMessage> read() override { return take(to_server_); }
  // Like the host's socket, queues and never waits; frames written after close() are refused.
  bool write(std::string data, bool binary) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (stalled_) {
        held_back_.push_back({std::move(data), binary});
        return true;
      }
      to_client_.push_back({std::move(data), binary});
    }
    cv_.notify_all();
    return true;
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The browser's side.
  void client_send(std::string data, bool binary = false) {
    {
      std::lock_guard lock(mutex_);
      to_server_.push_back({std::move(data), binary});
    }
    cv_.notify_all();
  }
  /// The next frame the server wrote, waiting up to `timeout`; nothing on time-out or close.
  std::optional<WebSocketMessage> client_receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !to_client_.empty() || closed_; });
    if (to_client_.empty()) return std::nullopt;
    auto message = std::move(to_client_.front());
    to_client_.pop_front();
    return message;
  }
  /// A peer that stops reading: later frames pile up unread.
  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  std::size_t held_back() const {
    std::lock_guard lock(mutex_);
    return held_back_.size();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  std::optional<WebSocketMessage> take(std::deque<WebSocketMessage>& queue) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue.empty() || closed_; });
    if (closed_) return std::nullopt;
    auto message = std::move(queue.front());
    queue.pop_front();
    return message;
  }

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::deque<WebSocketMessage> to_server_;
  std::deque<WebSocketMessage> to_client_;
  std::deque<WebSocketMessage> held_back_;  // written while stalled
  bool closed_ = false;
  bool stalled_ = false;
};

}  // namespace vesperon::socketio::testing
