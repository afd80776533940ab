#pragma once
// The layer between a server websocket and its socket that owns every write after the handshake.
//
// A relay hands each receiver many small frames; written one at a time, each costs a system call,
// a TCP segment and a wake-up of the receiver, which at a few thousand states a second to ten
// receivers is most of the server's work. The session therefore frames its messages itself and
// writes everything queued for a peer in one go. Beast still reads, and still answers pings and
// close frames on its own; those replies come down through this layer too, so they are written
// whole, between the session's batches, never inside one.
//
// All members are used on the socket's executor only, except wait_idle() and write_now().
//
// write_now() lets a sender on another thread put a frame on a plain TCP socket itself while
// nothing else is queued or being written for it: a relay state to two hundred receivers then costs
// two hundred non-blocking sends on the sender's thread instead of two hundred hand-overs to the
// I/O threads, each a wake-up. What the kernel does not take at once waits, first in line, for the
// executor.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesperon::http {

// The header of an unmasked (server-to-client) frame carrying a whole message.
inline void append_websocket_frame_header(std::string& out, std::size_t size, bool binary) {
  out += static_cast<char>(binary ? 0x82 : 0x81);  // FIN and the opcode
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff);
    }
  }
}

// The same header into `out` (at least 10 bytes); returns its length.
inline std::size_t websocket_frame_header(unsigned char* out, std::size_t size, bool binary) {
  out[0] = binary ? 0x82 : 0x81;
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size & 0xff);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>((static_cast<std::uint64_t>(size) >> (56 - 8 * i)) & 0xff);
  return 10;
}

// One buffer of a write: bytes of its own, or a payload shared with other connections' queues.
struct WritePart {
  std::string own;
  std::shared_ptr<const std::string> shared;
  std::string_view view() const { return shared ? std::string_view(*shared) : std::string_view(own); }
};

// Whole frames in wire order. Small payloads are copied together so that a batch is one buffer;
// a large one stays a part of its own rather than being copied again.
class WebSocketBatch {
 public:
  static constexpr std::size_t COPY_LIMIT = 16 * 1024;

  void add(std::shared_ptr<const std::string> payload, bool binary) {
    bytes_ += payload->size();
    if (parts_.empty()) parts_.emplace_back();
    append_websocket_frame_header(parts_.back().own, payload->size(), binary);
    if (payload->size() <= COPY_LIMIT) {
      parts_.back().own += *payload;
    } else {
      parts_.push_back(WritePart{{}, std::move(payload)});
      parts_.emplace_back();
    }
  }
  bool empty() const { return parts_.empty(); }
  std::size_t payload_bytes() const { return bytes_; }

 private:
  template <class Next>
  friend class WebSocketWriter;
  std::vector<WritePart> parts_;
  std::size_t bytes_ = 0;
};

template <class Next>
class WebSocketWriter {
 public:
  using next_layer_type = std::remove_reference_t<Next>;
  using executor_type = typename next_layer_type::executor_type;
  using Done = std::function<void(boost::beast::error_code)>;

