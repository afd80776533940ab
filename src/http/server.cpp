#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/multipart.hpp"
#include "http/request_head.hpp"
#include "http/websocket_writer.hpp"
#include "util/text.hpp"

namespace vesperon::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t IO_CHUNK = 64 * 1024;
constexpr std::size_t SMALL_FILE = 64 * 1024;

std::string http_date_now() {
  // One formatted date per second is plenty; the cache is per thread so no lock is needed.
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buffer;
    cached_second = now;
  }
  return cached;
}

// An unpredictable new file (mode 0600), so nobody can place a file or link under its name first.
int create_temp_file(const std::filesystem::path& dir, std::filesystem::path& path) {
  std::string pattern = (dir / ("vesperon-body-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) path = pattern;
  return fd;
}

using util::iequals;

}  // namespace

// Connection bookkeeping shared by the acceptor, the connection threads and the watchdog that closes
// connections whose deadline passed (a blocking read cannot time out on its own).
struct Server::Impl {
  const Router& router;
  ServerOptions options;
  std::optional<net::ssl::context> tls;

  net::io_context acceptor_context;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::uint16_t bound_port = 0;

  struct Slot {
    int fd = -1;
    Clock::time_point deadline = Clock::time_point::max();
  };
  mutable std::mutex mutex;  // guards slots, next_id, and the watchdog's wake-up
  std::condition_variable changed;
  std::unordered_map<std::uint64_t, Slot> slots;
  std::uint64_t next_id = 0;
  std::thread watchdog;

  Impl(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {
    if (options.temp_dir.empty()) options.temp_dir = std::filesystem::temp_directory_path();
  }

  std::uint64_t add_slot(int fd) {
    std::lock_guard lock(mutex);
    std::uint64_t id = ++next_id;
    slots[id] = Slot{fd, Clock::time_point::max()};
    return id;
  }

  void remove_slot(std::uint64_t id) {
    std::lock_guard lock(mutex);
    slots.erase(id);
    changed.notify_all();
  }

  void arm(std::uint64_t id, std::chrono::seconds timeout) {
    std::lock_guard lock(mutex);
    auto it = slots.find(id);
    if (it != slots.end()) it->second.deadline = Clock::now() + timeout;
  }

  void disarm(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = slots.find(id);
    if (it != slots.end()) it->second.deadline = Clock::time_point::max();
  }

  void watch() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      changed.wait_for(lock, std::chrono::milliseconds(250));
      auto now = Clock::now();
      for (auto& [id, slot] : slots) {
        if (slot.deadline <= now) {
          // shutdown (not close) wakes the blocked thread; the descriptor stays valid until that
          // thread closes it after removing its slot under this lock.
          ::shutdown(slot.fd, SHUT_RDWR);
          slot.deadline = Clock::time_point::max();
        }
      }
    }
  }

  void serve(tcp::socket socket, net::io_context& context);
  template <class Stream>
  void serve_stream(Stream& stream, net::io_context& context, int fd, std::uint64_t id, const std::string& client,
                    bool secure);

  // Removes a connection's slot; declared after the stream so it runs before the descriptor closes.
  struct SlotGuard {
    Impl& impl;
    std::uint64_t id;
    ~SlotGuard() { impl.remove_slot(id); }
  };
};

namespace {

// Reads the body as it arrives: in memory up to a limit, then into a temporary file; multipart bodies
// part by part.
class BodyCollector {
 public:
  BodyCollector(Request& request, const ServerOptions& options) : request_(request), options_(options) {
    auto type = request.headers.get("Content-Type").value_or("");
    if (auto boundary = multipart_boundary(type)) {
      multipart_.emplace(*boundary, options.temp_dir, options.max_form_memory);
    }
    auto semi = type.find(';');
    std::string base = type.substr(0, semi);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    form_ = iequals(base, "application/x-www-form-urlencoded");
  }

  ~BodyCollector() {
    if (fd_ >= 0) ::close(fd_);
  }

