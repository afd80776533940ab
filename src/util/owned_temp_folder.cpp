#include "util/owned_temp_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <string>
#include <vector>

#include "util/fs.hpp"

namespace vesperon::util {
namespace {

constexpr std::string_view MKDTEMP_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RANDOM_LENGTH = 6;
// A sweep can take a folder between its mkdtemp and its lock; the creator then makes another.
constexpr int CREATE_ATTEMPTS = 100;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

UniqueFd open_folder_at(int parent_fd, const char* name) {
  return UniqueFd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in the folder open at `fd`, read through a descriptor of their own so `fd` keeps its offset.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  const int walk_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (walk_fd < 0) return names;
  DIR* dir = ::fdopendir(walk_fd);
  if (!dir) {
    ::close(walk_fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Empties the folder open at `fd`. Every step is relative to an open folder and never follows a symbolic
// link, so nothing outside the folder can be reached: a link is removed as the link it is.
bool empty_folder(int fd) {
  bool emptied = true;
  for (const auto& name : names_in(fd)) {
    struct stat entry;
    if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      emptied = false;
      continue;
    }
    if (S_ISDIR(entry.st_mode)) {
      const UniqueFd child = open_folder_at(fd, name.c_str());
      emptied = child && empty_folder(child.get()) && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
    } else {
      emptied = ::unlinkat(fd, name.c_str(), 0) == 0 && emptied;
    }
  }
  return emptied;
}

// Removes the folder `name` in `parent_fd` when it is a real folder of this user that nobody holds.
bool remove_if_abandoned(int parent_fd, const std::string& name) {
  struct stat seen;
  if (::fstatat(parent_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) return false;
  const UniqueFd folder = open_folder_at(parent_fd, name.c_str());
  struct stat opened;
  if (!folder || ::fstat(folder.get(), &opened) != 0 || !same_file(seen, opened)) return false;
  // Held: its creator lives. Any other failure: locks cannot be told here, so it is kept too.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Between the look and the lock, a sweep elsewhere may have removed it and mkdtemp reused the name.
  struct stat now;
  if (::fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) return false;
  return empty_folder(folder.get()) && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

// True when `path` still names the folder open at `fd` (a sweep removes a folder only while holding it).
bool still_named(const std::string& path, int fd) {
  struct stat named, opened;
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && same_file(named, opened);
}

}  // namespace

OwnedTempFolder OwnedTempFolder::create(std::string_view prefix, const fs::path& parent) {
  const fs::path where = parent.empty() ? fs::temp_directory_path() : parent;
  const std::string stem = std::string(prefix) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    std::string pattern = (where / (stem + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw_io_error(pattern, "cannot create", errno);
    UniqueFd lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock) {
      if (errno == ENOENT) continue;  // already swept
      const int error = errno;      // out of descriptors, say: trying again would only leave more folders
      ::rmdir(pattern.c_str());
      throw_io_error(pattern, "cannot open", error);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;  // a sweep is removing it
    // Locked, or on a file system without locks, where no sweep can lock it either and it is kept.
    if (still_named(pattern, lock.get())) return OwnedTempFolder(fs::path(pattern), std::move(lock));
  }
  throw_io_error(where / stem, "cannot create", EEXIST);
}

OwnedTempFolder::~OwnedTempFolder() { remove(); }

OwnedTempFolder::OwnedTempFolder(OwnedTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

OwnedTempFolder& OwnedTempFolder::operator=(OwnedTempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

// The folder goes before its lock, so no sweep ever sees it free while it is still in use.
void OwnedTempFolder::remove() noexcept {
  if (path_.empty()) return;
  if (lock_ && empty_folder(lock_.get())) ::rmdir(path_.c_str());
  lock_.reset();
  path_.clear();
}

bool is_owned_temp_folder_name(std::string_view name, std::string_view prefix) noexcept {
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  if (rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string_view random = rest.substr(dash + 1);
  return random.size() == RANDOM_LENGTH && random.find_first_not_of(MKDTEMP_ALPHABET) == std::string_view::npos;
}

std::size_t sweep_abandoned_temp_folders(const fs::path& parent, std::string_view prefix) noexcept {
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return 0;
  std::size_t removed = 0;
  try {
    for (const auto& name : names_in(parent_fd.get())) {
      if (is_owned_temp_folder_name(name, prefix) && remove_if_abandoned(parent_fd.get(), name)) ++removed;
    }
  } catch (const std::bad_alloc&) {
    // A sweep is a courtesy; running out of memory here must not end the caller.
  }
  return removed;
}

}  // namespace vesperon::util
