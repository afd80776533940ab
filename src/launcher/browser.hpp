#pragma once
// The user's default browser, for runs without a desktop window (no display or no web view).
#include <string>
#include <string_view>

namespace vesperon::launcher {

// "http://127.0.0.1:<port>/studio".
std::string studio_url(int port);

// Starts "xdg-open <url>" from an argument list (never a shell) and reaps it in the background.
// Returns false when the program cannot be started. Safe from any thread.
bool open_in_default_browser(const std::string& url);

// Logs the warning that no web view is available, then opens the Studio in the default browser.
void open_studio_in_browser(int port);

}  // namespace vesperon::launcher