  void feed(std::string_view bytes) {
    request_.content_length += bytes.size();
    if (multipart_) {
      multipart_->feed(bytes);
      return;
    }
    if (fd_ < 0 && request_.body.size() + bytes.size() <= options_.memory_body_limit) {
      request_.body.append(bytes);
      return;
    }
    if (fd_ < 0) {
      std::filesystem::path path;
      fd_ = create_temp_file(options_.temp_dir, path);
      if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "creating a body file");
      request_.body_file.emplace(path);
      write_all(request_.body);
      request_.body.clear();
      request_.body.shrink_to_fit();
    }
    write_all(bytes);
  }

  // Throws HttpError(400/413) for a broken or too large form.
  void finish() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (multipart_) {
      multipart_->finish(request_);
      return;
    }
    if (form_) {
      if (request_.content_length > options_.max_form_memory) throw HttpError(413);
      request_.form = parse_query(request_.body_text());
    }
  }

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "writing a body file");
      }
      bytes.remove_prefix(std::size_t(n));
    }
  }

  Request& request_;
  const ServerOptions& options_;
  std::optional<MultipartReader> multipart_;
  bool form_ = false;
  int fd_ = -1;
};

bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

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

// How far apart events come, as a slowly moving average in microseconds, so that one close pair
// does not flip a choice made on it.
class GapAverage {
 public:
  double record() {
    auto now = Clock::now();
    auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
    last_ = now;
    mean_us_ += (static_cast<double>(gap) - mean_us_) / 8;
    return mean_us_;
  }

 private:
  Clock::time_point last_{};
  double mean_us_ = 1e6;
};

// Plain (non-TLS) websockets run their asynchronous operations on a few I/O threads shared by all
// of them, each connection on its own strand: a broadcast to ten receivers then wakes one or two
// threads instead of ten. The context lives for the whole process (its threads run until exit).
net::io_context& shared_websocket_context() {
  static net::io_context* context = [] {
    auto* shared = new net::io_context();
    static auto guard = net::make_work_guard(*shared);
    for (int i = 0; i < 2; ++i) {
      std::thread([shared] {
        while (true) {
          try {
            shared->run();
            return;
          } catch (const std::exception& e) {
            spdlog::error("WebSocket I/O failed: {}", e.what());
          }
        }
      }).detach();
    }
    return shared;
  }();
  return *context;
}

// The WebSocket hand-off: the route's handler runs on the connection thread while the socket's
// asynchronous operations all run on its executor (a strand of the shared context, or the
// connection's own context on an I/O thread of its own for TLS), so the frames written for other
// threads never interleave with the frames (pongs, close replies) that reading produces.
//
// Sending only appends to the outgoing queue under a short lock; the I/O thread is woken only
// when it is not already draining, and then writes everything queued in one pass. Reading runs
// ahead on the I/O thread into a small inbound queue, and the handler's thread is woken only
// while it waits. Under load this costs a wake-up per batch instead of several per frame.
template <class WsStream>
class WebSocketSession final : public WebSocketStream {
 public:
  // `own_context`: the context of the socket's executor, run on a thread of this session's own;
  // null when the executor's context runs elsewhere.
  WebSocketSession(WsStream& ws, net::io_context* own_context, int fd)
      : ws_(ws), own_context_(own_context), fd_(fd) {}

  void start() {
    if (own_context_) {
      work_.emplace(net::make_work_guard(*own_context_));
      io_thread_ = std::thread([this] {
        try {
          own_context_->run();
        } catch (const std::exception& e) {
          spdlog::error("WebSocket I/O failed: {}", e.what());
        }
      });
    }
    post([this] { read_next(); });
  }

