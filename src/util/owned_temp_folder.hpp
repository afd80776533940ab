#pragma once
// Temporary folders that tell whether their creator still lives. The creator holds an exclusive flock on
// the folder itself for as long as it uses it, so a process killed half-way (SIGKILL, the out-of-memory
// killer, a crash) leaves a folder nobody holds, which a later sweep tells apart from one in use by any
// process, this one included. A lock dies with its process, so unlike a recorded process id it cannot be
// fooled by a reused id; the id in the name is there for people looking at the folder.
//
// Names: "<prefix><pid>-XXXXXX" (mkdtemp's six characters). The sweep touches only names of exactly this
// shape, so folders made by anything else under a similar name are never taken for abandoned ones.
//
// Errors: OwnedTempFolder::create throws util::IoError; removal and the sweep never throw.
// Threads: an OwnedTempFolder belongs to one thread at a time; sweeps may run anywhere, at any time,
// alongside creators in this and other processes.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vesperon::util {

namespace fs = std::filesystem;

// A folder of our own in the temporary folder, removed (then unlocked) when destroyed. Movable.
class OwnedTempFolder {
 public:
  // A new, locked folder "<prefix><pid>-XXXXXX" in `parent` (empty: the system's temporary folder).
  // Throws util::IoError when no folder can be made there.
  static OwnedTempFolder create(std::string_view prefix, const fs::path& parent = {});

  ~OwnedTempFolder();
  OwnedTempFolder(OwnedTempFolder&& other) noexcept;
  OwnedTempFolder& operator=(OwnedTempFolder&& other) noexcept;
  OwnedTempFolder(const OwnedTempFolder&) = delete;
  OwnedTempFolder& operator=(const OwnedTempFolder&) = delete;

  const fs::path& path() const noexcept { return path_; }

 private:
  OwnedTempFolder(fs::path path, UniqueFd lock) noexcept : path_(std::move(path)), lock_(std::move(lock)) {}
  void remove() noexcept;

  fs::path path_;
  UniqueFd lock_;  // the folder itself, opened and flock'ed; closing it is what frees the folder
};

// True for "<prefix><digits>-XXXXXX" with mkdtemp's alphabet, the only names the sweep considers.
bool is_owned_temp_folder_name(std::string_view name, std::string_view prefix) noexcept;

// Removes every folder directly in `parent` whose name is one of ours for `prefix` and whose lock nobody
// holds, with everything in it. Left alone: other names; entries that are not real folders (a symbolic
// link is never followed, neither the entry nor anything inside); folders of other users; folders whose
// lock is held, or cannot be tried on this file system. Returns how many folders were removed.
std::size_t sweep_abandoned_temp_folders(const fs::path& parent, std::string_view prefix) noexcept;

}  // namespace vesperon::util
