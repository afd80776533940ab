#include "http/answer_writer.hpp"

#include <poll.h>

#include <ctime>

#include "util/text.hpp"

namespace vesperon::http::detail {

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

// The status line and header fields of `response`.
std::string format_head(const Response& response, bool chunked, bool with_length, std::uint64_t length,
                        bool keep_alive) {
  std::string out;
  out.reserve(512);
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  std::string reason = reason_phrase(response.status);
  out += reason.empty() ? "Unknown" : reason;
  out += "\r\n";
  for (const auto& [name, value] : response.headers.fields()) {
    if (util::iequals(name, "Content-Length") || util::iequals(name, "Transfer-Encoding") ||
        util::iequals(name, "Connection")) {
      continue;
    }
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
  } else if (with_length) {
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace vesperon::http::detail
