#pragma once
// The one cache of the store: Library files as read and parsed (StoreFile), so a page or search that
// reads the same unchanged files again does not parse them again.
//
// An entry is used only while the file is provably the one that was parsed: same device, inode, size,
// modification and change time (to the nanosecond) as fstat of the file opened for this read. A file
// whose modification time is within RACY_WINDOW of when it was parsed could still change without any
// of these moving (timestamps are taken from a coarse clock, and FAT keeps two-second times), so such an
// entry is used only after its bytes compare equal to the file's. Every write through the store's
// writer drops the path's entry as well.
//
// Memory: entries are kept until their files' source text adds up to the budget, then the least
// recently used go; parsed trees are shared read-only (std::shared_ptr<const StoreFile>), never copied.
//
// Threads: any; one mutex guards the table, and is never held while reading or parsing a file.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "store/store_io.hpp"

namespace vesperon::store {

inline constexpr std::chrono::seconds RACY_WINDOW{3};
inline constexpr std::size_t READ_CACHE_BUDGET = std::size_t{64} << 20;  // bytes of source text

// The file as read_store_file answers it, from the cache when the file is unchanged.
std::shared_ptr<const StoreFile> read_store_file_shared(const fs::path& path, const fs::path& display_root);

// Drops the entry of `path` (after the store wrote, renamed or removed it).
void forget_store_file(const fs::path& path);

struct ReadCacheUsage {
  std::size_t files = 0;
  std::size_t text_bytes = 0;
  std::size_t hits = 0;    // answers without parsing since the last clear
  std::size_t misses = 0;  // answers that read and parsed
};
ReadCacheUsage read_cache_usage();
// Empties the cache and zeroes its counters; `budget` (bytes of source text) applies from then on.
void clear_read_cache(std::size_t budget = READ_CACHE_BUDGET);

}  // namespace vesperon::store