  // Ends the connection: a close frame after what is queued if none was sent, then waits until no
  // operation of this session is left (bounded by the caller's deadline on the socket).
  void stop() {
    close();
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return pending_ops_ == 0; });
    }
    ws_.next_layer().wait_idle();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  std::optional<Message> read() override {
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
    return message;
  }

  bool send(std::string data, bool binary) override {
    std::unique_lock lock(mutex_);
    if (closed_ || read_ended_) return false;
    if (queued_bytes_ + data.size() > WEBSOCKET_SEND_QUEUE_LIMIT) {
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
    queued_bytes_ += data.size();
    outgoing_.push_back(Frame{std::move(data), binary});
    const bool gather = send_gaps_.record() < WEBSOCKET_COALESCE_BELOW_GAP_US;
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
  struct Frame {
    std::string data;
    bool binary = false;
  };

  // Every operation handed to the executor is counted until its handler has run, so stop() knows
  // when nothing refers to this session any more.
  template <class F>
  auto tracked(F f) {
    return [this, f = std::move(f)](auto&&... args) mutable {
      f(std::forward<decltype(args)>(args)...);
      std::lock_guard lock(mutex_);
      if (--pending_ops_ == 0) idle_.notify_all();
    };
  }
  void begin_op() {
    std::lock_guard lock(mutex_);
    ++pending_ops_;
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
        on_message_(std::move(message));
      } catch (const std::exception& e) {
        spdlog::error("WebSocket message handler failed: {}", e.what());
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
           (batch.empty() || batch.payload_bytes() + sending_.front().data.size() <= WEBSOCKET_WRITE_BATCH)) {
      batch.add(std::move(sending_.front().data), sending_.front().binary);
      sending_.pop_front();
    }
    begin_op();
    ws_.next_layer().async_write_batch(std::move(batch), tracked([this](beast::error_code ec) {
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
    }));
  }

  // I/O executor only.
  void send_close() {
    if (close_sent_ || !ws_.is_open()) return;
    close_sent_ = true;
    begin_op();
    ws_.async_close(websocket::close_code::normal, tracked([](beast::error_code) {}));
  }

  WsStream& ws_;
  net::io_context* const own_context_;
  const int fd_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread io_thread_;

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
};

template <class Stream>
class ChunkedSink final : public StreamSink {
 public:
  ChunkedSink(Stream& stream, int fd, std::function<void()> arm, std::function<void()> disarm, bool chunked)
      : stream_(stream), fd_(fd), arm_(std::move(arm)), disarm_(std::move(disarm)), chunked_(chunked) {}

  bool write(std::string_view bytes) override {
    if (gone_) return false;
    if (bytes.empty()) return true;
    char size_line[32];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
    std::array<net::const_buffer, 3> parts{net::buffer(size_line, std::size_t(n)), net::buffer(bytes.data(), bytes.size()),
                                           net::buffer("\r\n", 2)};
    beast::error_code ec;
    arm_();
    if (chunked_) {
      net::write(stream_, parts, ec);
    } else {
      net::write(stream_, net::buffer(bytes.data(), bytes.size()), ec);
    }
    disarm_();
    if (ec) gone_ = true;
    return !gone_;
  }

  bool client_connected() const override { return !gone_ && !peer_gone(fd_); }
  bool gone() const { return gone_; }

 private:
  Stream& stream_;
  int fd_;
  std::function<void()> arm_, disarm_;
  bool chunked_;
  bool gone_ = false;
};

template <class Stream>
bool write_all(Stream& stream, std::string_view bytes) {
  beast::error_code ec;
  net::write(stream, net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

template <class Stream>
void close_stream(Stream& stream) {
  beast::error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    stream.shutdown(tcp::socket::shutdown_both, ec);
  } else {
    // A TLS close_notify, bounded by the caller's deadline.
    stream.shutdown(ec);
  }
}


}  // namespace

void Server::Impl::serve(tcp::socket socket, net::io_context& context) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(net::socket_base::keep_alive(true), ec);
  int fd = socket.native_handle();
  std::string client;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) client = remote.address().to_string();
  std::uint64_t id = add_slot(fd);
  if (tls) {
    try {
      net::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      SlotGuard guard{*this, id};
      arm(id, options.header_timeout);
      stream.handshake(net::ssl::stream_base::server, ec);
      disarm(id);
      if (!ec) serve_stream(stream, context, fd, id, client, true);
    } catch (const std::exception& e) {
      spdlog::warn("Connection from {} failed: {}", client, e.what());
    }
    return;
  }
  SlotGuard guard{*this, id};
  try {
    serve_stream(socket, context, fd, id, client, false);
  } catch (const std::exception& e) {
    spdlog::warn("Connection from {} failed: {}", client, e.what());
  }
}

