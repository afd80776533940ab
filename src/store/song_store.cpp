// The song store's folders, its value rules (ids, flags, tempo) and its changes: creating, editing,
// marking and deleting songs. Reading songs (listings, pages, search) is song_listing.cpp.
#include "store/song_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "library/library.hpp"
#include "store/song_pass.hpp"
#include "store/store_files.hpp"
#include "util/fs.hpp"
#include "util/iso_time.hpp"
#include "util/stable_id.hpp"
#include "util/text.hpp"

namespace vesperon::store {
namespace {

// ---- folders (guarded by dirs_mutex)
std::mutex dirs_mutex;
// Stays empty until a folder is first asked for. The first text is the songs folder, the second
// the playlists folder, and the two are replaced together.
std::optional<std::pair<std::string, std::string>> storage_dirs;  // guarded by dirs_mutex

// Hands out a copy made under the lock, so a caller's paths stay as they are when
// refresh_storage_dirs() replaces the pair. On first use the Library is asked with the mutex held,
// so songs_dir() and playlists_dir() must not call back into this function.
std::pair<std::string, std::string> current_dirs() {
  std::lock_guard<std::mutex> guard(dirs_mutex);
  if (!storage_dirs) storage_dirs.emplace(library::songs_dir(), library::playlists_dir());
  return *storage_dirs;
}

// Writes one song's entry back into its file, in the file's own shape.
void write_entry(const Song& song, const Json& entry) {
  const fs::path& path = song.location.source->path;
  // A copy, because the parsed document is shared with the read cache and with the other songs of
  // the file.
  Json document = song.location.source->document();
  const files::Shape shape = files::shape_of(document);
  // The pointers lead into the copy, so the assignment below changes document itself. For a file
  // that is one lone song the single pointer is the root, and the entry replaces the whole
  // document.
  std::vector<Json*> entries = files::entries_of(document, shape);
  if (song.location.position >= entries.size())
    throw util::IoError("song entry moved while being written: " + path.string());
  *entries[song.location.position] = entry;
  write_json(path, document);
}

// The song a change is about. When it is not found and a song file is damaged, the song may well be in
// that file: the change is refused with the file's name rather than answered as "not found".
std::optional<Song> song_to_change(std::int64_t owner, std::int64_t song_id) {
  const pass::Pass pass = pass::owner_pass(owner);
  for (const pass::EntryRef& ref : pass.entries)
    if (ref.id == song_id) return pass.build(ref);
  // Checked only after the search, so a song found in a readable file can still be changed while
  // another file is damaged.
  if (!pass.damaged.empty()) refuse_for_damage("Lagu tidak dapat disimpan", pass.damaged.front());
  return std::nullopt;
}

// The reference points into the document that song.location.source keeps alive and must not
// outlive it. Callers that edit the entry copy it first.
const Json& location_entry(const Song& song) {
  const Json& document = song.location.source->document();
  return *files::entries_of(document, files::shape_of(document)).at(song.location.position);
}

}  // namespace

// ---- folders ------------------------------------------------------------------------------------------

std::string songs_folder() { return current_dirs().first; }
std::string playlists_folder() { return current_dirs().second; }

void refresh_storage_dirs() {
  // The Library is asked before the lock is taken, so the mutex is held just for the swap.
  std::pair<std::string, std::string> fresh{library::songs_dir(), library::playlists_dir()};
  std::lock_guard<std::mutex> guard(dirs_mutex);
  storage_dirs = std::move(fresh);
}

void reset_storage_defaults() {
  auto guard = lock_store_writes();
  const fs::path songs = songs_folder();
  const fs::path playlists = playlists_folder();
  for (const fs::path& folder : {songs, playlists}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) util::throw_io_error(folder, "cannot create folder", ec.value());
    // Paths are gathered first and deleted afterwards: whether a directory iterator notices
    // removals made during its walk is unspecified.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      // Lower-cased for the comparison only, so "OLD.JSON" is chosen too and deleted under its own
      // spelling.
      const std::string name = util::ascii_lower(it->path().filename().string());
      if (name.size() >= 5 && name.ends_with(".json")) doomed.push_back(it->path());
    }
    for (const fs::path& path : doomed) {
      std::error_code remove_ec;
      fs::remove(path, remove_ec);
    }
  }
  // The default files are written after the deletion, which would match their names too.
  write_json(songs / std::string(SONG_COLLECTIONS_FILENAME), Json{{"collections", Json::array({"Default"})}});
  write_json(songs / std::string(SONG_CATEGORIES_FILENAME), Json{{"categories", Json::array()}});
  write_json(songs / std::string(DEFAULT_SONGS_FILENAME), Json{{"user_id", 1}, {"songs", Json::array()}});
  write_json(playlists / std::string(DEFAULT_PLAYLIST_FILENAME), Json{{"user_id", 1}, {"playlists", Json::array()}});
}

