#include "http/connection.hpp"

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
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/answer_writer.hpp"
#include "http/body_collector.hpp"
#include "http/event_loops.hpp"
#include "http/request_head.hpp"
#include "http/websocket_session.hpp"
#include "util/text.hpp"
#include "util/thread_name.hpp"

namespace vesperon::http::detail {
namespace {

namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using util::iequals;

constexpr std::size_t IO_CHUNK = 64 * 1024;
constexpr std::size_t SMALL_FILE = 64 * 1024;
// An unread body up to this size is read and dropped after the answer, so the connection stays
// open; a larger one closes it (with linger) instead of being read for nothing.
constexpr std::uint64_t DISCARDABLE_BODY = 64 * 1024;
constexpr std::string_view BAD_REQUEST =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\nBad Request";

template <class Stream>
class Connection {
 public:
  // `owner` keeps the stream alive for a websocket session that may outlive this object's frame.
  // `buffer` holds what was read of the next request already; `may_park`: the connection is handed
  // back (run() answers idle) instead of waiting here for its next request.
  Connection(ServerContext& server, Stream& stream, std::shared_ptr<void> owner, int fd, std::uint64_t id,
             const std::string& client, bool secure, beast::flat_buffer& buffer, bool may_park)
      : server_(server), options_(server.options), stream_(stream), owner_(std::move(owner)), fd_(fd), id_(id),
        client_(client), scheme_(secure ? "https" : "http"), deadline_(server.registry.deadline(id)),
        buffer_(buffer), may_park_(may_park) {}

  enum class Outcome { ended, idle };

  Outcome run() {
    for (bool first = true; !server_.stopping; first = false) {
      if (may_park_ && buffer_.size() == 0) return Outcome::idle;
      if (!wait_for_request(first)) return Outcome::ended;
      Exchange exchange;
      if (!read_head(exchange)) return Outcome::ended;
      exchange.response = server_.router.handle(exchange.request);
      if (exchange.broken) return Outcome::ended;
      if (exchange.request.body_pending()) settle_unread_body(exchange);
      if (server_.stopping) exchange.keep_alive = false;
      if (exchange.response.websocket_handler) {
        if (exchange.upgrade) {
          hand_over_websocket(exchange);
          return Outcome::ended;
        }
        exchange.response = server_.router.handle_error(exchange.request, HttpError(400));
      }
      if (!write_answer(exchange)) return Outcome::ended;
      if (!exchange.keep_alive) {
        close_with_linger(exchange.must_close);
        return Outcome::ended;
      }
    }
    return Outcome::ended;
  }

 private:
  struct Exchange {
    Request request;
    std::optional<bhttp::request_parser<bhttp::empty_body>> parser;  // until the body is read
    std::optional<bhttp::request<bhttp::empty_body>> upgrade;        // a websocket request's head
    Response response;
    unsigned version = 11;
    bool keep_alive = true;
    bool must_close = false;  // the client may still be sending: drain before closing
    bool broken = false;      // the client left while its body was read
  };

  void arm(std::chrono::milliseconds timeout) {
    if (deadline_) deadline_->arm(timeout);
  }
  void arm_io() { arm(options_.io_timeout); }
  void disarm() {
    if (deadline_) deadline_->disarm();
  }

  // Waits for the first bytes of the next request: the header time-out before the first request,
  // the keep-alive time-out between requests. False when they do not come. One read, so a
  // keep-alive request costs no more system calls than before the wait had its own time-out.
  bool wait_for_request(bool first) {
    if (buffer_.size() > 0) return true;
    arm(first ? options_.header_timeout : options_.keep_alive_timeout);
    beast::error_code ec;
    std::size_t n = stream_.read_some(buffer_.prepare(16 * 1024), ec);
    disarm();
    if (ec || n == 0) return false;
    buffer_.commit(n);
    return !server_.stopping;
  }

  // Reads and checks the head into `exchange.request`; answers 400 for a malformed one. False when
  // the connection is to end.
  bool read_head(Exchange& exchange) {
    auto& parser = exchange.parser.emplace();
    parser.header_limit(std::uint32_t(options_.max_header_bytes));
    // The declared length is checked by the body's reader so the client gets 413, not a parse failure.
    parser.body_limit(boost::none);
    beast::error_code ec;
    arm(options_.header_timeout);
    bhttp::read_header(stream_, buffer_, parser, ec);
    disarm();
    if (ec) {
      bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (parse_error) answer_bad_request();
      return false;
    }
    auto& header = parser.get();
    exchange.version = header.version();
    exchange.keep_alive = parser.keep_alive();
    Request& request = exchange.request;
    request.client_address = client_;
    request.scheme = scheme_;
    request.connection_open = [fd = fd_] { return !peer_gone(fd); };
    if (!read_request_head(header, request)) {
      answer_bad_request();
      return false;
    }
    if (!parser.is_done()) {
      request.body_reader = [this, &exchange](Request&) { read_body(exchange); };
    } else if (is_websocket_upgrade(request)) {
      exchange.upgrade = parser.release();
    }
    return true;
  }

