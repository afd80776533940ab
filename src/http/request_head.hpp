#pragma once
// The step from a request head as Beast parsed it to the Request the router sees. Kept apart from the
// server loop so the same code can be driven without a socket (the fuzz target does). Pure: no I/O,
// no shared state, any thread.
#include <boost/beast/http/message.hpp>

#include "http/request.hpp"

namespace vesperon::http {

// Fills method (upper case), target, path, query, headers, host and cookies of `request` from `head`.
// False when the head must be answered 400 without routing: a target that cannot name a resource
// here (not origin form, "*" outside OPTIONS, a broken percent escape, a NUL in the path), or framing
// a proxy could read differently (a second Host, Origin, Content-Length or Transfer-Encoding, a
// transfer coding other than chunked, chunked together with Content-Length).
bool read_request_head(const boost::beast::http::request_header<>& head, Request& request);

}  // namespace vesperon::http
