#pragma once
// Reading song files and rewriting them in their own shape; shared by the song, catalogue and import
// code of the store. Not for use outside src/store.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/song_store.hpp"
#include "store/store_io.hpp"

namespace vesperon::store::files {

enum class Shape { Album, Array, Single };

Shape shape_of(const Json& document);

// The entries of a document (objects only), in file order.
std::vector<Json*> entries_of(Json& document, Shape shape);
std::vector<const Json*> entries_of(const Json& document, Shape shape);

// Owner of a value that may be absent: 0, null and "" count as absent. Throws ConversionError.
std::optional<std::int64_t> owner_value(const Json* value);
// The owner of an album document itself: `user_id`, else `workspace_id`, else 1.
std::int64_t album_owner(const Json& document);
// The owner of one entry, `album` being the document of an album file or null.
std::int64_t entry_owner(const Json& entry, const Json* album);
// True when the entry names an owner of its own.
bool has_own_owner(const Json& entry);

// `title`, else the file name without its last extension.
std::string entry_title(const Json& entry, std::string_view filename);

// A member as text: absent and null give nothing; a non-text value its compact JSON form.
std::optional<std::string> member_text(const Json& entry, std::string_view name);

// Lower-casing for search and comparisons: ASCII quickly, anything else through full Unicode rules.
std::string lower(std::string_view text);
// The slug of a title (util::slugify), with the same ASCII shortcut.
std::string slug(std::string_view text);
// Full case folding with the same ASCII shortcut.
std::string fold(std::string_view text);

struct SongFile {
  fs::path path;
  std::string filename;
  Json document;
  Shape shape = Shape::Single;
};

// One song file as read: its content, or why it cannot be used (never both). A file is damaged when it
// cannot be read, is not JSON, holds neither an object nor an array, or lists a song that is not an
// object: such a file is left out of every listing and never rewritten, so nothing in it is lost.
struct SongFileRead {
  std::optional<SongFile> file;
  std::optional<LibraryWarning> damage;
};
SongFileRead read_song_file(const fs::path& path);

// The same read without a copy of the document: shared with the read cache, read-only.
struct SharedSongFileRead {
  std::shared_ptr<const Json> document;  // set when the file is usable
  Shape shape = Shape::Single;
  std::optional<LibraryWarning> damage;
};
SharedSongFileRead read_song_file_shared(const fs::path& path);

// Last modification of a file as local time.
SongDate modification_time(const fs::path& path);

enum class EntryAction { Keep, Changed, Drop };

// Visits every entry of `owner` in every song file, in name order, with the entry's id as listing gives
// it. A file where something changed is written in its own shape; a file where entries were dropped is
// written as deleting songs does (a single-song file whose song was dropped is deleted). Returns the
// number of entries changed or dropped. Caller holds the write lock. Damaged files are skipped (their
// songs are not listed either); with `refuse_as` set the change is refused instead, before anything is
// written, when any song file is damaged (refuse_for_damage(*refuse_as, …)): a rename or delete of a
// collection must reach every song, also those of a file mended later.
int rewrite_owner_entries(std::int64_t owner, const std::function<EntryAction(Json& entry, std::int64_t id)>& visit,
                          std::optional<std::string_view> refuse_as = std::nullopt);

// Today's local date as "%Y-%m-%d", the creation date written for new and imported songs.
inline std::string today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

// A text member as written on create and import: the given value, else "".
inline Json given_or_empty(const Json& fields, std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end() || it->is_null()) return "";
  return *it;
}

}  // namespace vesperon::store::files