  void answer_bad_request() {
    arm_io();
    write_all(stream_, BAD_REQUEST);
    disarm();
  }

  // The body, read when the router asks for it (the route and its access rule are known by then).
  // Throws HttpError 413/400 for a body that is too large or broken; a client that leaves mid-body
  // also ends in a 400, marked broken, so nothing is sent.
  void read_body(Exchange& exchange) {
    Request& request = exchange.request;
    auto& head = *exchange.parser;
    auto declared = head.content_length();
    if (declared && *declared > options_.max_content_length) {
      exchange.must_close = true;
      throw HttpError(413);
    }
    if (auto expect = request.headers.get("Expect"); expect && iequals(*expect, "100-continue")) {
      arm_io();
      bool ok = write_all(stream_, std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
      disarm();
      if (!ok) fail_body(exchange);
    }
    bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
    exchange.parser.reset();
    parser.body_limit(options_.max_content_length);
    BodyCollector collector(request, options_, request.takes_files);
    std::vector<char> chunk(IO_CHUNK);
    try {
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        beast::error_code ec;
        arm_io();
        bhttp::read_some(stream_, buffer_, parser, ec);
        disarm();
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec == bhttp::error::body_limit) {
          exchange.must_close = true;
          throw HttpError(413);
        }
        if (ec) {
          if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
              ec != bhttp::error::partial_message) {
            exchange.must_close = true;
            throw HttpError(400);
          }
          fail_body(exchange);  // the client went away mid-body; the temporary files go with `request`
        }
        collector.feed(std::string_view(chunk.data(), chunk.size() - parser.get().body().size));
      }
      collector.finish();
      exchange.keep_alive = parser.keep_alive();
    } catch (const MultipartTooLarge&) {
      exchange.must_close = true;
      throw HttpError(413);
    } catch (const MultipartError&) {
      exchange.must_close = !parser.is_done();
      throw HttpError(400);
    }
  }

  [[noreturn]] void fail_body(Exchange& exchange) {
    exchange.broken = true;
    throw HttpError(400);
  }

  // The router answered without the body: a small one is read past so the connection can serve
  // the next request, a large one ends the connection instead.
  void settle_unread_body(Exchange& exchange) {
    auto declared = exchange.parser ? exchange.parser->content_length() : boost::none;
    if (declared && *declared <= DISCARDABLE_BODY) {
      try {
        exchange.request.takes_files = false;
        exchange.request.read_body();
        return;
      } catch (const HttpError&) {
        if (exchange.broken) return;
      }
    }
    exchange.request.body_reader = nullptr;
    exchange.keep_alive = false;
    exchange.must_close = true;
  }

  template <class Session>
  void run_websocket(const std::shared_ptr<Session>& session, Exchange& exchange) {
    auto& ws = session->stream();
    const Response& response = exchange.response;
    ws.set_option(websocket::permessage_deflate{});
    ws.read_message_max(options_.max_websocket_message);
    ws.set_option(websocket::stream_base::decorator([&response](websocket::response_type& res) {
      for (const auto& cookie : response.set_cookies) res.insert(bhttp::field::set_cookie, cookie);
      for (const auto& [name, value] : response.headers.fields()) res.set(name, value);
    }));
    beast::error_code ec;
    arm_io();
    ws.accept(*exchange.upgrade, ec);
    disarm();
    if (ec) return;
    session->start();
    // Whatever the handler does or throws, the session is stopped before this frame ends; the peer
    // gets a few seconds to answer the close frame before the socket is shut.
    struct Stopper {
      Connection& connection;
      Session& session;
      ~Stopper() {
        connection.arm(std::chrono::seconds(5));
        session.stop();
        connection.disarm();
      }
    } stopper{*this, *session};
    try {
      response.websocket_handler(*session);
    } catch (const std::exception& e) {
      spdlog::error("WebSocket handler failed: {}", e.what());
    } catch (...) {
      spdlog::error("WebSocket handler failed with a non-standard exception");
    }
  }

