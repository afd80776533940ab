#pragma once
// The development navigation log: one line "[USER] GET <path>[?query][#fragment]" per page
// navigation on standard output, with the values of secret-looking query parameters hidden.
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace vesperon::app {

// The query with every value whose lower-cased name is token, password, secret, key, code, auth or
// signature replaced by "[hidden]", form-encoded, in the request's order.
std::string masked_query(const http::MultiMap& query);

// The line for a script-reported address, or nothing when it is not a local path (it must start
// with "/" and name no host).
std::optional<std::string> navigation_line_for_url(std::string_view url);

// Registers POST /__dev/user-navigation (endpoint developer_user_navigation) and the after-request
// hook that logs page navigations.
void register_navigation_log(App& app);

}  // namespace vesperon::app
