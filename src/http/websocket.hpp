#pragma once
// A WebSocket connection handed to a route after the upgrade handshake. Reads are blocking and meant
// for one thread (the connection's); writes are thread-safe and may come from any thread while a read
// is waiting. Compression (permessage-deflate) is off.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesperon::http {

class WebSocketStream {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~WebSocketStream() = default;
  // Blocks until a whole message arrives; nothing once the connection is closed or broken.
  virtual std::optional<Message> read() = 0;
  // Blocks until the frame is written; false when the connection is closed or broken.
  virtual bool write_text(std::string_view text) = 0;
  virtual bool write_binary(std::string_view bytes) = 0;
  // Sends a close frame (normal closure) and makes pending and later reads return nothing. Safe to call
  // more than once and from any thread.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
};

}  // namespace vesperon::http
