#include "store/read_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesperon::store {

StoreFile read_store_file_uncached(const fs::path& path, const fs::path& display_root);

namespace {

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

Identity identity_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

struct Entry {
  Identity identity;
  fs::path display_root;
  std::shared_ptr<const StoreFile> file;
  bool racy = false;       // modified within RACY_WINDOW of being read: compare bytes before use
  std::uint64_t used = 0;  // tick of the last use, for eviction
};

// Whether a file modified at `modified` could still change unseen, judged at `now`.
bool is_racy(const timespec& modified, const timespec& now) {
  return now.tv_sec - modified.tv_sec <= RACY_WINDOW.count();
}

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;  // by path; all guarded by mutex
  std::size_t text_bytes = 0;
  std::size_t budget = READ_CACHE_BUDGET;
  std::uint64_t tick = 0;
  std::size_t hits = 0;
  std::size_t misses = 0;

  void erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
    text_bytes -= it->second.file->text.size();
    entries.erase(it);
  }
  void evict_locked() {
    while (text_bytes > budget && !entries.empty()) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      erase_locked(oldest);
    }
  }
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::optional<std::string> read_all(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += std::size_t(n);
  }
  return bytes;
}

// The cached answer for the open file `fd`, or nothing when it must be read and parsed.
std::shared_ptr<const StoreFile> lookup(const std::string& key, int fd, const Identity& identity,
                                        const fs::path& display_root) {
  Cache& c = cache();
  std::shared_ptr<const StoreFile> file;
  {
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return nullptr;
    if (!(it->second.identity == identity) || it->second.display_root != display_root) {
      c.erase_locked(it);
      return nullptr;
    }
    it->second.used = ++c.tick;
    if (!it->second.racy) {
      ++c.hits;
      return it->second.file;
    }
    file = it->second.file;
  }
  // A racy entry: the bytes decide, read outside the lock. Equal bytes seen once the window has passed
  // settle it: any later change moves the modification time past the window, so the identity shows it.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto bytes = read_all(fd, std::size_t(identity.size));
  if (!bytes || *bytes != file->text) return nullptr;
  std::lock_guard lock(c.mutex);
  ++c.hits;
  if (auto it = c.entries.find(key); it != c.entries.end() && it->second.file == file)
    it->second.racy = is_racy(identity.modified, now);
  return file;
}

void remember(const std::string& key, const Identity& identity, const fs::path& display_root,
              std::shared_ptr<const StoreFile> file, const timespec& read_at) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  ++c.misses;
  if (file->text.size() > c.budget) return;
  if (auto it = c.entries.find(key); it != c.entries.end()) c.erase_locked(it);
  c.text_bytes += file->text.size();
  c.entries.emplace(key, Entry{identity, display_root, std::move(file), is_racy(identity.modified, read_at), ++c.tick});
  c.evict_locked();
}

}  // namespace

std::shared_ptr<const StoreFile> read_store_file_shared(const fs::path& path, const fs::path& display_root) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat before {};
  if (fd < 0 || ::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    // Gone, unreadable or not a file: the uncached read words the damage as it always has.
    if (fd >= 0) ::close(fd);
    forget_store_file(path);
    return std::make_shared<const StoreFile>(read_store_file_uncached(path, display_root));
  }
  const Identity identity = identity_of(before);
  const std::string key = path.string();
  if (auto cached = lookup(key, fd, identity, display_root)) {
    ::close(fd);
    return cached;
  }
  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  auto file = std::make_shared<const StoreFile>(read_store_file_uncached(path, display_root));
  // Kept only when what was parsed is the file that was opened and it did not change meanwhile.
  struct stat after {};
  const bool same = ::fstat(fd, &after) == 0 && identity_of(after) == identity &&
                    ::stat(path.c_str(), &after) == 0 && identity_of(after) == identity &&
                    file->text.size() == std::size_t(identity.size);
  ::close(fd);
  if (same) remember(key, identity, display_root, file, read_at);
  return file;
}

void forget_store_file(const fs::path& path) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (auto it = c.entries.find(path.string()); it != c.entries.end()) c.erase_locked(it);
}

ReadCacheUsage read_cache_usage() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return {c.entries.size(), c.text_bytes, c.hits, c.misses};
}

void clear_read_cache(std::size_t budget) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
  c.text_bytes = 0;
  c.budget = budget;
  c.hits = c.misses = 0;
}

}  // namespace vesperon::store