// ---- values -------------------------------------------------------------------------------------------

std::optional<std::int64_t> integer_value(const Json& value) {
  // Booleans pass none of the tests here and give nothing, so callers that accept them convert
  // them before asking.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The largest 64-bit integer is about 9.223e18 and casting a double beyond the range is
    // undefined behaviour, so the limit stays a little below it. NaN and infinity are refused for
    // the same reason.
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return std::nullopt;
    // The fraction is cut towards zero: 12.9 gives 12 and -12.9 gives -12.
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = util::strip(value.get_ref<const std::string&>());
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // An empty text, or a sign with nothing after it, ends here.
  if (pos == text.size()) return std::nullopt;
  std::int64_t number = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined. With number at
    // 922337203685477580, a next digit 7 gives the limit 922337203685477580 and passes, reaching
    // exactly the largest value; a digit 8 gives the limit 922337203685477579 and is refused.
    if (number > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  // number is at most the largest int64, so the negation cannot overflow.
  return negative ? -number : number;
}

// The number 96.7 becomes 96 and the text " 120 " becomes 120, but the text "96.7" is not a whole
// number and gives null, as do true and an array.
Json tempo_value(const Json& given) {
  if (given.is_null() || (given.is_string() && given.get_ref<const std::string&>().empty())) return nullptr;
  if (const auto number = integer_value(given)) return *number;
  return nullptr;
}

// For a text only emptiness counts, so "0" and "false" are both true.
bool flag_truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

// Booleans are handled first because integer_value gives nothing for them. Null, an empty text and
// a text such as "12a" throw.
std::int64_t parse_song_id(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (const auto number = integer_value(value)) return *number;
  throw ConversionError("invalid song id: " + util::dump_compact(value));
}

// Goes through a JSON text so that both overloads follow one rule: " 12 " gives 12 and "1.5"
// throws.
std::int64_t parse_song_id(std::string_view text) { return parse_song_id(Json(std::string(text))); }

std::int64_t song_entry_id(const Json& entry, std::string_view filename, std::size_t position, std::string_view title,
                            std::unordered_set<std::int64_t>& used) {
  const auto it = entry.find("id");
  return pass::entry_id(it == entry.end() ? nullptr : &*it, filename, position, title, used);
}

// The first entry with a given id keeps it and a later duplicate gets a derived one. Two passes
// therefore agree on ids only when they visit the same entries in the same order, with the same
// filenames, positions and titles.
std::int64_t pass::entry_id(const Json* it, std::string_view filename, std::size_t position, std::string_view title,
                            std::unordered_set<std::int64_t>& used) {
  std::optional<std::int64_t> candidate;
  // Null and an empty text mean that the entry has no id, and so does zero below. A text that is
  // not a number leaves candidate empty instead of throwing, so one odd id does not stop a pass.
  if (it && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty())) {
    candidate = it->is_boolean() ? std::optional<std::int64_t>(it->get<bool>() ? 1 : 0) : integer_value(*it);
    if (candidate && *candidate == 0) candidate.reset();
  }
  std::int64_t id;
  if (candidate && !used.contains(*candidate)) {
    id = *candidate;
  } else {
    // An entry at position 2 of "db_song.json" titled "Pagi" derives its id from
    // "songs/db_song.json/2/Pagi". While the result is taken, it replaces "songs" at the front and
    // the derivation is repeated.
    const std::string tail =
        "/" + std::string(filename) + "/" + std::to_string(position) + "/" + std::string(title);
    id = util::stable_id("songs" + tail);
    while (used.contains(id)) id = util::stable_id(std::to_string(id) + tail);
  }
  used.insert(id);
  return id;
}

