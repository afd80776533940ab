#pragma once
// A small blocking HTTP/1.1 client over loopback for tests: whole requests with exactly the Host,
// Origin and Cookie headers a browser, a LAN device or another site would send, raw bytes, and
// keep-alive connections.
// Errors: connecting, writing and reading throw boost::system::system_error (a server silent for
// longer than the connection's timeout while a reply is read: error::timed_out); try_fetch reports
// any failure as nothing. Threads: one Connection belongs to one thread; separate connections may
// run on separate threads.
#include <poll.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperon::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

struct Reply {
  int status = 0;
  unsigned version = 11;  // 11 for HTTP/1.1
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the server sent them
  std::string body;

  // The first header of that name (any case), empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (beast::iequals(key, name)) return value;
    }
    return {};
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
      if (beast::iequals(key, name)) out.push_back(value);
    }
    return out;
  }
  // "HTTP/1.1 404 Not Found"
  std::string status_line() const {
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " " + std::to_string(status) +
           (reason.empty() ? "" : " " + reason);
  }
  std::vector<std::string> set_cookies() const { return all("Set-Cookie"); }
  // "name=value" of a Set-Cookie header, empty when not set.
  std::string cookie(std::string_view name) const {
    for (const auto& value : set_cookies()) {
      if (value.starts_with(std::string(name) + "=")) return value.substr(0, value.find(';'));
    }
    return {};
  }
  // Every cookie set, as the Cookie header a browser would send back ("a=1; b=2").
  std::string cookie_header() const {
    std::string out;
    for (const auto& value : set_cookies()) {
      if (!out.empty()) out += "; ";
      out += value.substr(0, value.find(';'));
    }
    return out;
  }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding of application/x-www-form-urlencoded: everything but unreserved characters.
inline std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// "a=1&b=2" of form fields, in order.
inline std::string form_body(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(name) + "=" + form_encode(value);
  }
  return body;
}

inline constexpr std::chrono::milliseconds DEFAULT_REPLY_TIMEOUT = std::chrono::seconds(60);

class Connection {
 public:
  // `timeout` bounds each silence of the server while a reply is read, so a hung server fails the
  // test instead of stalling it.
  explicit Connection(std::uint16_t port, std::chrono::milliseconds timeout = DEFAULT_REPLY_TIMEOUT)
      : socket_(context_), timeout_(timeout) {
    socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  }

  // Sends one request and reads its reply. Host is "127.0.0.1" unless `fields` names one: a given
  // Host replaces it (two Host fields would be a malformed request). A POST or PUT, and any request
  // with a body, carries Content-Length.
  Reply send(const std::string& method, const std::string& target, const Fields& fields = {}, const std::string& body = {}) {
    bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(method), target, 11};
    if (request.method() == bhttp::verb::unknown) request.method_string(method);
    request.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : fields) {
      if (beast::iequals(name, "Host")) {
        request.set(bhttp::field::host, value);
      } else {
        request.insert(name, value);
      }
    }
    if (!body.empty() || method == "POST" || method == "PUT") {
      request.body() = body;
      request.prepare_payload();
    }
    bhttp::write(socket_, request);
    return read(method == "HEAD");
  }

  void write_raw(std::string_view bytes) { net::write(socket_, net::buffer(bytes.data(), bytes.size())); }

  Reply read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 32);
    parser.skip(head);
    TimedReader reader{socket_, timeout_};
    bhttp::read(reader, buffer_, parser);
    Reply reply;
    reply.status = int(parser.get().result_int());
    reply.version = parser.get().version();
    reply.reason = std::string(parser.get().reason());
    for (const auto& field : parser.get()) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = parser.get().body();
    return reply;
  }

  // Everything the server sends until it closes the connection.
  std::string read_to_end() {
    std::string out = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    beast::error_code ec;
    char chunk[4096];
    while (true) {
      std::size_t n = socket_.read_some(net::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }

  // True when the server closed the connection (reads end of stream).
  bool closed_by_server() {
    beast::error_code ec;
    char byte;
    socket_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  // The socket as a synchronous read stream whose every read waits at most `timeout` for data.
  struct TimedReader {
    tcp::socket& socket;
    std::chrono::milliseconds timeout;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
      pollfd wanted{socket.native_handle(), POLLIN, 0};
      const int ready = ::poll(&wanted, 1, int(timeout.count()));
      if (ready == 0) {
        ec = net::error::timed_out;
        return 0;
      }
      return socket.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
      beast::error_code ec;
      const std::size_t n = read_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  net::io_context context_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::chrono::milliseconds timeout_;
};

inline Reply fetch(std::uint16_t port, const std::string& method, const std::string& target, const Fields& fields = {},
                   const std::string& body = {}) {
  Connection connection(port);
  return connection.send(method, target, fields, body);
}

// One request on a fresh connection, or nothing when the port does not take it or gives no whole
// reply within `timeout`: for polling a server that is starting.
inline std::optional<Reply> try_fetch(std::uint16_t port, const std::string& method, const std::string& target,
                                      const Fields& fields = {}, std::chrono::milliseconds timeout = DEFAULT_REPLY_TIMEOUT) {
  try {
    Connection connection(port, timeout);
    return connection.send(method, target, fields);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vesperon::testing
