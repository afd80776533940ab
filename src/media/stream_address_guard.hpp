#pragma once
// Which stream addresses the server itself may fetch for a viewer (the HLS meter's playlist and
// FFmpeg's input). The server sits inside the operator's machine and network, so a client-named
// address must not reach services that only listen on this machine: an address whose host resolves
// to a loopback, link-local or unspecified address is refused — unless it names one of the program's
// own servers (loopback on one of `own_ports`), or the caller is the desktop program's own window
// (desktop configuration, request from loopback), which may reach anything the machine reaches.
//
// Threads: any; resolves names with the system resolver (blocking).
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesperon::media {

struct StreamCaller {
  bool trusted = false;                // desktop configuration and a loopback request
  std::vector<std::uint16_t> own_ports;  // the program's HTTP and HTTPS ports
};

// True for loopback (127/8, ::1, v4-mapped 127/8), link-local (169.254/16, fe80::/10, v4-mapped
// 169.254/16) and unspecified (0.0.0.0, ::) addresses.
bool is_internal_address(const sockaddr* address);

// Whether a connection to `address` on `port` is allowed for `caller`.
bool connection_allowed(const sockaddr* address, std::uint16_t port, const StreamCaller& caller);

// Whether the http(s) `url` may be fetched: every address its host resolves to must be allowed. A
// host that does not resolve is allowed (nothing can be reached through it); a URL that does not
// parse is refused.
bool stream_address_allowed(std::string_view url, const StreamCaller& caller);

}  // namespace vesperon::media
