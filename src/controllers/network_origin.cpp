#include "controllers/network_origin.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <cstring>

#include "util/text.hpp"

namespace vesperon::controllers {
namespace {

// A documentation-free public address: connecting a UDP socket only selects the outgoing interface.
constexpr const char* PROBE_ADDRESS = "1.1.1.1";
constexpr int PROBE_PORT = 80;

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> probe_by_udp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(PROBE_PORT);
  ::inet_pton(AF_INET, PROBE_ADDRESS, &target.sin_addr);
  std::optional<std::string> found;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && std::strcmp(text, "0.0.0.0") != 0) found = text;
    }
  }
  ::close(fd);
  return found;
}

std::optional<std::string> probe_by_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* results = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &results) != 0 || !results) return std::nullopt;
  std::optional<std::string> found;
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
  if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
  ::freeaddrinfo(results);
  return found;
}

}  // namespace

std::optional<std::string> lan_ipv4_address() {
  // The probe can take a name lookup's time; the address is asked for on every Studio load, and it
  // changes only when the machine changes networks, so an answer is kept for a few seconds.
  static std::mutex cache_mutex;  // guards cached_at and cached
  static std::chrono::steady_clock::time_point cached_at{};
  static std::optional<std::string> cached;
  constexpr auto KEEP = std::chrono::seconds(10);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cache_mutex);
    if (cached_at != std::chrono::steady_clock::time_point{} && now - cached_at < KEEP) return cached;
  }
  std::optional<std::string> address = probe_by_udp();
  if (!address) address = probe_by_host_name();
  std::lock_guard lock(cache_mutex);
  cached = address;
  cached_at = now;
  return address;
}

std::string network_origin(const http::Request& request) {
  // An empty setting would hand out links without a host; it counts as unset.
  if (const char* configured = std::getenv("VESPERON_PUBLIC_URL")) {
    std::string origin = strip_trailing_slashes(util::strip(configured));
    if (!origin.empty()) return origin;
  }
  const std::string own = strip_trailing_slashes(request.host_url());
  const std::string& host_header = request.host;
  const auto colon = host_header.find(':');
  const std::string host = host_header.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : host_header.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost" && host != "0.0.0.0") return own;
  const auto address = lan_ipv4_address();
  if (address && !address->starts_with("127.")) {
    return request.scheme + "://" + *address + (port.empty() ? "" : ":" + port);
  }
  return own;
}

}  // namespace vesperon::controllers
