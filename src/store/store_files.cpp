/*
 * Brings song files of three shapes (an album object, a plain array, a lone song) to one list of
 * entries and writes changes back in the shape they came in. read_song_file_shared classifies a
 * parsed file and yields its document or its damage, and read_song_file copies that document so
 * that it can be edited. entries_of points into the document, and the owner and title helpers
 * decide whose an entry is and what its id derives from. rewrite_owner_entries joins these steps
 * into one read, visit and write run, for which its caller must hold the store's write lock.
 */
#include "store/store_files.hpp"

#include "store/read_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::store {
namespace files {

// An object whose "songs" is not an array counts as a lone song. So does a bare number or text,
// which shape_fault then reports.
Shape shape_of(const Json& document) {
  if (document.is_object()) {
    const auto it = document.find("songs");
    if (it != document.end() && it->is_array()) return Shape::Album;
  }
  if (document.is_array()) return Shape::Array;
  return Shape::Single;
}

// Positions count objects only: in [{}, 5, {}] the second object has position 1. The pointers stay
// good only while the document lives and its list is not resized. The shape must come from
// shape_of on the same document.
std::vector<Json*> entries_of(Json& document, Shape shape) {
  std::vector<Json*> entries;
  Json* list = nullptr;
  if (shape == Shape::Album) list = &document["songs"];
  if (shape == Shape::Array) list = &document;
  if (!list) {
    if (document.is_object()) entries.push_back(&document);
    return entries;
  }
  for (Json& element : *list)
    if (element.is_object()) entries.push_back(&element);
  return entries;
}

// Walks in the same order as the overload above, so a position found in a const document fits an
// editable copy of it.
std::vector<const Json*> entries_of(const Json& document, Shape shape) {
  std::vector<const Json*> entries;
  const Json* list = nullptr;
  if (shape == Shape::Album) list = &document.at("songs");
  if (shape == Shape::Array) list = &document;
  if (!list) {
    if (document.is_object()) entries.push_back(&document);
    return entries;
  }
  for (const Json& element : *list)
    if (element.is_object()) entries.push_back(&element);
  return entries;
}

// Nothing means that no owner is stated: absent, null, an empty text, false or zero. True is owner
// 1 and "12" is owner 12, while a text such as "abc" throws.
std::optional<std::int64_t> owner_value(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return std::nullopt;
  if (value->is_boolean()) {
    if (!value->get<bool>()) return std::nullopt;
    return 1;
  }
  const std::optional<std::int64_t> number = integer_value(*value);
  if (!number) throw ConversionError("invalid owner id: " + util::dump_compact(*value));
  if (*number == 0) return std::nullopt;
  return number;
}

namespace {
// The pointer leads into object, so it is good only as long as that value stays in place.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

// An unstated user_id falls through to workspace_id: user_id 0 with workspace_id 4 gives 4. Owner
// 1 takes albums that state neither.
std::int64_t album_owner(const Json& document) {
  if (auto owner = owner_value(member(document, "user_id"))) return *owner;
  if (auto owner = owner_value(member(document, "workspace_id"))) return *owner;
  return 1;
}

bool has_own_owner(const Json& entry) {
  return owner_value(member(entry, "user_id")) || owner_value(member(entry, "workspace_id"));
}

// The entry's own owner wins over the album's. album is null for arrays and lone songs, where an
// entry without an owner belongs to 1.
std::int64_t entry_owner(const Json& entry, const Json* album) {
  if (auto owner = owner_value(member(entry, "user_id"))) return *owner;
  if (auto owner = owner_value(member(entry, "workspace_id"))) return *owner;
  if (album) return album_owner(*album);
  return 1;
}

// A missing or empty title falls back to the file name without its extension, so "pagi.json" gives
// "pagi".
std::string entry_title(const Json& entry, std::string_view filename) {
  if (const Json* title = member(entry, "title"); title && flag_truth(*title))
    return title->is_string() ? title->get<std::string>() : util::dump_compact(*title);
  return fs::path(std::string(filename)).stem().string();
}

// An empty text is returned as an empty text, not as absent. A number 7 becomes "7".
std::optional<std::string> member_text(const Json& entry, std::string_view name) {
  const Json* value = member(entry, name);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return util::dump_compact(*value);
}

namespace {
// The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
// comparison.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

std::string slug(std::string_view text) {
  if (!is_ascii(text)) return util::slugify(text);
  // The same rule as util::slugify, without the Unicode round trip that ASCII titles do not need.
  std::string out;
  // Remembers a run of other characters until a letter or digit follows, so a run becomes one
  // underscore and those at either end vanish: " Hello, World! " gives "hello_world".
  bool pending = false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending && !out.empty()) out.push_back('_');
      pending = false;
      out.push_back(c);
    } else {
      pending = true;
    }
  }
  return out.empty() ? std::string("item") : out;
}

std::string lower(std::string_view text) { return is_ascii(text) ? util::ascii_lower(text) : util::to_lower(text); }
std::string fold(std::string_view text) { return is_ascii(text) ? util::ascii_lower(text) : util::casefold(text); }

namespace {

// Where the value that makes a parsed song file unusable starts, and what is wrong with it; nothing when
// the file is a usable song file.
std::optional<std::pair<std::size_t, std::string>> shape_fault(const Json& document, Shape shape, std::string_view text) {
  if (!document.is_object() && !document.is_array())
    return std::pair{json_value_offset(text, {}), std::string("Isi file bukan lagu: harus berupa objek lagu, album, atau daftar lagu.")};
  // A lone song needs no particular member; entry_title and the owner helpers supply what is
  // absent.
  if (shape == Shape::Single) return std::nullopt;
  const Json& list = shape == Shape::Album ? document.at("songs") : document;
  // Stops at the first element that is not an object. The offset uses the 0-based index, the
  // message counts from one: index 2 is reported as "Lagu ke-3".
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_object()) continue;
    const std::optional<std::string_view> member = shape == Shape::Album ? std::optional<std::string_view>("songs") : std::nullopt;
    return std::pair{json_element_offset(text, member, i),
                     "Lagu ke-" + std::to_string(i + 1) + (shape == Shape::Album ? " di dalam \"songs\"" : "") +
                         " bukan objek."};
  }
  return std::nullopt;
}

}  // namespace

