/*
 * Parses raw request heads with Boost.Beast, passes the result to read_request_head and checks the
 * Request it fills in. The helper read joins the two steps and returns nothing when the head is
 * refused. The tests cover how targets are split and decoded, which heads are refused, and how
 * headers, cookies and query values arrive.
 */
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "http/request_head.hpp"

using namespace vesperon::http;
namespace bhttp = boost::beast::http;

namespace {

// The Request a head becomes, or nothing when read_request_head refuses it.
std::optional<Request> read(std::string_view head) {
  bhttp::request_parser<bhttp::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // These two checks show that Beast itself accepted the whole head, so an empty result comes from
  // read_request_head and not from the parser.
  EXPECT_FALSE(ec) << head;
  EXPECT_TRUE(parser.is_header_done()) << head;
  Request request;
  if (!read_request_head(parser.get(), request)) return std::nullopt;
  return request;
}

}  // namespace

TEST(RequestHead, TargetsBecomeDecodedPathAndRawQuery) {
  struct Case {
    const char* target;
    const char* method;
    const char* path;
    const char* raw_query;
  };
  // The path is percent-decoded while the query stays raw. A fragment is cut off, an absolute URL
  // loses its scheme and host, and a URL without a path becomes "/".
  const Case cases[] = {
      {"/songs?page=2&q=kasih+setia", "GET", "/songs", "page=2&q=kasih+setia"},
      {"/a%20b/%E2%9C%93", "get", "/a b/\xE2\x9C\x93", ""},
      {"/x?y=1#frag", "GET", "/x", "y=1"},
      {"http://192.168.1.5:5000/output?t=abc", "GET", "/output", "t=abc"},
      {"https://host", "GET", "/", ""},
      {"*", "OPTIONS", "*", ""},
  };
  for (const auto& c : cases) {
    auto request = read(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(request) << c.target;
    EXPECT_EQ(request->path, c.path) << c.target;
    EXPECT_EQ(request->raw_query, c.raw_query) << c.target;
    EXPECT_EQ(request->target, c.target);
    // A method sent in lower case arrives in upper case.
    EXPECT_EQ(request->method, std::string(c.method) == "get" ? "GET" : c.method);
  }
}

TEST(RequestHead, TargetsThatNameNoResourceAndAmbiguousFramingAreRefused) {
  // The star is accepted for OPTIONS but not for GET. The other targets have broken escapes, an
  // encoded zero byte or no leading slash. Two Host headers leave the host unclear, and a transfer
  // coding without chunked does not tell where the body ends.
  for (const char* head : {"GET * HTTP/1.1\r\n\r\n", "GET /a%zz HTTP/1.1\r\n\r\n", "GET /a%00b HTTP/1.1\r\n\r\n",
                           "GET songs HTTP/1.1\r\n\r\n", "GET /%2 HTTP/1.1\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
                           "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"}) {
    EXPECT_FALSE(read(head)) << head;
  }
}

TEST(RequestHead, HeadersCookiesAndQueryArrive) {
  auto request = read(
      "GET /s?a=1&a=2 HTTP/1.1\r\nHost: 10.0.0.2:5000\r\nCookie: session=abc; lang=en\r\n"
      "X-Requested-With: XMLHttpRequest\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->host, "10.0.0.2:5000");
  EXPECT_EQ(request->cookies.at("session"), "abc");
  EXPECT_EQ(request->cookies.at("lang"), "en");
  EXPECT_TRUE(request->is_ajax());
  EXPECT_EQ(request->query.get_all("a"), (std::vector<std::string>{"1", "2"}));
  // Cookie stays one header field even though its two cookies were split out.
  EXPECT_EQ(request->headers.fields().size(), 3u);
}
