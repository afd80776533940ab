// The exported entry of vesperon-desktop-shell.so (shell_module.hpp): the launch record becomes the
// shell's options and the window loop runs on the caller's thread.
#include "desktop/shell_module.hpp"

#include <cstring>
#include <exception>
#include <type_traits>

#include "desktop/shell.hpp"

namespace {

void copy_message(const char* message, char* error, std::size_t error_size) {
  // Without room for even the terminator there is nothing that can be written.
  if (error == nullptr || error_size == 0) return;
  // strncpy adds no terminator when the message fills the space, so the last byte is set by hand:
  // a 1024-byte buffer carries at most 1023 characters.
  std::strncpy(error, message, error_size - 1);
  error[error_size - 1] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vesperon_desktop_shell_run(
    int version, const vesperon::desktop::DesktopLaunch* launch, char* error, std::size_t error_size) {
  using namespace vesperon::desktop;
  // The loader casts the looked-up symbol to ShellEntry unchecked; this ties the two signatures
  // together at compile time.
  static_assert(std::is_same_v<decltype(&vesperon_desktop_shell_run), ShellEntry>);
  // Checked before any field of the record is read, because another version may lay the record out
  // differently.
  if (version != SHELL_MODULE_VERSION || launch == nullptr) {
    copy_message("the desktop shell module belongs to another build of the program", error, error_size);
    return SHELL_FAILED;
  }
  // No exception may leave this C entry, so every failure becomes text in `error` plus
  // SHELL_FAILED.
  try {
    ShellOptions options;
    options.host = launch->host;
    options.port = launch->port;
    options.path = launch->path;
    options.default_library_dir = launch->default_library_dir;
    options.media_dir = launch->media_dir;
    options.presentations_dir = launch->presentations_dir;
    options.browser_fallback = false;  // the launcher's decision
    // An empty callback leaves on_started unset, as calling an empty std::function throws.
    if (launch->on_window_ready) {
      options.on_started = [ready = launch->on_window_ready](ShellControl& control) {
        // The lambda holds its own copy of the control, which shares ownership of Impl, so the
        // launcher may keep and call it after on_started has returned.
        ready([control]() mutable { control.present_main_window(); });
      };
    }
    return run_desktop_shell(options) ? SHELL_CLOSED : SHELL_NO_DISPLAY;
  } catch (const std::exception& failure) {
    copy_message(failure.what(), error, error_size);
  } catch (...) {
    copy_message("unknown failure", error, error_size);
  }
  return SHELL_FAILED;
}
