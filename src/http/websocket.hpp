#pragma once
// A WebSocket connection handed to a route after the upgrade handshake. Reads are blocking and meant
// for one thread (the connection's); sends are thread-safe, never wait for the network and may come
// from any thread while a read is waiting. Compression (permessage-deflate) is off.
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
  // Queues one frame for the connection's I/O thread and returns at once; frames go out in the order
  // they were queued. False when the connection is closed or broken, and when the peer has left so
  // much unread that the connection is dropped instead (the send that finds the queue full fails, and
  // so does every later one).
  virtual bool send(std::string data, bool binary) = 0;
  bool write_text(std::string_view text) { return send(std::string(text), false); }
  bool write_binary(std::string_view bytes) { return send(std::string(bytes), true); }
  // Sends a close frame (normal closure) once the frames already queued are written, and makes
  // pending and later reads return nothing. Safe to call more than once and from any thread.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
};

}  // namespace vesperon::http
