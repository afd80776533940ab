/*
 * Decides from the URL text and then from the resolved addresses whether a fetch may go out.
 * stream_address_allowed settles scheme, host and port first, then puts each resolved address
 * through connection_allowed, which combines the address class with the caller's own ports. No
 * state is kept between calls.
 */
#include "media/stream_address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstring>

#include "util/text.hpp"

namespace vesperon::media {

namespace {

bool internal_v4(std::uint32_t host_order) {
  const std::uint32_t first = host_order >> 24;
  return first == 127 || host_order == 0 || (host_order >> 16) == 0xA9FE;  // 127/8, 0.0.0.0, 169.254/16
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // A v4-mapped address keeps its IPv4 bytes in network order at 12 to 15, so byte 12 is the
    // first octet.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

bool is_internal_address(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return internal_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  if (address->sa_family != AF_INET6) return true;  // no other family is expected; refuse it
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return internal_v4(ntohl(v4));
  }
  return false;
}

bool connection_allowed(const sockaddr* address, std::uint16_t port, const StreamCaller& caller) {
  if (caller.trusted || !is_internal_address(address)) return true;
  return is_loopback(address) && std::find(caller.own_ports.begin(), caller.own_ports.end(), port) != caller.own_ports.end();
}

bool stream_address_allowed(std::string_view url, const StreamCaller& caller) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string scheme = util::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  std::string host(parsed->encoded_host_address());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  if (caller.trusted) return true;
  std::uint16_t port = scheme == "https" ? 443 : 80;
  if (parsed->has_port()) {
    if (parsed->port().empty() || parsed->port_number() == 0) return false;
    port = parsed->port_number();
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return true;
  bool allowed = true;
  // One refused address refuses the whole URL, even when the host also has public ones.
  for (const addrinfo* entry = found; entry && allowed; entry = entry->ai_next)
    allowed = connection_allowed(entry->ai_addr, port, caller);
  ::freeaddrinfo(found);
  return allowed;
}

}  // namespace vesperon::media
