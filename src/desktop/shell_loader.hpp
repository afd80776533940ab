#pragma once
// The launcher's side of the desktop shell module (shell_module.hpp): finds it beside the running
// executable, loads it with dlopen and runs its entry. No toolkit library is linked here.
//
// Errors: a module that is missing, will not load (a desktop library absent on this machine), lacks
// its entry or comes from another build throws ShellLoadError with the loader's reason; the caller
// then falls back to the default browser. Threads: call from the main thread, once; the module is
// never unloaded (GTK cannot be unloaded safely).
#include <filesystem>
#include <stdexcept>
#include <string>

#include "desktop/shell_module.hpp"

namespace vesperon::desktop {

class ShellLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "vesperon-desktop-shell.so" in the folder of the running executable.
std::filesystem::path desktop_shell_module_path();

// How a run of the shell ended.
enum class ShellEnd { closed, no_display };

// Loads `module` and runs the window loop on the calling thread (see ShellEntry). Throws
// ShellLoadError as above, and std::runtime_error with the shell's own message when it failed.
ShellEnd run_desktop_shell_module(const DesktopLaunch& launch,
                                  const std::filesystem::path& module = desktop_shell_module_path());

}  // namespace vesperon::desktop
