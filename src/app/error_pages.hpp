#pragma once
// The error pages: every HTTP error and every failure that reaches the router is answered with
// "errors/message.html" (title, heading, message, action_label, action_url).
#include <string>

#include "app/app.hpp"

namespace vesperon::app {

inline constexpr const char* ERROR_TEMPLATE = "errors/message.html";

// The Studio home for a signed-in user, the login page otherwise (also when finding out fails).
std::string error_action_url(App& app, http::Request& request);

// Installs the handlers for 404, 500, every other status and every exception.
void register_error_handlers(App& app);

// The standard description of an HTTP error status, empty when there is none.
std::string standard_description(int status);

}  // namespace vesperon::app
