#pragma once
// A WebSocket connection handed to a route after the upgrade handshake. Reads are blocking and meant
// for one thread (the connection's); sends are thread-safe, never wait for the network and may come
// from any thread while a read is waiting. Compression (permessage-deflate) is off.
#include <functional>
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
  // The same for a payload that many connections send at once (a broadcast): each keeps a reference
  // instead of a copy. The default copies it.
  virtual bool send_shared(std::shared_ptr<const std::string> data, bool binary) { return send(*data, binary); }
  bool write_text(std::string_view text) { return send(std::string(text), false); }
  bool write_binary(std::string_view bytes) { return send(std::string(bytes), true); }
  // Sends a close frame (normal closure) once the frames already queued are written, and makes
  // pending and later reads return nothing. Safe to call more than once and from any thread.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Lets the stream hand messages to `on_message` on the connection's I/O thread the moment they
  // are read, while messages arrive far apart: that saves the hand-over to the route's thread, a
  // thread wake-up that a loaded machine can delay by milliseconds. Under heavy traffic messages
  // go to read() as before, so the route's thread shares the work. One consumer at a time, in
  // order. `on_message` must not block: it runs where this connection's frames (and, for plain
  // websockets, other connections' frames) are written. False when the stream cannot.
  virtual bool deliver_on_io_thread(std::function<void(Message)> on_message) {
    (void)on_message;
    return false;
  }
};

}  // namespace vesperon::http
