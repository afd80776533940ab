/*
 * Finds the shell module beside the running executable, loads it and turns the entry's integer
 * answer into a ShellEnd or an exception.
 */
#include "desktop/shell_loader.hpp"

#include <dlfcn.h>

#include <array>
#include <system_error>

namespace vesperon::desktop {

namespace fs = std::filesystem;

fs::path desktop_shell_module_path() {
  std::error_code ec;
  // The kernel's link names the real binary, so the result depends neither on the working
  // directory nor on how the program was started.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ShellLoadError("cannot find the running executable: " + ec.message());
  return executable.parent_path() / "vesperon-desktop-shell.so";
}

ShellEnd run_desktop_shell_module(const DesktopLaunch& launch, const fs::path& module) {
  // RTLD_LOCAL: the toolkit's symbols stay the module's; RTLD_NOW: a missing library fails here, not
  // in the middle of the window loop.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may answer null, and building a string from null is undefined, hence the "unknown"
    // stand-by below.
    const char* reason = ::dlerror();
    throw ShellLoadError("cannot load the desktop shell " + module.string() + ": " + (reason ? reason : "unknown"));
  }
  auto entry = reinterpret_cast<ShellEntry>(::dlsym(handle, SHELL_ENTRY_SYMBOL));
  if (entry == nullptr) throw ShellLoadError(module.string() + " has no " + SHELL_ENTRY_SYMBOL);
  // Zero-filled, so the text thrown below is a valid, if empty, string even when the entry writes
  // nothing.
  std::array<char, 1024> error{};
  switch (entry(SHELL_MODULE_VERSION, &launch, error.data(), error.size())) {
    case SHELL_CLOSED:
      return ShellEnd::closed;
    case SHELL_NO_DISPLAY:
      return ShellEnd::no_display;
    default:
      throw std::runtime_error(error.data());
  }
}

}  // namespace vesperon::desktop