// Takes the write lock itself, since it may create a file. create_song calls it with the lock
// already held, so lock_store_writes must let the same thread enter again.
std::pair<fs::path, Json> JsonStore::song_album(std::int64_t owner) {
  auto guard = lock_store_writes();
  const fs::path folder = songs_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) util::throw_io_error(folder, "cannot create folder", ec.value());
  // The first readable album of the owner in name order is used. Lone songs and plain lists are
  // not chosen, even when their songs belong to the owner.
  for (const fs::path& path : song_files(folder)) {
    // A damaged file is never written, so a damaged album of this owner is passed over: the song goes
    // into a new album instead, and both are listed once the damaged one is mended.
    files::SongFileRead read = files::read_song_file(path);
    if (read.file && read.file->shape == files::Shape::Album && files::album_owner(read.file->document) == owner)
      return {path, std::move(read.file->document)};
  }
  Json album{{"user_id", owner}, {"songs", Json::array()}};
  const std::string content = util::dump_store_json(album);
  fs::path path = folder / std::string(DEFAULT_SONGS_FILENAME);
  std::error_code exists_ec;
  // symlink_status looks at the name itself, so a symbolic link whose target is gone still counts
  // as taken.
  if (fs::exists(fs::symlink_status(path, exists_ec))) {
    // "db_song_<owner>.json", or the first free name after it when something else took that name.
    path = util::first_free_name(folder, "db_song_" + std::to_string(owner), ".json", "_", 2);
  }
  // Finding a free name and creating the file are two steps, so the name may be taken in between;
  // another is then looked for.
  while (!util::create_exclusive(path, content, 0644))
    path = util::first_free_name(folder, "db_song_" + std::to_string(owner), ".json", "_", 2);
  return {path, std::move(album)};
}

// The values are settled before the catalogues and the song are written, so an id that is not a
// number throws before either changes. The owner's empty album may already have been created by
// then.
std::optional<Song> JsonStore::create_song(std::int64_t owner, const Json& fields) {
  auto guard = lock_store_writes();
  auto [album_path, album] = song_album(owner);

  // Stands when the title is missing, null, empty, false or zero. A title of another type is kept
  // as its JSON text, so the number 123 becomes "123".
  std::string title = "Lagu Baru";
  if (const auto it = fields.find("title"); it != fields.end() && flag_truth(*it))
    title = it->is_string() ? it->get<std::string>() : util::dump_compact(*it);

  std::int64_t id;
  const auto given_id = fields.find("id");
  if (given_id != fields.end() && !given_id->is_null() &&
      !(given_id->is_string() && given_id->get_ref<const std::string&>().empty())) {
    id = parse_song_id(*given_id);
  } else {
    const size_t count = album["songs"].size();
    // The song count and the current time go into the text, so a second song with the same title
    // does not derive its id from the same input.
    id = util::stable_id("songs/" + album_path.filename().string() + "/" + std::to_string(count) + "/" + title + "/" +
                         util::iso_utc_micro());
  }

  std::string collection;
  if (const auto it = fields.find("collection"); it != fields.end() && it->is_string())
    collection = util::strip(it->get_ref<const std::string&>());
  // A missing, blank or non-text collection ends up here.
  if (collection.empty()) collection = DEFAULT_SONG_COLLECTION;
  Json category = files::given_or_empty(fields, "category");

  Json entry = Json::object();
  entry["id"] = id;
  entry["title"] = title;
  entry["collection"] = collection;
  entry["category"] = category;
  entry["key"] = files::given_or_empty(fields, "key");
  // fields is const, and operator[] on a const object requires the key to exist, hence the
  // contains() test before it.
  entry["tempo"] = fields.contains("tempo") ? tempo_value(fields["tempo"]) : Json(nullptr);
  entry["note"] = files::given_or_empty(fields, "note");
  entry["lyrics"] = files::given_or_empty(fields, "lyrics");
  entry["chord"] = files::given_or_empty(fields, "chord");
  entry["is_favorite"] = fields.contains("is_favorite") ? flag_truth(fields["is_favorite"]) : false;
  const auto style = fields.find("text_style");
  entry["text_style"] = style != fields.end() && style->is_object() ? *style : Json::object();
  entry["created_at"] = files::today_local();

  // Catalogues come before the album: if the album cannot be written, an unused name may remain,
  // but no song is stored whose collection was not first offered to the catalogue.
  create_song_collection(owner, collection);
  if (category.is_string() && !util::strip(category.get_ref<const std::string&>()).empty())
    create_song_category(owner, category.get_ref<const std::string&>());

  album["songs"].push_back(std::move(entry));
  write_json(album_path, album);
  // Read back from the store, so the caller gets the song as a listing would build it.
  return get_song(owner, id);
}

