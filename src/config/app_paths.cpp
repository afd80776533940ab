/*
 * Decides once per process whether the program runs installed or from its source tree, and derives
 * the app, resources and static folders from that answer.
 */
#include "config/app_paths.hpp"

#include "util/fs.hpp"

namespace vesperon::config {

bool is_packaged_executable(const fs::path& executable, const fs::path& source_root) {
  std::error_code ec;
  // A missing source tree, or an error while looking for it, counts as packaged.
  if (source_root.empty() || !fs::exists(source_root / "src" / "launcher", ec)) return true;
  return !util::is_inside(executable, source_root / "build");
}

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

bool is_packaged() {
#ifdef VESPERON_PACKAGED
  return true;
#else
  // Initialised once, even with concurrent first callers, so the answer cannot change mid-run.
  static const bool packaged = is_packaged_executable(executable_path(), VESPERON_SOURCE_ROOT);
  return packaged;
#endif
}

fs::path app_dir() {
  if (is_packaged()) {
    fs::path exe = executable_path();
    return util::resolved(exe.empty() ? fs::current_path() : exe.parent_path());
  }
  return util::resolved(fs::path(VESPERON_SOURCE_ROOT));
}

fs::path resources_dir() { return app_dir() / "resources"; }

fs::path static_folder() { return resources_dir() / "static"; }

}  // namespace vesperon::config
