#pragma once
// The websocket hand-off: a route's handler runs on the connection thread while the socket's
// asynchronous operations all run on a strand of the shared I/O context. Internal to the server.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/websocket.hpp"
#include "http/websocket_writer.hpp"

namespace vesperon::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A peer that leaves this many bytes of frames unread has stopped reading (a projector whose
// network went away, a frozen tab): its connection is dropped, so neither its sender waits nor its
// queue grows without bound. A reconnecting client is brought up to date by the layer above.
constexpr std::size_t WEBSOCKET_SEND_QUEUE_LIMIT = 32 * 1024 * 1024;
// Messages read ahead of the route's handler; past this, reading pauses and a fast sender meets
// TCP back-pressure instead of growing our memory.
constexpr std::size_t WEBSOCKET_READ_AHEAD = 64;
// Messages that arrive on average at least this far apart (under a thousand a second) are handled
// on the I/O thread as they are read; closer together, the route's own thread takes them, so that
// reading, handling and writing to the receivers run on separate cores.
constexpr double WEBSOCKET_INLINE_MIN_GAP_US = 1000;
// Payload bytes written to a peer in one go at most; a larger backlog goes out in several writes.
constexpr std::size_t WEBSOCKET_WRITE_BATCH = 256 * 1024;
// Frames for one peer that follow each other on average closer than this (over 4,000 a second;
// a live service sends a few a second) are gathered for a short while and written together: each
// write wakes the peer and takes the kernel a segment's work, whatever its size, so under such a
// flood batching is what keeps the I/O threads, and everybody's latency, from drowning.
constexpr double WEBSOCKET_COALESCE_BELOW_GAP_US = 250;
constexpr auto WEBSOCKET_COALESCE_WINDOW = std::chrono::microseconds(1000);
// Frames for one peer at least this far apart on average (under a thousand a second) are written
// by the sending thread itself when nothing else is in line for the peer: no hand-over to an I/O
// thread, no wake-up. Closer together, the I/O threads' write passes batch them instead.
constexpr double WEBSOCKET_DIRECT_MIN_GAP_US = 1000;
// Fan-outs to many peers at once (a state to a room of receivers) that close on average less
// than this apart (over 250 a second) are written after a short gathering window, each peer's
// frames of that window in one system call. On loopback most of a write's cost is waking the
// reader, whatever the write's size, so a frame apiece to a few hundred peers is what the kernel
// cannot keep up with at that pace; a window of a few frames divides it by as many. A live
// service sends a few states a second and never waits.
constexpr double WEBSOCKET_GATHER_BELOW_GAP_US = 4000;
constexpr auto WEBSOCKET_GATHER_WINDOW = std::chrono::microseconds(8000);

// How far apart events come, as a slowly moving average in microseconds, so that one close pair
// does not flip a choice made on it.
class GapAverage {
 public:
  double record() {
    auto now = std::chrono::steady_clock::now();
    auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
    last_ = now;
    mean_us_ += (static_cast<double>(gap) - mean_us_) / 8;
    return mean_us_;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  double mean_us_ = 1e6;
};

// Websockets run their asynchronous operations on a few I/O threads shared by all of them, each
// connection on its own strand: a broadcast to ten receivers then wakes one or two threads instead
// of ten. The context lives for the whole process (its threads run until exit). Where the process
// may use more cores than there are I/O threads, each thread keeps to a core of its own.
constexpr int WEBSOCKET_IO_THREADS = 3;
net::io_context& shared_websocket_context();

// A plain websocket with frames queued by a DeferredFlush, to be written by flush_now().
class DeferredPeer {
 public:
  virtual ~DeferredPeer() = default;
  // Any thread: writes what is queued (straight to the socket when it can), once per deferral.
  virtual void flush_now() = 0;
};

// While one is open on a thread, frames that thread sends to idle plain websockets are queued
// instead of written one peer at a time; closing it writes them, each peer's in one system call,
// spread over this thread and the websocket I/O threads when there are many peers: a state to two
// hundred receivers is then a handful of hand-overs instead of two hundred, and its system calls
// run on several cores at once. Opened around the handling of one incoming message. Nested ones
// leave the work to the outermost. Open and close it on the same thread.
class DeferredFlush {
 public:
  DeferredFlush();
  ~DeferredFlush();
  DeferredFlush(const DeferredFlush&) = delete;
  DeferredFlush& operator=(const DeferredFlush&) = delete;

  // True when a DeferredFlush is open on this thread.
  static bool open();
  // Adds a peer to this thread's open DeferredFlush (call only while open() is true).
  static void add(std::shared_ptr<DeferredPeer> peer);
  // Counts a frame sent while open(), whether its peer was added or already waits: how wide the
  // fan-out is, for the pace of wide fan-outs.
  static void note_send();
  // True when wide fan-outs came close together as this one opened (call only while open()):
  // frames of a deferred peer then wait for the gathering window, so a peer whose frames come too
  // close for writing one at a time is deferred as well.
  static bool gathering();

 private:
  bool outer_ = false;
  bool gather_ = false;
  std::size_t sends_ = 0;
  std::vector<std::shared_ptr<DeferredPeer>> peers_;
};

// The WebSocket hand-off: the route's handler runs on the connection thread while the socket's
// asynchronous operations all run on its executor (a strand of the shared context, or the
// connection's own context on an I/O thread of its own for TLS), so the frames written for other
// threads never interleave with the frames (pongs, close replies) that reading produces.
//
// Sending a frame while nothing is in line for the peer writes it to a plain socket at once from
// the sending thread (non-blocking; what the kernel does not take waits for the I/O thread).
// Otherwise it only appends to the outgoing queue under a short lock; the I/O thread is woken only
// when it is not already draining, and then writes everything queued in one pass. Reading runs
// ahead on the I/O thread into a small inbound queue, and the handler's thread is woken only
// while it waits. Under load this costs a wake-up per batch instead of several per frame.
//
// Lifetime: the session is shared. Every handler it hands to the executor holds it (and so the
// stream and socket it owns), so no handler can outlive it, whatever a route handler throws.
// stop() waits until none is left; the destructor shuts the socket down, so a session dropped
// without stop() still ends its connection.
template <class WsStream>
class WebSocketSession final : public WebSocketStream,
                               public DeferredPeer,
                               public std::enable_shared_from_this<WebSocketSession<WsStream>> {
  // Plain TCP websockets take frames straight from the sending thread (see WebSocketWriter::
  // write_now); a TLS stream is only ever written on its executor.
  using Writer = std::remove_reference_t<decltype(std::declval<WsStream&>().next_layer())>;
  using OutFrame = typename Writer::OutFrame;
  using Direct = typename Writer::DirectWrite;
  static constexpr bool DIRECT_WRITES =
      std::is_same_v<std::remove_cvref_t<typename Writer::next_layer_type>, net::ip::tcp::socket>;

 public:
  // `owner` keeps alive what the stream refers to (the TLS stream below it); `fd` is the
  // connection's socket, shut down to drop a peer that stopped reading.
  template <class... Args>
  WebSocketSession(int fd, std::shared_ptr<void> owner, Args&&... stream_args)
      : owner_(std::move(owner)), ws_(std::forward<Args>(stream_args)...), fd_(fd) {}

  ~WebSocketSession() override {
    if (!stopped_) ::shutdown(fd_, SHUT_RDWR);
  }

  WsStream& stream() { return ws_; }

  void start() {
    post([this] { read_next(); });
  }

  // Ends the connection: a close frame after what is queued if none was sent, then waits until no
  // operation of this session is left (bounded by the caller's deadline on the socket).
  void stop() {
    // The route thread's own frames of its last message go out (or at least into line) first.
    route_flush_.reset();
    close();
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return pending_ops_ == 0; });
    }
    ws_.next_layer().wait_idle();
    stopped_ = true;
  }

  std::optional<Message> read() override {
    // Back for more: what the handler sent for the last message is written now.
    route_flush_.reset();
    std::unique_lock lock(mutex_);
    // Back for more: the message this thread took last has been handled.
    if (consumer_ == Consumer::route_thread && inbound_.empty()) consumer_ = Consumer::none;
    reader_waiting_ = true;
    changed_.wait(lock, [this] {
      return closed_ || (consumer_ != Consumer::io_thread && (!inbound_.empty() || read_ended_));
    });
    reader_waiting_ = false;
    if (closed_ || inbound_.empty()) return std::nullopt;
    consumer_ = Consumer::route_thread;
    Message message = std::move(inbound_.front());
    inbound_.pop_front();
    bool resume = read_paused_ && inbound_.size() <= WEBSOCKET_READ_AHEAD / 2;
    if (resume) read_paused_ = false;
    lock.unlock();
    if (resume) post([this] { read_next(); });
    route_flush_.emplace();
    return message;
  }

  bool send(std::string data, bool binary) override {
    return send_shared(std::make_shared<const std::string>(std::move(data)), binary);
  }

  bool send_shared(std::shared_ptr<const std::string> data, bool binary) override {
    std::unique_lock lock(mutex_);
    if (closed_ || read_ended_) return false;
    if (queued_bytes_ + data->size() > WEBSOCKET_SEND_QUEUE_LIMIT) {
      closed_ = true;
      dropped_ = true;
      outgoing_.clear();
      queued_bytes_ = 0;
      changed_.notify_all();
      lock.unlock();
      spdlog::warn("WebSocket peer stopped reading; dropping its connection");
      // Fails the stuck write and the pending read, so the I/O thread and the handler both end.
      ::shutdown(fd_, SHUT_RDWR);
      return false;
    }
    const double mean_gap_us = send_gaps_.record();
    const bool gather = mean_gap_us < WEBSOCKET_COALESCE_BELOW_GAP_US;
    if constexpr (DIRECT_WRITES) {
      // Nothing of ours in line and frames far apart: straight to the socket from this thread.
      // Closer together, the I/O threads' write passes take several frames per system call.
      const bool deferring = DeferredFlush::open();
      if (deferring) DeferredFlush::note_send();
      const bool now = !write_scheduled_ && (mean_gap_us >= WEBSOCKET_DIRECT_MIN_GAP_US ||
                                             (deferring && DeferredFlush::gathering()));
      if (now && deferring) {
        // Written with the other peers' frames when the sending thread's DeferredFlush closes.
        queued_bytes_ += data->size();
        outgoing_.push_back(Frame{std::move(data), binary});
        write_scheduled_ = true;
        ++pending_ops_;  // the flush, counted so stop() waits for it
        lock.unlock();
        DeferredFlush::add(this->shared_from_this());
        return true;
      }
      if (now) {
        const OutFrame frame{*data, binary};
        auto direct = ws_.next_layer().write_now(fd_, std::span(&frame, 1), tracked([this](beast::error_code ec) {
          batch_written(ec);
        }));
        if (direct == Direct::written) return true;
        if (direct == Direct::started) {
          write_scheduled_ = true;
          pending_ops_ += 2;  // the rest's completion (tracked above) and the resume below
          lock.unlock();
          net::post(ws_.get_executor(), tracked([this] { ws_.next_layer().resume(); }));
          return true;
        }
      }
    }
    queued_bytes_ += data->size();
    outgoing_.push_back(Frame{std::move(data), binary});
    if (write_scheduled_) return true;
    write_scheduled_ = true;
    ++pending_ops_;
    lock.unlock();
    // Called on an I/O thread (a message handled where it was read), this writes at once when the
    // connection's executor is free; from any other thread it queues the write for the I/O threads.
    net::dispatch(ws_.get_executor(), tracked([this, gather] {
      if (!gather) {
        write_next();
        return;
      }
      coalesce_timer_.expires_after(WEBSOCKET_COALESCE_WINDOW);
      begin_op();
      coalesce_timer_.async_wait(tracked([this](beast::error_code) { write_next(); }));
    }));
    return true;
  }

  void flush_now() override {
    std::unique_lock lock(mutex_);
    if constexpr (DIRECT_WRITES) {
      if (!dropped_ && !close_requested_ && !outgoing_.empty() && outgoing_.size() <= Writer::DIRECT_FRAMES) {
        OutFrame frames[Writer::DIRECT_FRAMES];
        std::size_t count = 0;
        for (const auto& frame : outgoing_) frames[count++] = OutFrame{*frame.data, frame.binary};
        auto direct = ws_.next_layer().write_now(fd_, std::span(frames, count), tracked([this](beast::error_code ec) {
          batch_written(ec);
        }));
        if (direct != Direct::declined) {
          outgoing_.clear();
          queued_bytes_ = 0;
          if (direct == Direct::written) {
            write_scheduled_ = false;
            finish_op_locked();
            return;
          }
          // Started: the rest's completion (counted by the deferral) and the resume carry on.
          ++pending_ops_;
          lock.unlock();
          net::post(ws_.get_executor(), tracked([this] { ws_.next_layer().resume(); }));
          return;
        }
      }
    }
    // Anything else (a close asked for, a busy or failed socket) takes the executor's write pass;
    // the deferral's count passes to it.
    lock.unlock();
    net::dispatch(ws_.get_executor(), tracked([this] { write_next(); }));
  }

  void close() override {
    bool close_now = false;
    {
      std::lock_guard lock(mutex_);
      if (close_requested_) return;
      close_requested_ = true;
      closed_ = true;
      // While a write pass runs, it sends the close frame itself once the queue is empty.
      close_now = !write_scheduled_;
      changed_.notify_all();
    }
    if (close_now) post([this] { send_close(); });
  }

  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return !closed_ && !read_ended_;
  }

  bool deliver_on_io_thread(std::function<void(Message)> on_message) override {
    std::lock_guard lock(mutex_);
    if (on_message_ || !on_message) return false;
    // What was read ahead already waits for read(); from the next message on the I/O thread
    // may take its turn.
    on_message_ = std::move(on_message);
    return true;
  }

 private:
  // The payload may be shared with other connections' queues (a broadcast's frame).
  struct Frame {
    std::shared_ptr<const std::string> data;
    bool binary = false;
  };

  // Every operation handed to the executor is counted until its handler has run, so stop() knows
  // when nothing refers to this session any more.
  template <class F>
  auto tracked(F f) {
    return [this, self = this->shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      f(std::forward<decltype(args)>(args)...);
      std::lock_guard lock(mutex_);
      if (--pending_ops_ == 0) idle_.notify_all();
    };
  }
  void begin_op() {
    std::lock_guard lock(mutex_);
    ++pending_ops_;
  }
  void finish_op_locked() {
    if (--pending_ops_ == 0) idle_.notify_all();
  }
  template <class F>
  void post(F f) {
    begin_op();
    net::post(ws_.get_executor(), tracked(std::move(f)));
  }

  // I/O executor only.
  void read_next() {
    begin_op();
    ws_.async_read(read_buffer_, tracked([this](beast::error_code ec, std::size_t) {
      bool more = false;
      bool deliver_here = false;
      {
        std::lock_guard lock(mutex_);
        if (ec) {
          read_ended_ = true;
        } else {
          inbound_.push_back(Message{beast::buffers_to_string(read_buffer_.data()), ws_.got_binary()});
          if (on_message_) {
            const double mean_gap_us = read_gaps_.record();
            if (consumer_ == Consumer::none && mean_gap_us >= WEBSOCKET_INLINE_MIN_GAP_US) {
              consumer_ = Consumer::io_thread;
              deliver_here = true;
            }
          }
          more = deliver_here || inbound_.size() < WEBSOCKET_READ_AHEAD;
          read_paused_ = !more;
        }
        if ((reader_waiting_ && !deliver_here) || ec) changed_.notify_all();
      }
      read_buffer_.consume(read_buffer_.size());
      if (deliver_here) deliver_inbound();
      if (more) read_next();
    }));
  }

  // I/O executor only, while `consumer_` is the I/O thread: hands what was read to the inline
  // handler (nothing more once the connection is closed), then gives the turn back.
  void deliver_inbound() {
    while (true) {
      Message message;
      {
        std::lock_guard lock(mutex_);
        if (inbound_.empty() || closed_) {
          consumer_ = Consumer::none;
          if (reader_waiting_) changed_.notify_all();
          return;
        }
        message = std::move(inbound_.front());
        inbound_.pop_front();
      }
      try {
        DeferredFlush flush;
        on_message_(std::move(message));
      } catch (const std::exception& e) {
        spdlog::error("WebSocket message handler failed: {}", e.what());
        close();
      } catch (...) {
        spdlog::error("WebSocket message handler failed with a non-standard exception");
        close();
      }
    }
  }

  // I/O executor only: writes `sending_`, refilling it from the outgoing queue until that is empty.
  void write_next() {
    if (sending_.empty()) {
      bool close_now = false;
      {
        std::lock_guard lock(mutex_);
        if (outgoing_.empty() || dropped_) {
          outgoing_.clear();
          write_scheduled_ = false;
          close_now = close_requested_;
        } else {
          sending_.swap(outgoing_);
          queued_bytes_ = 0;
        }
      }
      if (sending_.empty()) {
        if (close_now) send_close();
        return;
      }
    }
    // Everything queued goes out in as few writes as possible (one, unless it is large), so a
    // receiver that fell behind catches up with one system call instead of one per frame.
    WebSocketBatch batch;
    while (!sending_.empty() &&
           (batch.empty() || batch.payload_bytes() + sending_.front().data->size() <= WEBSOCKET_WRITE_BATCH)) {
      batch.add(std::move(sending_.front().data), sending_.front().binary);
      sending_.pop_front();
    }
    begin_op();
    ws_.next_layer().async_write_batch(std::move(batch), tracked([this](beast::error_code ec) { batch_written(ec); }));
  }

  // I/O executor only: a batch (or the rest of a direct write) is out; on to what is queued.
  void batch_written(beast::error_code ec) {
    if (ec) {
      sending_.clear();
      std::lock_guard lock(mutex_);
      closed_ = true;
      outgoing_.clear();
      queued_bytes_ = 0;
      write_scheduled_ = false;
      changed_.notify_all();
      return;
    }
    write_next();
  }

  // I/O executor only.
  void send_close() {
    if (close_sent_ || !ws_.is_open()) return;
    close_sent_ = true;
    begin_op();
    ws_.async_close(websocket::close_code::normal, tracked([](beast::error_code) {}));
  }

  std::shared_ptr<void> owner_;  // declared first: outlives the stream that refers to it
  WsStream ws_;
  const int fd_;
  bool stopped_ = false;  // connection thread only

  // Guards every member from here to the I/O-thread-only ones.
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // inbound message, end of reading, close; waited on by read()
  bool closed_ = false;              // by close(), a failed write or a dropped peer
  bool close_requested_ = false;
  bool dropped_ = false;             // the outgoing queue overflowed
  bool read_ended_ = false;          // the peer closed or the connection failed
  bool reader_waiting_ = false;
  bool read_paused_ = false;         // inbound_ is full; read() resumes reading
  bool write_scheduled_ = false;     // a write pass runs or is posted
  std::deque<Message> inbound_;
  std::deque<Frame> outgoing_;
  std::size_t queued_bytes_ = 0;     // bytes in outgoing_
  std::size_t pending_ops_ = 0;      // operations on the executor whose handlers have not run
  std::condition_variable idle_;     // pending_ops_ reached zero; waited on by stop()
  // Who is handling inbound messages: at most one at a time, so they are handled in order.
  enum class Consumer { none, io_thread, route_thread };
  Consumer consumer_ = Consumer::none;
  // Set once, then called on the I/O executor only.
  std::function<void(Message)> on_message_;
  GapAverage read_gaps_;  // between messages read
  GapAverage send_gaps_;  // between frames queued

  // I/O executor only.
  beast::flat_buffer read_buffer_;
  std::deque<Frame> sending_;
  net::steady_timer coalesce_timer_{ws_.get_executor()};
  bool close_sent_ = false;

  // Route thread only: open from a message read() returned until the next read() (or stop()).
  std::optional<DeferredFlush> route_flush_;
};

}  // namespace vesperon::http::detail
