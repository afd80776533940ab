#pragma once
// The desktop shell: the main window on the Studio page, the bridge in every page, the output
// windows, and the window loop on the calling thread. The program reaches it through the shell
// module (shell_module.hpp), never by linking it; the desktop tests link it directly.
//
// Page scripts of our own origins (http://127.0.0.1:<port>/ and http://localhost:<port>/) in the main
// window and in the output windows find
//   window.vesperonDesktop = { available: true, call(operation, ...args) }
// where `call` returns a Promise that resolves with the operation's answer object (DesktopApi); it
// never rejects, and an unknown operation resolves {ok: false, error: "Unknown desktop operation"}.
// Messages travel through window.webkit.messageHandlers.vesperon.postMessage({id, operation, args});
// answers come back as window.__vesperonDesktopResolve(id, answer), evaluated in the page.
// An output window stays hidden until its page calls output_ready. A hidden page gets no animation
// frames, so output pages call output_ready after drawing from a timer or a load event, never from
// requestAnimationFrame.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/browser.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/output_windows.hpp"
#include "desktop/powerpoint.hpp"
#include "util/json_io.hpp"

namespace vesperon::desktop {

class ShellControl;

struct ShellOptions {
  std::string host = "127.0.0.1";
  int port = 5000;              // the local HTTP server; its two loopback origins get the bridge
  std::string path = "/studio";
  // Where the launcher keeps its own things; the web-view profile is its "webview-profile" folder.
  std::filesystem::path default_library_dir;
  std::function<std::filesystem::path()> media_dir;
  std::function<std::filesystem::path()> presentations_dir;
  // Where the kernel lists display connectors with their EDID blocks.
  std::filesystem::path drm_root = "/sys/class/drm";
  // Open the Studio in the default browser when the toolkit cannot start.
  bool browser_fallback = true;
  PowerPointBackendFactory powerpoint_backend = make_system_powerpoint_backend;
  std::chrono::milliseconds powerpoint_reply_timeout = PowerPointController::DEFAULT_REPLY_TIMEOUT;
  // Called on a thread of its own once the main window exists, for programs that drive the shell
  // (the desktop tests); run_desktop_shell waits for it to return before returning itself.
  std::function<void(ShellControl&)> on_started;
};

// "http://<host>:<port><path>".
std::string studio_url(const ShellOptions& options);

// Opens the main window ("Vesperon", 1280 x 820, at least 1024 x 700, maximised, persistent profile)
// on the Studio and runs the window loop on the calling thread until the main window has closed,
// which first closes every output window. Call from the main thread, once at a time.
//
// Returns false at once when the toolkit cannot start (no display): the warning is logged and, with
// `browser_fallback`, the Studio is opened in the default browser; the caller then keeps its
// servers running. Throws util::IoError when the profile folder cannot be created.
bool run_desktop_shell(const ShellOptions& options);

// Handle on a running shell, given to ShellOptions::on_started. Methods that wait for the GTK
// thread must not be called on it.
class ShellControl {
 public:
  struct Impl;
  explicit ShellControl(std::shared_ptr<Impl> impl);

  DesktopApi& api();
  // Waits until the main window's page has finished loading; false on time-out.
  bool wait_for_main_page(std::chrono::milliseconds timeout);
  // Calls window.vesperonDesktop.call(operation, ...args) in the main window's page and returns
  // the value its promise resolved with. Throws std::runtime_error when the script fails.
  util::Json call_from_page(const std::string& operation, const util::Json& args = util::Json::array());
  // Runs a script body (an async function body) in the page of the window titled `title` and
  // returns its JSON value.
  util::Json run_in_window(const std::string& title, const std::string& body);
  // Every toplevel window.
  std::vector<WindowInfo> windows();
  // Writes the visible part of the page of the window titled `title` as PNG; false when there is
  // no such shown window or the snapshot failed.
  bool save_screenshot(const std::string& title, const std::filesystem::path& png);
  // Closes the main window as the user does (the output windows close first).
  void close_main_window();
  // Brings the main window to the front (un-minimised, focused), as when the program is started
  // again while it runs. Any thread; does nothing once the window loop has ended.
  void present_main_window();
  // The shell's window table; GTK thread only (use run_on_ui).
  OutputWindows& output_windows();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesperon::desktop