  void hand_over_websocket(Exchange& exchange) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // A second descriptor of the same socket, on a strand of the shared context, owned by the
      // session; the connection's own descriptor stays with this thread (and the deadline
      // watchdog) and is closed by it as usual.
      int copy = ::dup(fd_);
      if (copy < 0) return;
      beast::error_code ec;
      tcp::socket shared(net::make_strand(shared_websocket_context()));
      shared.assign(stream_.local_endpoint(ec).protocol(), copy, ec);
      if (ec) {
        ::close(copy);
        return;
      }
      using Ws = websocket::stream<WebSocketWriter<tcp::socket>>;
      run_websocket(std::make_shared<WebSocketSession<Ws>>(fd_, nullptr, std::move(shared)), exchange);
    } else {
      // The TLS stream already runs on a strand of the shared context; the session shares it.
      using Ws = websocket::stream<WebSocketWriter<Stream&>>;
      run_websocket(std::make_shared<WebSocketSession<Ws>>(fd_, owner_, stream_), exchange);
    }
  }

  bool write_answer(Exchange& exchange) {
    Response& response = exchange.response;
    const bool head_only = exchange.request.method == "HEAD";
    const bool no_body_status = response.status == 204 || response.status == 304 || response.status < 200;
    const bool chunked = response.stream_body && exchange.version >= 11;
    if (response.stream_body && !chunked) exchange.keep_alive = false;
    if (exchange.must_close) exchange.keep_alive = false;
    const std::uint64_t length = response.file_body ? response.file_body->length : response.body.size();
    std::string head =
        format_head(response, chunked, !no_body_status && !response.stream_body, length, exchange.keep_alive);
    arm_io();
    bool ok = send_body(exchange, head, head_only || no_body_status, chunked);
    disarm();
    return ok;
  }

  bool send_body(Exchange& exchange, const std::string& head, bool head_only, bool chunked) {
    Response& response = exchange.response;
    if (head_only) return write_all(stream_, head);
    if (response.stream_body) return send_stream(exchange, head, chunked);
    if (response.file_body) return send_file(response, head);
    std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(response.body)};
    beast::error_code ec;
    net::write(stream_, parts, ec);
    return !ec;
  }

  bool send_stream(Exchange& exchange, const std::string& head, bool chunked) {
    if (!write_all(stream_, head)) return false;
    disarm();
    ChunkedSink<Stream> sink(stream_, fd_, [this] { arm_io(); }, [this] { disarm(); }, chunked);
    try {
      exchange.response.stream_body(sink);
    } catch (const std::exception& e) {
      spdlog::error("Streamed answer failed: {}", e.what());
      exchange.keep_alive = false;
    } catch (...) {
      spdlog::error("Streamed answer failed with a non-standard exception");
      exchange.keep_alive = false;
    }
    arm_io();
    if (sink.gone()) return false;
    if (!chunked) exchange.keep_alive = false;
    return !chunked || write_all(stream_, std::string_view("0\r\n\r\n"));
  }

  bool send_file(const Response& response, const std::string& head) {
    const auto& body = *response.file_body;
    const bool own = !body.open;
    int file = own ? ::open(body.path.c_str(), O_RDONLY | O_CLOEXEC) : body.open->fd();
    if (file < 0) return false;  // vanished between the check and the answer: the length is already promised
    off_t offset = off_t(body.offset);
    std::uint64_t left = body.length;
    bool ok = false;
    if (left <= SMALL_FILE) {
      std::string data(left, '\0');
      if (::pread(file, data.data(), left, offset) == ssize_t(left)) {
        std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(data)};
        beast::error_code ec;
        net::write(stream_, parts, ec);
        ok = !ec;
      }
    } else if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // Header and file leave in full segments, as with TCP_CORK. sendfile has no MSG_NOSIGNAL: a
      // departed peer gives EPIPE here only because the process ignores SIGPIPE.
      int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      ok = write_all(stream_, head);
      while (ok && left > 0) {
        ssize_t n = ::sendfile(fd_, file, &offset, std::min<std::uint64_t>(left, 1 << 20));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else left -= std::uint64_t(n);
        arm_io();
      }
      int off = 0;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    } else {
      ok = write_all(stream_, head);
      std::vector<char> data(IO_CHUNK);
      while (ok && left > 0) {
        ssize_t n = ::pread(file, data.data(), std::min<std::uint64_t>(left, data.size()), offset);
        if (n <= 0) {
          ok = false;
          break;
        }
        offset += n;
        left -= std::uint64_t(n);
        ok = write_all(stream_, std::string_view(data.data(), std::size_t(n)));
        arm_io();
      }
    }
    if (own) ::close(file);
    return ok;
  }

  // Ends the connection. After an answer the client may not have expected (its body unread), what
  // it still sends is drained for a moment, so it reads the answer instead of a reset.
  void close_with_linger(bool drain) {
    if (drain) {
      arm(std::chrono::seconds(1));
      ::shutdown(fd_, SHUT_WR);
      char sink[16384];
      std::size_t drained = 0;
      while (drained < 16 * 1024 * 1024) {
        ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += std::size_t(n);
      }
      disarm();
      return;
    }
    arm(std::chrono::seconds(2));
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      stream_.shutdown(tcp::socket::shutdown_both, ec);
    } else {
      stream_.shutdown(ec);  // a TLS close_notify, bounded by the deadline
    }
    disarm();
  }

  ServerContext& server_;
  const ServerOptions& options_;
  Stream& stream_;
  std::shared_ptr<void> owner_;
  const int fd_;
  const std::uint64_t id_;
  const std::string client_;
  const std::string scheme_;
  ConnectionRegistry::Deadline* const deadline_;  // this connection's, valid while its slot lives
  beast::flat_buffer& buffer_;
  const bool may_park_;
};

}  // namespace

