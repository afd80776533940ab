#pragma once
// Writing an answer to a connection: its head (status line and fields), and the sink a streamed
// answer writes its pieces to. Internal to the server; connection thread only.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace vesperon::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;

// The Date field's value for now.
std::string http_date_now();

// The status line and header fields of `response`; Content-Length, Transfer-Encoding and
// Connection are the server's own, and fields with a line break are left out.
std::string format_head(const Response& response, bool chunked, bool with_length, std::uint64_t length,
                        bool keep_alive);

// Whether the peer has closed its side or the connection broke.
bool peer_gone(int fd);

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

}  // namespace vesperon::http::detail
