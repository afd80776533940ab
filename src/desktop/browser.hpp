#pragma once
// The user's default browser, for when no desktop window can be opened. No toolkit needed.
#include <string>

namespace vesperon::desktop {

// "http://<host>:<port><path>".
std::string studio_url(const std::string& host, int port, const std::string& path);

// Opens `url` in the user's default browser (xdg-open, started with an argument list and not waited
// for; a thread of its own reaps it). False, logged, when it could not be started. Any thread.
bool open_in_default_browser(const std::string& url);

}  // namespace vesperon::desktop
