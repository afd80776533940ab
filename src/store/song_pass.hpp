#pragma once
// One pass over an owner's song entries, shared by the song store's reading side (song_listing.cpp) and
// its changes (song_store.cpp). Not for use outside src/store.
//
// A pass reads every song file once (from the read cache when unchanged) and gives every entry of the
// owner its id; songs are built afterwards, only for the entries a caller wants.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/song_store.hpp"
#include "store/store_files.hpp"

namespace vesperon::store::pass {

struct LoadedFile {
  files::SongFile file;  // path, file name and shape; its document stays empty (the source holds it)
  std::shared_ptr<const SongSource> source;
  SongDate mtime;
};

struct EntryRef {
  const Json* entry;
  std::size_t file_index;
  std::size_t position;  // 0-based among the file's entries
  std::int64_t id;
  std::string title;
};

struct Pass {
  std::vector<LoadedFile> files;
  std::vector<EntryRef> entries;
  std::vector<LibraryWarning> damaged;  // song files left out, in name order
  std::int64_t owner = 1;

  Song build(const EntryRef& ref) const;
};

// The id of an entry within one pass (see song_entry_id), from its `id` member (null when it has none).
std::int64_t entry_id(const Json* id, std::string_view filename, std::size_t position, std::string_view title,
                      std::unordered_set<std::int64_t>& used);

// Every usable song file of the store's songs folder, with the owner's entries. Throws ConversionError
// for an owner that is not a number.
Pass owner_pass(std::int64_t owner);

}  // namespace vesperon::store::pass
