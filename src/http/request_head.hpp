#pragma once
// The step from a request head as Beast parsed it to the Request the router sees. Kept apart from the
// server loop so the same code can be driven without a socket (the fuzz target does). Pure: no I/O,
// no shared state, any thread.
#include <boost/beast/http/message.hpp>

#include "http/request.hpp"

namespace vesperon::http {

// Fills method (upper case), target, path, query, headers, host and cookies of `request` from `head`.
// False when the target cannot name a resource here (not origin form, "*" outside OPTIONS, a broken
// percent escape, a NUL in the path): the caller answers 400 without routing.
bool read_request_head(const boost::beast::http::request_header<>& head, Request& request);

}  // namespace vesperon::http