SharedSongFileRead read_song_file_shared(const fs::path& path) {
  const fs::path library_root = fs::path(songs_folder()).parent_path();
  const std::shared_ptr<const StoreFile> read = read_store_file_shared(path, library_root);
  SharedSongFileRead result;
  if (!read->document) {
    result.damage = read->damage;
    return result;
  }
  const Json& document = *read->document;
  result.shape = shape_of(document);
  if (auto fault = shape_fault(document, result.shape, read->text)) {
    result.damage = shape_warning(path, library_root, read->text, fault->first, std::move(fault->second));
    return result;
  }
  // The aliasing constructor points at the document but shares ownership of the whole StoreFile,
  // which therefore lives as long as the result does.
  result.document = std::shared_ptr<const Json>(read, &document);
  return result;
}

SongFileRead read_song_file(const fs::path& path) {
  SharedSongFileRead read = read_song_file_shared(path);
  SongFileRead result;
  if (!read.document) {
    result.damage = std::move(read.damage);
    return result;
  }
  // Copies the document, so edits to it do not reach the shared one.
  result.file = SongFile{path, path.filename().string(), *read.document, read.shape};
  return result;
}

SongDate modification_time(const fs::path& path) {
  using namespace std::chrono;
  // When stat fails, both values stay zero and the result is the start of the Unix epoch in local
  // time.
  struct stat info{};
  std::time_t seconds = 0;
  long nanoseconds = 0;
  if (::stat(path.c_str(), &info) == 0) {
    seconds = info.st_mtim.tv_sec;
    nanoseconds = info.st_mtim.tv_nsec;
  }
  std::tm local{};
  ::localtime_r(&seconds, &local);
  SongDate date;
  // tm_year counts from 1900 and tm_mon from zero: 124 and 2 mean March 2024.
  const year_month_day ymd{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                           day{static_cast<unsigned>(local.tm_mday)}};
  date.local = local_days{ymd} + hours{local.tm_hour} + minutes{local.tm_min} + std::chrono::seconds{local.tm_sec} +
               microseconds{nanoseconds / 1000};
  return date;
}

int rewrite_owner_entries(std::int64_t owner, const std::function<EntryAction(Json& entry, std::int64_t id)>& visit,
                          std::optional<std::string_view> refuse_as) {
  // Every file is read before the first is written, so a refused change writes nothing.
  std::vector<SongFile> readable;
  for (const fs::path& path : song_files(songs_folder())) {
    SongFileRead read = read_song_file(path);
    if (read.file) {
      readable.push_back(std::move(*read.file));
    } else if (refuse_as) {
      refuse_for_damage(*refuse_as, *read.damage);
    }
  }
  int touched = 0;
  // One set for all files, so a duplicate id in a later file is replaced as well. Only the owner's
  // entries add to it.
  std::unordered_set<std::int64_t> used;
  for (SongFile& file : readable) {
    const fs::path& path = file.path;
    const Json* album = file.shape == Shape::Album ? &file.document : nullptr;
    std::vector<Json*> entries = entries_of(file.document, file.shape);
    // Drops are only marked during the walk. Erasing at once would move the entries that the
    // pointers lead to.
    std::vector<bool> dropped(entries.size(), false);
    bool changed = false;
    bool any_dropped = false;
    for (size_t position = 0; position < entries.size(); ++position) {
      Json& entry = *entries[position];
      if (entry_owner(entry, album) != owner) continue;
      // Title and id are taken before visit runs, because visit may change the title from which an
      // id is derived.
      const std::string title = entry_title(entry, file.filename);
      const std::int64_t id = song_entry_id(entry, file.filename, position, title, used);
      const EntryAction action = visit(entry, id);
      if (action == EntryAction::Changed) {
        changed = true;
        ++touched;
      } else if (action == EntryAction::Drop) {
        dropped[position] = true;
        any_dropped = true;
        ++touched;
      }
    }
    if (!changed && !any_dropped) continue;
    // visit edited the entries in place, so the document already holds the changes.
    if (!any_dropped) {
      write_json(path, file.document);
      continue;
    }
    if (file.shape == Shape::Single) {
      std::error_code ec;
      // remove gives false without an error when the file is already gone, which is accepted.
      if (!fs::remove(path, ec) && ec) util::throw_io_error(path, "cannot delete", ec.value());
      continue;
    }
    Json kept = Json::array();
    for (size_t position = 0; position < entries.size(); ++position) {
      if (dropped[position]) continue;
      Json entry = std::move(*entries[position]);
      // An entry that relied on the album for its owner gets that owner written into it.
      if (file.shape == Shape::Album && !has_own_owner(entry)) entry["user_id"] = album_owner(file.document);
      kept.push_back(std::move(entry));
    }
    if (file.shape == Shape::Album) {
      // Only the list is replaced; the album's other members stay. An album or array that loses
      // its last song is kept as a file with an empty list.
      file.document["songs"] = std::move(kept);
      write_json(path, file.document);
    } else {
      write_json(path, kept);
    }
  }
  return touched;
}

}  // namespace files
}  // namespace vesperon::store