net::io_context& blocking_socket_context() {
  static auto* context = new net::io_context(1);
  return *context;
}

void prepare_socket(tcp::socket& socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(net::socket_base::keep_alive(true), ec);
}

namespace {

// Runs one connection's work; whatever it throws ends that connection only.
template <class Work>
void contain(const std::string& client, Work work) {
  try {
    work();
  } catch (const std::exception& e) {
    spdlog::warn("Connection from {} failed: {}", client, e.what());
  } catch (...) {
    spdlog::warn("Connection from {} failed with a non-standard exception", client);
  }
}

void serve_plain(ServerContext& server, std::unique_ptr<PlainConnection> plain) {
  using Plain = Connection<tcp::socket>;
  auto outcome = Plain::Outcome::ended;
  contain(plain->client, [&] {
    Plain connection(server, plain->socket, nullptr, plain->socket.native_handle(), plain->id, plain->client, false,
                     plain->buffer, server.loops != nullptr);
    outcome = connection.run();
  });
  if (outcome == Plain::Outcome::idle) {
    plain->answered = true;
    if (server.loops->park(plain)) return;
  }
  end_plain(server, std::move(plain));
}

}  // namespace

void end_plain(ServerContext& server, std::unique_ptr<PlainConnection> connection) {
  server.registry.remove(connection->id);
  // The socket closes with `connection`, after the slot is gone.
}

void start_plain_thread(ServerContext& server, std::unique_ptr<PlainConnection> connection) {
  // Held by a raw pointer across the start: a thread that cannot start destroys its copy of the
  // function, and the connection must outlive that to give its slot back first.
  PlainConnection* raw = connection.release();
  try {
    std::thread([&server, raw] {
      util::name_this_thread("http-conn");
      serve_plain(server, std::unique_ptr<PlainConnection>(raw));
    }).detach();
  } catch (const std::exception&) {  // no thread (std::system_error), or no memory for its start
    end_plain(server, std::unique_ptr<PlainConnection>(raw));
    if (server.shortage_log) server.shortage_log->note("Cannot start a connection thread");
  }
}

void serve_tls(ServerContext& server, tcp::socket socket, net::ssl::context& tls, std::uint64_t id, std::string client) {
  // Declared before the guard, so the socket closes only after the slot is gone.
  std::shared_ptr<net::ssl::stream<tcp::socket>> stream;
  ConnectionRegistry::Guard guard(server.registry, id);
  contain(client, [&] {
    prepare_socket(socket);
    const int fd = socket.native_handle();
    stream = std::make_shared<net::ssl::stream<tcp::socket>>(std::move(socket), tls);
    beast::error_code ec;
    server.registry.arm(id, std::chrono::duration_cast<std::chrono::milliseconds>(server.options.header_timeout));
    stream->handshake(net::ssl::stream_base::server, ec);
    server.registry.disarm(id);
    beast::flat_buffer buffer;
    if (!ec) Connection<net::ssl::stream<tcp::socket>>(server, *stream, stream, fd, id, client, true, buffer, false).run();
  });
}

}  // namespace vesperon::http::detail
