#pragma once
// A minimal HTTP/1.1 client over a loopback socket, so tests can send exactly the Host and Origin
// headers a LAN device, another site or a rebinding host name would send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesperon::testing {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> set_cookies() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      // http_get lower-cases header names, so this exact match also finds "Set-Cookie"; the vector
      // keeps repeated headers in the order they arrived.
      if (k == "set-cookie") out.push_back(v);
    }
    return out;
  }
};

inline HttpAnswer http_get(std::uint16_t port, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // The read loop below ends only when the peer closes, so the request asks for that. No Host is
  // added here; the caller supplies it.
  std::string request = "GET " + path + " HTTP/1.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string raw;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, std::size_t(n));
  ::close(fd);
  HttpAnswer answer;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) throw std::runtime_error("no HTTP answer");
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before 12, the length checked above.
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header's line break sits at end itself, so pos becomes end + 2 and the loop stops.
  while (pos < end) {
    auto line_end = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, line_end - pos);
    auto colon = line.find(':');
    std::string key = line.substr(0, colon);
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(key, value);
    pos = line_end + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// "name=value" pairs of Set-Cookie headers, joined for a Cookie header.
inline std::string cookie_header(const HttpAnswer& answer) {
  std::string out;
  for (const auto& cookie : answer.set_cookies()) {
    if (!out.empty()) out += "; ";
    // "session=abc; Path=/" gives "session=abc"; without a semicolon the whole value is kept.
    out += cookie.substr(0, cookie.find(';'));
  }
  return out;
}

}  // namespace vesperon::testing