template <class Stream>
void Server::Impl::serve_stream(Stream& stream, net::io_context& context, int fd, std::uint64_t id,
                                const std::string& client, bool secure) {
  beast::flat_buffer buffer;
  std::string scheme = secure ? "https" : "http";
  auto arm_io = [this, id] { arm(id, options.io_timeout); };
  auto disarm_io = [this, id] { disarm(id); };

  while (!stopping) {
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.header_limit(std::uint32_t(options.max_header_bytes));
    // The declared length is checked below so the client gets 413, not a parse failure.
    header_parser.body_limit(boost::none);
    beast::error_code ec;
    arm(id, options.header_timeout);
    bhttp::read_header(stream, buffer, header_parser, ec);
    disarm(id);
    if (ec) {
      bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (parse_error) {
        arm_io();
        write_all(stream, std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                           "Content-Length: 11\r\nConnection: close\r\n\r\nBad Request"));
        disarm_io();
      }
      return;
    }
    auto& header = header_parser.get();
    const unsigned version = header.version();

    Request request;
    request.client_address = client;
    request.scheme = scheme;
    request.connection_open = [fd] { return !peer_gone(fd); };
    bool bad = !read_request_head(header, request);
    bool keep_alive = header_parser.keep_alive();
    if (bad) {
      arm_io();
      write_all(stream, std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                         "Content-Length: 11\r\nConnection: close\r\n\r\nBad Request"));
      disarm_io();
      return;
    }

    std::optional<Response> early;
    bool must_close = false;
    auto declared = header_parser.content_length();
    if (declared && *declared > options.max_content_length) {
      early = router.handle_error(request, HttpError(413));
      must_close = true;
    }
    std::optional<bhttp::request<bhttp::empty_body>> upgrade_header;
    if (!early && !header_parser.is_done()) {
      if (auto expect = request.headers.get("Expect"); expect && iequals(*expect, "100-continue")) {
        arm_io();
        bool ok = write_all(stream, std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
        disarm_io();
        if (!ok) return;
      }
      bhttp::request_parser<bhttp::buffer_body> body_parser(std::move(header_parser));
      body_parser.body_limit(options.max_content_length);
      BodyCollector collector(request, options);
      std::vector<char> chunk(IO_CHUNK);
      try {
        while (!body_parser.is_done()) {
          body_parser.get().body().data = chunk.data();
          body_parser.get().body().size = chunk.size();
          arm_io();
          bhttp::read_some(stream, buffer, body_parser, ec);
          disarm_io();
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec == bhttp::error::body_limit) {
            early = router.handle_error(request, HttpError(413));
            must_close = true;
            break;
          }
          if (ec) {
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                ec != bhttp::error::partial_message) {
              early = router.handle_error(request, HttpError(400));
              must_close = true;
              break;
            }
            return;  // the client went away mid-body; the temporary files go with `request`
          }
          std::size_t got = chunk.size() - body_parser.get().body().size;
          collector.feed(std::string_view(chunk.data(), got));
        }
        if (!early) collector.finish();
        keep_alive = body_parser.keep_alive();
      } catch (const MultipartTooLarge&) {
        early = router.handle_error(request, HttpError(413));
        must_close = true;
      } catch (const MultipartError&) {
        early = router.handle_error(request, HttpError(400));
        must_close = !body_parser.is_done();
      } catch (const HttpError& e) {
        early = router.handle_error(request, e);
      }
    } else if (!early && is_websocket_upgrade(request)) {
      upgrade_header = header_parser.release();
    }

    Response response = early ? std::move(*early) : router.handle(request);
    if (must_close) keep_alive = false;
    if (stopping) keep_alive = false;

    if (response.websocket_handler) {
      if (!upgrade_header) {
        response = router.handle_error(request, HttpError(400));
      } else {
        auto run = [&](auto& ws, net::io_context* own_context) {
          ws.set_option(websocket::permessage_deflate{});
          ws.read_message_max(64 * 1024 * 1024);
          ws.set_option(websocket::stream_base::decorator([&response](websocket::response_type& res) {
            for (const auto& cookie : response.set_cookies) res.insert(bhttp::field::set_cookie, cookie);
            for (const auto& [name, value] : response.headers.fields()) res.set(name, value);
          }));
          arm_io();
          ws.accept(*upgrade_header, ec);
          disarm_io();
          if (ec) return;
          WebSocketSession<std::remove_reference_t<decltype(ws)>> session(ws, own_context, fd);
          session.start();
          try {
            response.websocket_handler(session);
          } catch (const std::exception& e) {
            spdlog::error("WebSocket handler failed: {}", e.what());
          }
          // The peer gets a few seconds to answer the close frame before the socket is shut.
          arm(id, std::chrono::seconds(5));
          session.stop();
          disarm(id);
        };
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
          // A second descriptor of the same socket, on a strand of the shared context; the
          // connection's own descriptor stays with this thread (and the deadline watchdog) and is
          // closed by it as usual.
          int copy = ::dup(fd);
          if (copy < 0) return;
          tcp::socket shared(net::make_strand(shared_websocket_context()));
          shared.assign(stream.local_endpoint(ec).protocol(), copy, ec);
          if (ec) {
            ::close(copy);
            return;
          }
          websocket::stream<WebSocketWriter<tcp::socket>> ws(std::move(shared));
          run(ws, nullptr);
        } else {
          websocket::stream<WebSocketWriter<Stream&>> ws(stream);
          run(ws, &context);
        }
        return;
      }
    }

    // Status line and header fields.
    bool head = request.method == "HEAD";
    bool no_body_status = response.status == 204 || response.status == 304 || response.status < 200;
    bool chunked = false;
    std::uint64_t body_length = 0;
    if (response.file_body) body_length = response.file_body->length;
    else body_length = response.body.size();
    if (response.stream_body) {
      chunked = version >= 11;
      if (!chunked) keep_alive = false;
    }
    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    std::string reason = reason_phrase(response.status);
    out += reason.empty() ? "Unknown" : reason;
    out += "\r\n";
    for (const auto& [name, value] : response.headers.fields()) {
      if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) continue;
      // Header injection guard: a value with a line break would start a new field.
      if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n:") != std::string::npos) continue;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    for (const auto& cookie : response.set_cookies) {
      if (cookie.find_first_of("\r\n") != std::string::npos) continue;
      out += "Set-Cookie: ";
      out += cookie;
      out += "\r\n";
    }
    if (!response.headers.contains("Date")) out += "Date: " + http_date_now() + "\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!no_body_status && !response.stream_body) {
      out += "Content-Length: " + std::to_string(body_length) + "\r\n";
    }
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";

    arm_io();
    bool ok = true;
    if (head || no_body_status) {
      ok = write_all(stream, out);
    } else if (response.stream_body) {
      ok = write_all(stream, out);
      disarm_io();
      if (ok) {
        ChunkedSink<Stream> sink(stream, fd, arm_io, disarm_io, chunked);
        try {
          response.stream_body(sink);
        } catch (const std::exception& e) {
          spdlog::error("Streamed answer failed: {}", e.what());
          keep_alive = false;
        }
        arm_io();
        ok = !sink.gone();
        if (ok && chunked) ok = write_all(stream, std::string_view("0\r\n\r\n"));
        if (!chunked) keep_alive = false;
      }
    } else if (response.file_body) {
      int file = ::open(response.file_body->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0) {
        ok = false;  // vanished between the check and the answer: the length is already promised
      } else {
        off_t offset = off_t(response.file_body->offset);
        std::uint64_t left = body_length;
        if (left <= SMALL_FILE) {
          std::string data(left, '\0');
          ssize_t n = ::pread(file, data.data(), left, offset);
          ok = n == ssize_t(left);
          if (ok) {
            std::array<net::const_buffer, 2> parts{net::buffer(out), net::buffer(data)};
            net::write(stream, parts, ec);
            ok = !ec;
          }
        } else {
          if constexpr (std::is_same_v<Stream, tcp::socket>) {
            // Header and file leave in full segments, as with TCP_CORK.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            ok = write_all(stream, out);
            while (ok && left > 0) {
              ssize_t n = ::sendfile(fd, file, &offset, std::min<std::uint64_t>(left, 1 << 20));
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0) {
                ok = false;
                break;
              }
              left -= std::uint64_t(n);
              arm_io();
            }
            int off = 0;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
          } else {
            ok = write_all(stream, out);
            std::vector<char> data(IO_CHUNK);
            while (ok && left > 0) {
              ssize_t n = ::pread(file, data.data(), std::min<std::uint64_t>(left, data.size()), offset);
              if (n <= 0) {
                ok = false;
                break;
              }
              offset += n;
              left -= std::uint64_t(n);
              ok = write_all(stream, std::string_view(data.data(), std::size_t(n)));
              arm_io();
            }
          }
        }
        ::close(file);
      }
    } else {
      std::array<net::const_buffer, 2> parts{net::buffer(out), net::buffer(response.body)};
      net::write(stream, parts, ec);
      ok = !ec;
    }
    disarm_io();
    if (!ok) return;
    if (!keep_alive) {
      if (must_close) {
        // Drain what the client is still sending for a moment, so it reads the answer instead of a
        // reset.
        arm(id, std::chrono::seconds(1));
        ::shutdown(fd, SHUT_WR);
        char sink[16384];
        std::size_t drained = 0;
        while (drained < 16 * 1024 * 1024) {
          ssize_t n = ::recv(fd, sink, sizeof sink, 0);
          if (n <= 0) break;
          drained += std::size_t(n);
        }
        disarm(id);
        return;
      }
      arm(id, std::chrono::seconds(2));
      close_stream(stream);
      disarm(id);
      return;
    }
  }
}