std::optional<Song> JsonStore::update_song(std::int64_t owner, std::int64_t song_id, const Json& fields) {
  auto guard = lock_store_writes();
  const std::optional<Song> song = song_to_change(owner, song_id);
  if (!song) return std::nullopt;
  // Other members of fields, such as id, user_id, is_favorite and created_at, are ignored.
  static constexpr std::string_view EDITABLE[] = {"title", "collection", "category", "key",       "tempo",
                                                  "note",  "lyrics",     "chord",    "text_style"};
  Json changes = Json::object();
  if (fields.is_object())
    for (std::string_view name : EDITABLE)
      if (const auto it = fields.find(name); it != fields.end()) changes[std::string(name)] = *it;
  if (changes.contains("tempo")) changes["tempo"] = tempo_value(changes["tempo"]);

  // Blank and non-text values add no catalogue name, but they are still stored in the entry below.
  for (std::string_view name : {std::string_view("collection"), std::string_view("category")}) {
    const auto it = changes.find(name);
    if (it == changes.end() || !it->is_string()) continue;
    const std::string value = util::strip(it->get_ref<const std::string&>());
    if (value.empty()) continue;
    if (name == "collection") {
      create_song_collection(owner, value);
    } else {
      create_song_category(owner, value);
    }
  }

  Json entry = location_entry(*song);
  // An entry without a usable id has one derived from its title and position. Writing that id down
  // keeps it the same when this change alters the title.
  entry["id"] = song->id;
  for (const auto& [name, value] : changes.items()) entry[name] = value;
  write_entry(*song, entry);
  return get_song(owner, song->id);
}

std::optional<Song> JsonStore::toggle_favorite(std::int64_t owner, std::int64_t song_id) {
  auto guard = lock_store_writes();
  const std::optional<Song> song = song_to_change(owner, song_id);
  if (!song) return std::nullopt;
  Json entry = location_entry(*song);
  // Flips the flag as the listing understood it and stores a real boolean, whatever type stood
  // there before. The lock spans read and write, so two toggles at once cancel out.
  entry["is_favorite"] = !song->is_favorite;
  write_entry(*song, entry);
  return get_song(owner, song->id);
}

int JsonStore::delete_songs(std::int64_t owner, const std::vector<std::int64_t>& song_ids) {
  auto guard = lock_store_writes();
  // Repeated ids collapse here. The result counts the entries dropped, so ids that match nothing
  // add nothing.
  const std::unordered_set<std::int64_t> wanted(song_ids.begin(), song_ids.end());
  if (wanted.empty()) return 0;
  return files::rewrite_owner_entries(owner, [&wanted](Json&, std::int64_t id) {
    return wanted.contains(id) ? files::EntryAction::Drop : files::EntryAction::Keep;
  });
}

}  // namespace vesperon::store
