/*
 * Sends requests over one blocking loopback connection and turns each answer into a plain value
 * that owns its strings. A connection can be driven with whole requests, or with raw bytes
 * followed by separate reads, and both ways share one socket and one read buffer. Bytes that
 * arrive beyond one answer stay in that buffer, so pipelined answers must be read one by one, in
 * order. Network and parse errors throw, except in the two calls that wait for the server to
 * close.
 */
#pragma once
// A small blocking HTTP client over loopback for the server tests: whole requests, raw bytes, and
// keep-alive connections.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vesperon::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first match, ignoring case; a missing header and an empty one both give an empty
  // string.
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
  // "name=value" of a Set-Cookie header, empty when not set.
  std::string cookie(std::string_view name) const {
    for (const auto& value : all("Set-Cookie")) {
      // The "=" keeps "a" from matching "ab=2"; "a=1; Path=/" is cut to "a=1", and without a ";"
      // the whole value is returned.
      if (value.starts_with(std::string(name) + "=")) return value.substr(0, value.find(';'));
    }
    return {};
  }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  }

  Reply send(const std::string& method, const std::string& target, const Fields& fields = {}, const std::string& body = {}) {
    bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(method), target, 11};
    // A method Beast has no verb for is sent as its literal text.
    if (request.method() == bhttp::verb::unknown) request.method_string(method);
    request.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : fields) {
      // A given Host replaces the default one: two Host fields are a malformed request.
      if (beast::iequals(name, "Host")) request.set(bhttp::field::host, value);
      else request.insert(name, value);
    }
    // An empty POST or PUT still gets "Content-Length: 0".
    if (!body.empty() || method == "POST" || method == "PUT") {
      request.body() = body;
      request.prepare_payload();
    }
    bhttp::write(socket_, request);
    // A HEAD answer may declare a length but carries no body, so the parser must not wait for one.
    return read(method == "HEAD");
  }

  void write_raw(std::string_view bytes) { net::write(socket_, net::buffer(bytes.data(), bytes.size())); }

  Reply read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // 4 GiB, since Beast's default limit would reject large answers.
    parser.body_limit(1ull << 32);
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    Reply reply;
    reply.status = int(parser.get().result_int());
    for (const auto& field : parser.get()) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = parser.get().body();
    return reply;
  }

  // Everything the server sends until it closes the connection.
  std::string read_to_end() {
    // Earlier reads may have taken these bytes off the socket already.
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
    // Blocks until a byte or an error arrives; a byte received is consumed and lost to later
    // reads.
    socket_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  // Declared before the socket, which needs it for its whole life.
  net::io_context context_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline Reply fetch(std::uint16_t port, const std::string& method, const std::string& target, const Fields& fields = {},
                   const std::string& body = {}) {
  Connection connection(port);
  return connection.send(method, target, fields, body);
}

}  // namespace vesperon::testing
