#include "http/event_loops.hpp"

#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "http/answer_writer.hpp"
#include "http/request_head.hpp"
#include "util/thread_name.hpp"

namespace vesperon::http::detail {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t READ_CHUNK = 16 * 1024;
// Files up to this size go out with their head in one send; larger ones by sendfile.
constexpr std::uint64_t SMALL_FILE = 64 * 1024;
constexpr std::uint32_t READING = EPOLLIN | EPOLLRDHUP;
// A half-closed peer may still read the answer, and a level-triggered EPOLLRDHUP would fire for
// as long as the answer waits: only writability (and errors, always reported) while writing.
constexpr std::uint32_t WRITING = EPOLLOUT;

bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

}  // namespace

class EventLoops::Loop {
 public:
  Loop(ServerContext& server, int epoll_fd, int wake_fd) : server_(server), epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}
  ~Loop() {
    ::close(epoll_fd_);
    ::close(wake_fd_);
  }

  void start() { thread_ = std::thread([this] { run(); }); }

  bool park(std::unique_ptr<PlainConnection>& connection) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      was_empty = inbox_.empty();
      inbox_.push_back(std::move(connection));
    }
    // One pending wake-up is enough: the loop empties the whole inbox after reading it.
    if (was_empty) wake();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // A parked connection and the request or answer it is in the middle of.
  struct Parked {
    std::unique_ptr<PlainConnection> plain;
    int fd = -1;
    std::optional<bhttp::request_parser<bhttp::empty_body>> parser;  // from a request's first byte
    std::string out;  // the answer's head and in-memory body
    std::size_t sent = 0;
    std::shared_ptr<const OpenFile> file;  // a larger file's part, sent after `out`
    off_t offset = 0;
    std::uint64_t left = 0;
    bool writing = false;      // waiting for the socket to drain
    bool nonblocking = false;  // O_NONBLOCK set for sendfile
    bool close_after = false;  // the answer ends the connection
  };
  enum class Flush { done, pending, failed };
  enum class Step { answered, incomplete, hand_over, close };

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    util::name_this_thread("http-loop");
    std::array<epoll_event, 128> events{};
    bool open = true;
    while (open) {
      const int n = ::epoll_wait(epoll_fd_, events.data(), int(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        spdlog::error("HTTP event loop: epoll_wait failed: {}", std::strerror(errno));
        break;
      }
      for (int i = 0; i < n; ++i) {
        auto* parked = static_cast<Parked*>(events[std::size_t(i)].data.ptr);
        if (!parked) {
          open = take_inbox() && open;
        } else {
          contained(*parked, events[std::size_t(i)].events);
        }
      }
    }
    close_all();
  }

  // False once the loop is to end.
  bool take_inbox() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
    std::vector<std::unique_ptr<PlainConnection>> arrived;
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(inbox_);
      closed = closed_;
    }
    for (auto& connection : arrived) add(std::move(connection));
    return !closed;
  }

  void add(std::unique_ptr<PlainConnection> connection) {
    auto parked = std::make_unique<Parked>();
    parked->fd = connection->socket.native_handle();
    parked->plain = std::move(connection);
    arm(*parked, parked->plain->answered ? server_.options.keep_alive_timeout : server_.options.header_timeout);
    epoll_event event{};
    event.events = READING;
    event.data.ptr = parked.get();
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, parked->fd, &event) != 0) {
      if (server_.shortage_log) server_.shortage_log->note("An event loop cannot watch a connection; closed");
      end_plain(server_, std::move(parked->plain));
      return;
    }
    Parked* key = parked.get();
    parked_.emplace(key, std::move(parked));
  }

  // Whatever a connection's step throws (memory, most likely) ends that connection only.
  void contained(Parked& parked, std::uint32_t events) {
    try {
      on_event(parked, events);
    } catch (const std::exception& e) {
      spdlog::warn("Connection from {} failed: {}", parked.plain->client, e.what());
      close(parked);
    }
  }

  void on_event(Parked& parked, std::uint32_t events) {
    if (parked.writing) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      arm(parked, server_.options.io_timeout);  // progress renews the I/O time-out
      if (!continue_answer(parked)) return;
    } else if (!read_more(parked)) {
      return;
    }
    serve_buffered(parked);
  }

  // False when the connection is gone or nothing new came.
  bool read_more(Parked& parked) {
    auto& buffer = parked.plain->buffer;
    const ssize_t n = ::recv(parked.fd, buffer.prepare(READ_CHUNK).data(), READ_CHUNK, MSG_DONTWAIT);
    if (n > 0) {
      buffer.commit(std::size_t(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    close(parked);  // the peer left, or the watchdog shut the socket down
    return false;
  }

  // Answers the buffered requests in order until one needs a thread, is incomplete, or must wait
  // for the socket to drain.
  void serve_buffered(Parked& parked) {
    while (!parked.writing) {
      if (parked.plain->buffer.size() == 0) {
        arm(parked, server_.options.keep_alive_timeout);
        return;
      }
      switch (next_request(parked)) {
        case Step::answered:
          if (!finish_if_written(parked)) return;
          break;
        case Step::incomplete:
          return;
        case Step::hand_over:
          hand_over(parked);
          return;
        case Step::close:
          close(parked);
          return;
      }
    }
  }

  Step next_request(Parked& parked) {
    auto& buffer = parked.plain->buffer;
    if (!parked.parser) {
      auto& parser = parked.parser.emplace();
      parser.header_limit(std::uint32_t(server_.options.max_header_bytes));
      parser.body_limit(boost::none);
      arm(parked, server_.options.header_timeout);  // from the request's first byte, as on a thread
    }
    auto& parser = *parked.parser;
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    if (ec == bhttp::error::need_more) return Step::incomplete;
    // The thread parses the head again and answers as it always does (a 400 for a malformed one).
    if (ec || !parser.is_header_done() || !parser.is_done()) return Step::hand_over;
    Request request;
    if (!read_request_head(parser.get(), request) || is_websocket_upgrade(request)) return Step::hand_over;
    request.client_address = parked.plain->client;
    request.scheme = "http";
    request.connection_open = [fd = parked.fd] { return !peer_gone(fd); };
    std::optional<Response> response = server_.router.handle_static(request);
    if (!response) return Step::hand_over;
    const bool keep_alive = parser.keep_alive() && !server_.stopping;
    parked.parser.reset();
    buffer.consume(used);
    return start_answer(parked, request, *response, keep_alive) ? Step::answered : Step::close;
  }

  // The answer's bytes, laid out as a connection thread writes them; false when its file cannot be
  // read (the length is promised already, so the connection ends).
  bool start_answer(Parked& parked, const Request& request, Response& response, bool keep_alive) {
    if (response.stream_body || response.websocket_handler) {
      spdlog::error("A static answer for {} streams; answered 500", request.path);
      response = server_.router.error_response(const_cast<Request&>(request), HttpError(500));
    }
    const bool head_only = request.method == "HEAD";
    const bool no_body_status = response.status == 204 || response.status == 304 || response.status < 200;
    const std::uint64_t length = response.file_body ? response.file_body->length : response.body.size();
    parked.out = format_head(response, false, !no_body_status, length, keep_alive);
    parked.sent = 0;
    parked.close_after = !keep_alive;
    arm(parked, server_.options.io_timeout);
    if (head_only || no_body_status) return true;
    if (!response.file_body) {
      parked.out += response.body;
      return true;
    }
    const FileBody& body = *response.file_body;
    std::shared_ptr<const OpenFile> file = body.open;
    if (!file) {
      const int fd = ::open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;  // vanished between the check and the answer
      file = std::make_shared<const OpenFile>(fd);
    }
    if (body.length > SMALL_FILE) {
      parked.file = std::move(file);
      parked.offset = off_t(body.offset);
      parked.left = body.length;
      return true;
    }
    const std::size_t at = parked.out.size();
    parked.out.resize(at + body.length);
    return ::pread(file->fd(), parked.out.data() + at, body.length, off_t(body.offset)) == ssize_t(body.length);
  }

  Flush flush(Parked& parked) {
    while (parked.sent < parked.out.size()) {
      const int more = parked.left > 0 ? MSG_MORE : 0;
      const ssize_t n = ::send(parked.fd, parked.out.data() + parked.sent, parked.out.size() - parked.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT | more);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Flush::pending : Flush::failed;
      }
      parked.sent += std::size_t(n);
    }
    while (parked.left > 0) {
      // sendfile has no per-call flag: the socket is non-blocking while a file goes out.
      if (!parked.nonblocking && !(parked.nonblocking = set_nonblocking(parked.fd, true))) return Flush::failed;
      const ssize_t n = ::sendfile(parked.fd, parked.file->fd(), &parked.offset,
                                   std::size_t(std::min<std::uint64_t>(parked.left, 1 << 20)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Flush::pending : Flush::failed;
      }
      if (n == 0) return Flush::failed;  // the file shrank under the promised length
      parked.left -= std::uint64_t(n);
    }
    // A connection thread may take the socket next, and it expects blocking calls.
    if (parked.nonblocking && !set_nonblocking(parked.fd, false)) return Flush::failed;
    parked.nonblocking = false;
    parked.file.reset();
    parked.out.clear();
    parked.sent = 0;
    return Flush::done;
  }

  // After an answer was laid out: true when it is written and the connection goes on; otherwise it
  // waits for the socket (watching writability) or is closed.
  bool finish_if_written(Parked& parked) {
    switch (flush(parked)) {
      case Flush::pending:
        parked.writing = true;
        watch(parked, WRITING);
        return false;
      case Flush::failed:
        close(parked);
        return false;
      case Flush::done:
        return answer_done(parked);
    }
    return false;
  }

  // On writability while an answer waits; true when the connection goes on reading.
  bool continue_answer(Parked& parked) {
    switch (flush(parked)) {
      case Flush::pending:
        return false;
      case Flush::failed:
        close(parked);
        return false;
      case Flush::done:
        parked.writing = false;
        watch(parked, READING);
        return answer_done(parked);
    }
    return false;
  }

  bool answer_done(Parked& parked) {
    if (parked.close_after) {
      ::shutdown(parked.fd, SHUT_RDWR);
      close(parked);
      return false;
    }
    parked.plain->answered = true;
    return true;
  }

  void watch(Parked& parked, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &parked;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, parked.fd, &event);
  }

  void arm(Parked& parked, std::chrono::milliseconds timeout) {
    if (parked.plain && parked.plain->deadline) parked.plain->deadline->arm(timeout);
  }

  // Leaves the loop: out of the epoll set, no deadline (the thread arms its own), the unparsed bytes
  // with it.
  std::unique_ptr<PlainConnection> unpark(Parked& parked) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, parked.fd, nullptr);
    if (parked.nonblocking) set_nonblocking(parked.fd, false);
    std::unique_ptr<PlainConnection> plain = std::move(parked.plain);
    if (plain->deadline) plain->deadline->disarm();
    parked_.erase(&parked);
    return plain;
  }

  void hand_over(Parked& parked) { start_plain_thread(server_, unpark(parked)); }
  void close(Parked& parked) { end_plain(server_, unpark(parked)); }

  void close_all() {
    while (!parked_.empty()) close(*parked_.begin()->second);
    std::vector<std::unique_ptr<PlainConnection>> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      left.swap(inbox_);
    }
    for (auto& connection : left) end_plain(server_, std::move(connection));
  }

  ServerContext& server_;
  const int epoll_fd_;
  const int wake_fd_;  // an eventfd: new arrivals in the inbox, or the end
  std::mutex mutex_;   // guards inbox_ and closed_
  std::vector<std::unique_ptr<PlainConnection>> inbox_;
  bool closed_ = false;
  std::unordered_map<Parked*, std::unique_ptr<Parked>> parked_;  // the loop thread's own
  std::thread thread_;
};

