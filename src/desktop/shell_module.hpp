#pragma once
// The desktop shell is a part of its own, loaded only when a window will be opened.
//
// GTK, WebKitGTK and JavaScriptCore are linked into the shared module "vesperon-desktop-shell.so"
// alone, which is built and installed beside the vesperon executable. The launcher links no desktop
// library: in desktop mode it loads the module with dlopen (shell_loader.hpp) and calls its one
// exported C function; a headless run (VESPERON_NO_BROWSER=1) never loads it, so that process maps
// none of those libraries, starts faster and stays smaller.
//
// The module and the executable come from one build and share the C++ runtime, so the launch record
// is a plain C++ struct; SHELL_MODULE_VERSION guards against a stale module beside a newer program.
// This header includes no toolkit header: the launcher compiles against it without GTK.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace vesperon::desktop {

// What the launcher hands to the shell.
struct DesktopLaunch {
  std::string host = "127.0.0.1";
  int port = 5000;               // the local HTTP server the windows load their pages from
  std::string path = "/studio";
  std::filesystem::path default_library_dir;  // holds the web-view profile
  std::function<std::filesystem::path()> media_dir;
  std::function<std::filesystem::path()> presentations_dir;
  // Called once, on a thread of the shell's own, when the main window exists; the function it is
  // given brings that window to the front from any thread (a second start of the program asks for
  // it) and does nothing after the window loop has ended.
  std::function<void(std::function<void()> present)> on_window_ready;
};

// Bump whenever DesktopLaunch or the entry's contract changes.
inline constexpr int SHELL_MODULE_VERSION = 2;

// The exported entry, by this name, of this type. Runs the window loop on the calling thread until
// the main window has closed and answers SHELL_CLOSED; answers SHELL_NO_DISPLAY at once when the
// toolkit cannot start (nothing is opened: the launcher decides on the browser fall-back); on any
// other failure writes its message into `error` (NUL-terminated, cut to `error_size`) and answers
// SHELL_FAILED. Never throws.
inline constexpr const char* SHELL_ENTRY_SYMBOL = "vesperon_desktop_shell_run";
inline constexpr int SHELL_CLOSED = 1;
inline constexpr int SHELL_NO_DISPLAY = 0;
inline constexpr int SHELL_FAILED = -1;
using ShellEntry = int (*)(int version, const DesktopLaunch* launch, char* error, std::size_t error_size);

}  // namespace vesperon::desktop
