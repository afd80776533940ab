// The tests' own HTTP client against a hand-driven peer, which sees exactly the bytes sent: a given
// Host replaces the default one, and a peer that never answers fails the request instead of
// stalling it.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "util/http_client.hpp"

namespace vesperon::testing {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, keeps the request head it receives and answers with `answer` (nothing
// when empty: then it holds the connection open for 5 s or until released).
class Peer {
 public:
  explicit Peer(std::string answer) : acceptor_(context_, {net::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      tcp::socket socket(context_);
      acceptor_.accept(socket);
      std::string head;
      boost::system::error_code ec;
      net::read_until(socket, net::dynamic_buffer(head), "\r\n\r\n", ec);
      received_.set_value(head);
      if (!answer.empty()) {
        net::write(socket, net::buffer(answer), ec);
      } else {
        release_.get_future().wait_for(5s);
      }
    });
  }
  ~Peer() {
    if (!released_) release_.set_value();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string received() { return received_.get_future().get(); }
  void release() {
    released_ = true;
    release_.set_value();
  }

 private:
  net::io_context context_;
  tcp::acceptor acceptor_;
  std::promise<std::string> received_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

std::size_t count(const std::string& text, const std::regex& pattern) {
  return std::size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

TEST(TestHttpClient, SendsOneHostTheGivenOneReplacingTheDefault) {
  const std::regex host_line(R"((^|\r\n)host:)", std::regex::icase);
  struct Case {
    Fields fields;
    std::string expected;
  };
  for (const Case& c : {Case{{}, "Host: 127.0.0.1\r\n"}, Case{{{"Host", "192.168.1.20:5000"}}, "Host: 192.168.1.20:5000\r\n"},
                        Case{{{"host", ""}}, "Host: \r\n"}}) {
    Peer peer("HTTP/1.1 204 No Content\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n\r\n");
    const Reply reply = fetch(peer.port(), "GET", "/", c.fields);
    const std::string head = peer.received();
    EXPECT_EQ(count(head, host_line), 1u) << head;
    EXPECT_NE(head.find(c.expected), std::string::npos) << head;
    EXPECT_EQ(reply.status_line(), "HTTP/1.1 204 No Content");
    EXPECT_EQ(reply.cookie_header(), "a=1; b=2");
  }
}

TEST(TestHttpClient, APeerThatNeverAnswersFailsTheRequest) {
  Peer peer("");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(try_fetch(peer.port(), "GET", "/", {}, 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // well before the peer gives up
  EXPECT_NE(peer.received().find("GET / HTTP/1.1\r\n"), std::string::npos);
  peer.release();
}

}  // namespace
}  // namespace vesperon::testing
