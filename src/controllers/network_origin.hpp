#pragma once
// The scheme, host and port the Studio puts into output links meant for other devices of the
// network. A Studio opened on the loopback address must not hand out "127.0.0.1" links, which would
// point each phone at itself.
#include <optional>
#include <string>

#include "http/request.hpp"

namespace vesperon::controllers {

// The machine's LAN IPv4 address: the local address of a UDP socket connected (nothing is sent) to a
// public address, else the address the host name resolves to, else nothing. Never throws.
std::optional<std::string> lan_ipv4_address();

// VESPERON_PUBLIC_URL (trimmed, trailing slashes removed); else the request's own origin when its
// Host is not a loopback or wildcard name; else the LAN address with the request's scheme and port;
// else the request's own origin.
std::string network_origin(const http::Request& request);

}  // namespace vesperon::controllers
