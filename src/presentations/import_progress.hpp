#pragma once
// What the imports running now are doing, for the page that polls while its upload is being rendered.
// Keys are chosen by the page (one per upload) and kept per owner, so nobody reads another account's
// progress; an entry lives exactly as long as its import (the Tracker that made it).
//
// Threads: any thread; one mutex guards the table. Bounded: at most MAX_TRACKED_IMPORTS entries, and
// a key that does not fit the key rule is simply not tracked.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "presentations/presentation_import.hpp"

namespace vesperon::presentations {

inline constexpr std::size_t MAX_TRACKED_IMPORTS = 256;
inline constexpr std::size_t MAX_IMPORT_KEY_LENGTH = 64;

// 1 to 64 characters of [A-Za-z0-9_-].
bool is_valid_import_key(std::string_view key);

class ImportProgressTable {
 public:
  // Holds one entry while an import runs; the entry goes when the Tracker does.
  class Tracker {
   public:
    Tracker() = default;
    Tracker(Tracker&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}
    Tracker& operator=(Tracker&&) = delete;
    ~Tracker();
    // Records the import's state (a no-op for an untracked import).
    void update(const ImportProgress& progress) const;

   private:
    friend class ImportProgressTable;
    Tracker(ImportProgressTable* table, std::pair<std::int64_t, std::string> key) : table_(table), key_(std::move(key)) {}
    ImportProgressTable* table_ = nullptr;
    std::pair<std::int64_t, std::string> key_;
  };

  // Starts tracking (owner, key); untracked when the key is invalid, already in use or the table is full.
  Tracker track(std::int64_t owner, std::string_view key);
  std::optional<ImportProgress> get(std::int64_t owner, std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::int64_t, std::string>, ImportProgress> entries_;  // guarded by mutex_
};

}  // namespace vesperon::presentations