Server::Server(const Router& router, ServerOptions options, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  if (tls) {
    impl_->tls.emplace(net::ssl::context::tls_server);
    auto& context = *impl_->tls;
    context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                        net::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // TLS 1.2 offers only ephemeral key exchange with authenticated encryption, so a recorded
    // session cannot be read later with the server's key; TLS 1.3's suites all are such already.
    if (SSL_CTX_set_cipher_list(context.native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1) {
      throw std::runtime_error("no forward-secret TLS cipher is available");
    }
    SSL_CTX_set_options(context.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    beast::error_code ec;
    context.use_certificate_chain_file(tls->certificate_pem.string(), ec);
    if (ec) throw std::runtime_error("cannot load the certificate " + tls->certificate_pem.string() + ": " + ec.message());
    context.use_private_key_file(tls->private_key_pem.string(), net::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load the private key " + tls->private_key_pem.string() + ": " + ec.message());
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
      throw std::runtime_error("the private key does not match the certificate");
    }
  }
}

Server::~Server() {
  stop();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

void Server::listen() {
  if (impl_->acceptor) return;
  auto address = net::ip::make_address(impl_->options.address);
  tcp::endpoint endpoint(address, impl_->options.port);
  tcp::acceptor acceptor(impl_->acceptor_context);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  boost::system::error_code ec;
  acceptor.bind(endpoint, ec);
  if (ec) throw std::system_error(ec.value(), std::system_category(), "cannot bind " + impl_->options.address + ":" + std::to_string(impl_->options.port));
  acceptor.listen(net::socket_base::max_listen_connections);
  impl_->bound_port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::run() {
  listen();
  Impl& impl = *impl_;
  impl.watchdog = std::thread([&impl] { impl.watch(); });
  while (!impl.stopping) {
    auto context = std::make_shared<net::io_context>(1);
    boost::system::error_code ec;
    tcp::socket socket = impl.acceptor->accept(*context, ec);
    if (ec) {
      if (impl.stopping) break;
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
        spdlog::warn("Accept failed: {}", ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    try {
      std::thread([&impl, context, socket = std::move(socket)]() mutable {
        impl.serve(std::move(socket), *context);
      }).detach();
    } catch (const std::system_error& e) {
      spdlog::error("Cannot start a connection thread: {}", e.what());
    }
  }
  // Connection threads end once their sockets are shut down by stop().
  std::unique_lock lock(impl.mutex);
  impl.changed.wait(lock, [&impl] { return impl.slots.empty(); });
  lock.unlock();
  impl.changed.notify_all();
  if (impl.watchdog.joinable()) impl.watchdog.join();
}

void Server::stop() {
  Impl& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  boost::system::error_code ec;
  if (impl.acceptor) {
    // Wakes the blocked accept().
    ::shutdown(impl.acceptor->native_handle(), SHUT_RDWR);
  }
  std::lock_guard lock(impl.mutex);
  for (auto& [id, slot] : impl.slots) ::shutdown(slot.fd, SHUT_RDWR);
  impl.changed.notify_all();
}

std::size_t Server::active_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->slots.size();
}

}  // namespace vesperon::http