std::unique_ptr<EventLoops> EventLoops::start(ServerContext& server, std::size_t count) {
  std::unique_ptr<EventLoops> loops(new EventLoops(server));
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake_fd = epoll_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (wake_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event) != 0) {
      spdlog::warn("HTTP event loops unavailable ({}); a thread serves each connection", std::strerror(errno));
      if (epoll_fd >= 0) ::close(epoll_fd);
      if (wake_fd >= 0) ::close(wake_fd);
      return nullptr;
    }
    loops->loops_.push_back(std::make_unique<Loop>(server, epoll_fd, wake_fd));
  }
  try {
    for (auto& loop : loops->loops_) loop->start();
  } catch (const std::system_error& e) {
    spdlog::warn("HTTP event loops unavailable ({}); a thread serves each connection", e.what());
    return nullptr;  // the destructor stops and joins the loops that started
  }
  return loops;
}

EventLoops::EventLoops(ServerContext& server) : server_(server) {}

EventLoops::~EventLoops() { stop(); }

bool EventLoops::park(std::unique_ptr<PlainConnection>& connection) {
  const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->park(connection);
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
  for (auto& loop : loops_) loop->join();
}

std::size_t EventLoops::loops_for(int configured) {
  if (configured > 0) return std::size_t(configured);
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::size_t(std::max(1, CPU_COUNT(&cores)));
}

}  // namespace vesperon::http::detail
