// An HTTP request head from the wire: Beast's parser as the server sets it up, then our step from the
// parsed head to a Request (target split and decoded, headers, cookies, query). Properties: an
// accepted head names a path that starts with "/" (or is "*"), keeps every header field in order, and
// its path survives encoding and decoding again.
#include <boost/beast/http.hpp>

#include "fuzz/fuzz_check.hpp"
#include "http/request_head.hpp"

namespace {

namespace bhttp = boost::beast::http;
using namespace vesperon::http;

void check_request(const bhttp::request_header<>& head, const Request& request) {
  FUZZ_CHECK(request.path == "*" || request.path.starts_with("/"));
  FUZZ_CHECK(request.path != "*" || request.method == "OPTIONS");
  FUZZ_CHECK(request.path.find('\0') == std::string::npos);
  FUZZ_CHECK(percent_decode(path_encode(request.path), false) == request.path);
  std::size_t fields = 0;
  for (const auto& field : head) {
    FUZZ_CHECK(fields < request.headers.fields().size());
    FUZZ_CHECK(request.headers.fields()[fields].second == field.value());
    ++fields;
  }
  FUZZ_CHECK(fields == request.headers.fields().size());
  for (const auto& [name, value] : request.query.entries()) FUZZ_CHECK(request.query.get(name).has_value());
  (void)request.full_path();
  (void)request.host_url();
  (void)request.is_ajax();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  Request request;
  request.scheme = "http";
  if (read_request_head(parser.get(), request)) check_request(parser.get(), request);
  (void)parser.keep_alive();
  (void)parser.content_length();
  return 0;
}