  template <class... Args>
  explicit WebSocketWriter(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // The handshake runs synchronously before any asynchronous write exists.
  template <class... Args>
  std::size_t read_some(Args&&... args) {
    return next_.read_some(std::forward<Args>(args)...);
  }
  template <class... Args>
  std::size_t write_some(Args&&... args) {
    return next_.write_some(std::forward<Args>(args)...);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's own writes (pongs, close frames): taken whole into the queue, so they count as written
  // at once; a failure shows on the next write, as the kernel's buffer would show it.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    namespace net = boost::asio;
    return net::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& sequence) {
          boost::beast::error_code ec = failed_;
          std::size_t size = net::buffer_size(sequence);
          // A peer that sends pings but reads none of the pongs would grow this queue without
          // end; past the bound the connection fails instead.
          if (!ec && own_queued_ + size > OWN_FRAMES_LIMIT) {
            ec = failed_ = net::error::no_buffer_space;
            shut_direct();
            // The write in flight waits on the peer's full window and would hold the session's
            // end until some deadline, and the peer's own sends on ours: the connection is
            // dropped now, as a peer that stops reading the session's frames is.
            boost::beast::error_code ignored;
            boost::beast::get_lowest_layer(next_).shutdown(net::socket_base::shutdown_both, ignored);
          }
          if (!ec && size > 0) {
            Chunk chunk;
            chunk.own = size;
            own_queued_ += size;
            chunk.parts.push_back(WritePart{std::string(size, '\0'), nullptr});
            net::buffer_copy(net::buffer(chunk.parts.back().own), sequence);
            // A close frame ends what may be sent: nothing of the session's may follow it.
            if ((static_cast<unsigned char>(chunk.parts.back().own[0]) & 0x0f) == 0x8) {
              closed_ = true;
              shut_direct();
            }
            enqueue(std::move(chunk));
          }
          net::post(get_executor(), boost::beast::bind_front_handler(std::move(handler), ec, ec ? 0 : size));
        },
        token, buffers);
  }

  // The session's frames. `done` runs once they are written (or could not be): until then the
  // session keeps further messages in its own queue, which is what its back-pressure counts.
  void async_write_batch(WebSocketBatch batch, Done done) {
    if (failed_ || closed_ || batch.empty()) {
      boost::beast::error_code ec = failed_;
      if (!ec && closed_) ec = make_closed();
      boost::asio::post(get_executor(), [done = std::move(done), ec] { done(ec); });
      return;
    }
    Chunk chunk;
    chunk.parts = std::move(batch.parts_);
    if (chunk.parts.back().view().empty()) chunk.parts.pop_back();
    chunk.done = std::move(done);
    enqueue(std::move(chunk));
  }

  enum class DirectWrite {
    written,   // the whole frame went to the kernel
    started,   // part of it did; the rest waits in line, `done` runs after it: post resume()
    declined,  // nothing was sent (something is queued or in flight, or the layer failed)
  };

  struct OutFrame {
    std::string_view payload;
    bool binary = false;
  };
  // Frames write_now() takes at once at most.
  static constexpr std::size_t DIRECT_FRAMES = 64;

  // From any thread, for a plain socket `fd`: sends whole frames (at most DIRECT_FRAMES) in one
  // system call without waiting, when nothing of this layer is queued or being written. The
  // caller keeps its own frames in order (it calls this only while it has nothing else in line).
  DirectWrite write_now(int fd, std::span<const OutFrame> frames, Done done) {
    if (frames.empty() || frames.size() > DIRECT_FRAMES) return DirectWrite::declined;
    unsigned char headers[DIRECT_FRAMES][10];
    iovec parts[2 * DIRECT_FRAMES];
    std::size_t total = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t header_size = websocket_frame_header(headers[i], frames[i].payload.size(), frames[i].binary);
      parts[2 * i] = {headers[i], header_size};
      parts[2 * i + 1] = {const_cast<char*>(frames[i].payload.data()), frames[i].payload.size()};
      total += header_size + frames[i].payload.size();
    }
    std::lock_guard lock(idle_mutex_);
    if (busy_ || shut_) return DirectWrite::declined;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2 * frames.size();
    ssize_t sent;
    do {
      sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return DirectWrite::declined;  // the executor reports it
    std::size_t skip = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (skip == total) return DirectWrite::written;
    // The rest goes before anything else this layer writes: write_front takes it first.
    Chunk rest;
    rest.parts.emplace_back();
    std::string& bytes = rest.parts.back().own;
    bytes.reserve(total - skip);
    for (std::size_t i = 0; i < 2 * frames.size(); ++i) {
      const std::size_t length = parts[i].iov_len;
      if (skip >= length) {
        skip -= length;
        continue;
      }
      bytes.append(static_cast<const char*>(parts[i].iov_base) + skip, length - skip);
      skip = 0;
    }
    rest.done = std::move(done);
    carry_ = std::move(rest);
    busy_ = true;
    return DirectWrite::started;
  }

  // On the executor, after write_now() started a frame: writes what it left.
  void resume() {
    if (writing_) return;  // write_front already took it
    bool waiting = false;
    {
      std::lock_guard lock(idle_mutex_);
      waiting = carry_.has_value();
    }
    if (waiting) write_front();
  }

  // Runs `then` once nothing is queued or being written (at once when that is so now).
  void when_flushed(std::function<void()> then) {
    if (!writing_ && !carrying()) {
      then();
      return;
    }
    flushed_.push_back(std::move(then));
  }

  // From any thread: blocks until no write of this layer is in flight, so that the stream may be
  // destroyed. A stuck write ends when the caller's deadline shuts the socket.
  void wait_idle() {
    std::unique_lock lock(idle_mutex_);
    idle_changed_.wait(lock, [this] { return !busy_; });
  }

 private:
  // Beast's own frames (pongs, close) waiting to be written, at most.
  static constexpr std::size_t OWN_FRAMES_LIMIT = 256 * 1024;

  struct Chunk {
    std::vector<WritePart> parts;
    Done done;
    std::size_t own = 0;  // bytes of Beast's own frames
  };

  static boost::beast::error_code make_closed() { return boost::beast::websocket::error::closed; }

  bool carrying() {
    std::lock_guard lock(idle_mutex_);
    return carry_.has_value();
  }

  // Once a close frame is queued or a write failed, write_now() sends nothing more.
  void shut_direct() {
    std::lock_guard lock(idle_mutex_);
    shut_ = true;
  }

  void enqueue(Chunk chunk) {
    queue_.push_back(std::move(chunk));
    if (!writing_) write_front();
  }

  void set_busy(bool busy) {
    std::lock_guard lock(idle_mutex_);
    busy_ = busy;
    if (!busy) idle_changed_.notify_all();
  }

  void write_front() {
    if (!writing_) {
      std::lock_guard lock(idle_mutex_);
      busy_ = true;
      // What a direct write left goes first: part of its frame is on the wire already.
      if (carry_) {
        queue_.push_front(std::move(*carry_));
        carry_.reset();
      }
    }
    writing_ = true;
    buffers_.clear();
    for (const auto& part : queue_.front().parts) buffers_.emplace_back(part.view().data(), part.view().size());
    boost::asio::async_write(next_, buffers_, Written{this});
  }

  // Every write starts on an I/O thread that runs this stream's context, from a handler of this
  // stream: its completion is a continuation. Said so, Asio queues the completion on the same
  // thread instead of waking another one, a wake-up per frame that cost more than the write.
  struct Written {
    WebSocketWriter* self;
    void operator()(boost::beast::error_code ec, std::size_t) const { self->written(ec); }
    friend bool asio_handler_is_continuation(Written*) { return true; }
  };

  void written(boost::beast::error_code ec) {
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    own_queued_ -= chunk.own;
    if (ec && !failed_) {
      failed_ = ec;
      shut_direct();
    }
    if (chunk.done) chunk.done(ec);
    if (failed_) {
      // Nothing more can reach the peer: every waiting batch learns so now.
      while (!queue_.empty()) {
        Chunk left = std::move(queue_.front());
        queue_.pop_front();
        own_queued_ -= left.own;
        if (left.done) left.done(failed_);
      }
    }
    if (!queue_.empty()) {
      write_front();
      return;
    }
    writing_ = false;
    auto flushed = std::move(flushed_);
    flushed_.clear();
    for (auto& then : flushed) then();
    // Last: once idle the stream may be destroyed by the thread waiting in wait_idle().
    if (!writing_) set_busy(false);
  }

  Next next_;
  std::deque<Chunk> queue_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<std::function<void()>> flushed_;
  boost::beast::error_code failed_;
  std::size_t own_queued_ = 0;  // bytes of Beast's own frames in queue_
  bool closed_ = false;
  bool writing_ = false;

  std::mutex idle_mutex_;  // guards busy_, shut_, carry_
  std::condition_variable idle_changed_;
  bool busy_ = false;   // something is queued or being written (or waits in carry_)
  bool shut_ = false;   // write_now() declines: a close frame is queued or a write failed
  std::optional<Chunk> carry_;  // the rest of a frame write_now() started, for write_front
};

// The closing handshake's last step waits for what is queued (the close frame among it) to leave,
// then shuts the layer below as Beast would have.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WebSocketWriter<Next>& stream, Handler&& handler) {
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.when_flushed([role, &stream, held] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*held));
  });
}

template <class Next>
void teardown(boost::beast::role_type role, WebSocketWriter<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace vesperon::http
