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
#include "store/store_files.hpp"
#include "util/fs.hpp"
#include "util/iso_time.hpp"
#include "util/stable_id.hpp"
#include "util/text.hpp"

namespace vesperon::store {
namespace {

// ---- folders (guarded by dirs_mutex)
std::mutex dirs_mutex;
std::optional<std::pair<std::string, std::string>> storage_dirs;  // guarded by dirs_mutex

std::pair<std::string, std::string> current_dirs() {
  std::lock_guard<std::mutex> guard(dirs_mutex);
  if (!storage_dirs) storage_dirs.emplace(library::songs_dir(), library::playlists_dir());
  return *storage_dirs;
}

// ---- collections

// `collection`, else `song_collection`, else "Default"; trimmed. Non-text values count by their compact
// JSON form when they are truthy.
std::string collection_value(const Json* collection, const Json* song_collection) {
  auto text_of = [](const Json* value) -> std::string {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return flag_truth(*value) ? util::dump_compact(*value) : std::string();
  };
  std::string value = text_of(collection);
  if (value.empty()) value = text_of(song_collection);
  value = util::strip(value);
  return value.empty() ? std::string(DEFAULT_SONG_COLLECTION) : value;
}

// ---- listing

// A member as text: absent and null give nothing; a non-text value its compact JSON form.
std::optional<std::string> text_of_member(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return util::dump_compact(*value);
}

// The members build_song reads, found in one walk over the entry: a listing builds thousands of songs,
// and looking each name up on its own walks the entry's members a dozen times.
struct SongMembers {
  const Json* artist = nullptr;
  const Json* lyrics = nullptr;
  const Json* chord = nullptr;
  const Json* key = nullptr;
  const Json* tempo = nullptr;
  const Json* collection = nullptr;
  const Json* song_collection = nullptr;
  const Json* category = nullptr;
  const Json* note = nullptr;
  const Json* is_favorite = nullptr;
  const Json* text_style = nullptr;
  const Json* created_at = nullptr;
  const Json* slug = nullptr;

  explicit SongMembers(const Json& entry) {
    if (!entry.is_object()) return;
    // A parsed object holds each name once, so the first match is the one a lookup would find.
    for (const auto& [name, value] : entry.get_ref<const Json::object_t&>()) {
      const Json** slot = nullptr;
      switch (name.size()) {
        case 3: if (name == "key") slot = &key; break;
        case 4:
          if (name == "note") slot = &note;
          else if (name == "slug") slot = &slug;
          break;
        case 5:
          if (name == "chord") slot = &chord;
          else if (name == "tempo") slot = &tempo;
          break;
        case 6:
          if (name == "artist") slot = &artist;
          else if (name == "lyrics") slot = &lyrics;
          break;
        case 8: if (name == "category") slot = &category; break;
        case 10:
          if (name == "collection") slot = &collection;
          else if (name == "text_style") slot = &text_style;
          else if (name == "created_at") slot = &created_at;
          break;
        case 11: if (name == "is_favorite") slot = &is_favorite; break;
        case 15: if (name == "song_collection") slot = &song_collection; break;
        default: break;
      }
      if (slot && !*slot) *slot = &value;
    }
  }
};

Song build_song(const Json& entry, const files::SongFile& file, const std::shared_ptr<const SongSource>& source,
                size_t position, std::int64_t owner, std::int64_t id, std::string title, const SongDate& mtime) {
  const SongMembers members(entry);
  Song song;
  song.id = id;
  song.artist = text_of_member(members.artist);
  song.lyrics = text_of_member(members.lyrics);
  song.chord = text_of_member(members.chord);
  song.key = text_of_member(members.key);
  if (members.tempo && !members.tempo->is_null()) song.tempo = *members.tempo;
  song.collection = collection_value(members.collection, members.song_collection);
  song.category = text_of_member(members.category);
  song.note = text_of_member(members.note);
  if (members.is_favorite) song.is_favorite = flag_truth(*members.is_favorite);
  if (members.text_style && members.text_style->is_object()) song.text_style = *members.text_style;
  std::optional<SongDate> created;
  if (members.created_at) created = parse_date(*members.created_at);
  song.created_at = created.value_or(mtime);
  song.user_id = owner;
  song.filename = file.filename;
  const Json* slug = members.slug;
  if (slug && slug->is_string() && !slug->get_ref<const std::string&>().empty()) {
    song.slug = slug->get<std::string>();
  } else {
    song.slug = files::slug(title);
  }
  song.title = std::move(title);
  song.location = SongLocation{source, position};
  return song;
}

// One pass over an owner's entries: every file parsed once, every entry of the owner with its id. Songs
// are built afterwards, only for the entries a caller wants.
struct LoadedFile {
  files::SongFile file;
  std::shared_ptr<const SongSource> source;
  SongDate mtime;
};

struct EntryRef {
  const Json* entry;
  size_t file_index;
  size_t position;
  std::int64_t id;
  std::string title;
};

struct Pass {
  std::vector<LoadedFile> files;
  std::vector<EntryRef> entries;
  std::vector<LibraryWarning> damaged;  // song files left out, in name order

  Song build(const EntryRef& ref) const {
    const LoadedFile& loaded = files[ref.file_index];
    return build_song(*ref.entry, loaded.file, loaded.source, ref.position, owner, ref.id, ref.title, loaded.mtime);
  }
  std::int64_t owner = 1;
};

// Every song file of a folder as read (from the read cache when unchanged), in name order.
struct FileRead {
  fs::path path;
  files::SharedSongFileRead read;
};

std::vector<FileRead> read_song_files(const fs::path& folder) {
  std::vector<FileRead> reads;
  for (fs::path& path : song_files(folder)) {
    files::SharedSongFileRead read = files::read_song_file_shared(path);
    reads.push_back(FileRead{std::move(path), std::move(read)});
  }
  return reads;
}

Pass owner_pass_of(std::vector<FileRead> reads, std::int64_t owner) {
  Pass pass;
  pass.owner = owner;
  std::unordered_set<std::int64_t> used;
  pass.files.reserve(reads.size());
  for (FileRead& file : reads) {
    const fs::path& path = file.path;
    files::SharedSongFileRead& read = file.read;
    if (!read.document) {
      pass.damaged.push_back(std::move(*read.damage));
      continue;
    }
    LoadedFile loaded;
    loaded.file.path = path;
    loaded.file.filename = path.filename().string();
    loaded.file.shape = read.shape;
    loaded.mtime = files::modification_time(path);
    loaded.source = std::make_shared<const SongSource>(SongSource{path, std::move(read.document)});
    const size_t file_index = pass.files.size();
    pass.files.push_back(std::move(loaded));
    const LoadedFile& current = pass.files.back();
    const Json* album = current.file.shape == files::Shape::Album ? &current.source->document() : nullptr;
    const std::vector<const Json*> entries = files::entries_of(current.source->document(), current.file.shape);
    for (size_t position = 0; position < entries.size(); ++position) {
      const Json& entry = *entries[position];
      if (files::entry_owner(entry, album) != owner) continue;
      std::string title = files::entry_title(entry, current.file.filename);
      const std::int64_t id = song_entry_id(entry, current.file.filename, position, title, used);
      pass.entries.push_back(EntryRef{&entry, file_index, position, id, std::move(title)});
    }
  }
  return pass;
}

Pass owner_pass(const fs::path& folder, std::int64_t owner) { return owner_pass_of(read_song_files(folder), owner); }

// The last whole listing, kept while every song file it was built from is still the very tree the read
// cache hands out (a changed file is parsed into a new tree). The memo holds those trees, so a tree's
// address cannot be reused for another while it stands. One listing, the last owner's: the
// Studio and the song list ask for it on every load; building 20,000 songs again costs more than the
// parse the read cache saved. A folder with a damaged file is not kept (its warning must be read again).
struct ListingMemo {
  std::mutex mutex;
  std::string folder;                                 // guarded by mutex
  std::int64_t owner = 0;                             // guarded by mutex
  std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> trees;  // guarded by mutex
  std::shared_ptr<const SongListing> listing;         // guarded by mutex
};

ListingMemo& listing_memo() {
  static ListingMemo memo;
  return memo;
}

std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> trees_of(const std::vector<FileRead>& reads) {
  std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> trees;
  trees.reserve(reads.size());
  for (const FileRead& file : reads) trees.emplace_back(file.path, file.read.document);
  return trees;
}

// Positions in `chosen` in listing order: by case-folded title, then id.
std::vector<size_t> listing_order(const std::vector<const EntryRef*>& chosen) {
  std::vector<std::string> keys;
  keys.reserve(chosen.size());
  for (const EntryRef* ref : chosen) keys.push_back(files::fold(ref->title));
  std::vector<size_t> order(chosen.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (const int c = keys[a].compare(keys[b]); c != 0) return c < 0;
    return chosen[a]->id < chosen[b]->id;
  });
  return order;
}

// Songs of the chosen entries in listing order.
std::vector<Song> sorted_songs(const Pass& pass, const std::vector<const EntryRef*>& chosen) {
  const std::vector<size_t> order = listing_order(chosen);
  std::vector<Song> songs;
  songs.reserve(chosen.size());
  for (size_t i : order) songs.push_back(pass.build(*chosen[i]));
  return songs;
}

// One page of the chosen entries in listing order. Only the songs on the page are built: a page is
// often a small part of a large Library.
JsonPagination<Song> songs_page(const Pass& pass, const std::vector<const EntryRef*>& chosen, int page, int per_page) {
  const JsonPagination<size_t> positions = JsonPagination<size_t>::make(listing_order(chosen), page, per_page);
  JsonPagination<Song> result;
  result.page = positions.page;
  result.per_page = positions.per_page;
  result.total = positions.total;
  result.pages = positions.pages;
  result.has_prev = positions.has_prev;
  result.has_next = positions.has_next;
  result.prev_num = positions.prev_num;
  result.next_num = positions.next_num;
  result.items.reserve(positions.items.size());
  for (size_t i : positions.items) result.items.push_back(pass.build(*chosen[i]));
  return result;
}

std::vector<const EntryRef*> every_entry(const Pass& pass) {
  std::vector<const EntryRef*> all;
  all.reserve(pass.entries.size());
  for (const EntryRef& ref : pass.entries) all.push_back(&ref);
  return all;
}

std::vector<Song> list_songs_in(const fs::path& folder, std::int64_t owner) {
  const Pass pass = owner_pass(folder, owner);
  return sorted_songs(pass, every_entry(pass));
}


// Writes one song's entry back into its file, in the file's own shape.
void write_entry(const Song& song, const Json& entry) {
  const fs::path& path = song.location.source->path;
  Json document = song.location.source->document();
  const files::Shape shape = files::shape_of(document);
  std::vector<Json*> entries = files::entries_of(document, shape);
  if (song.location.position >= entries.size())
    throw util::IoError("song entry moved while being written: " + path.string());
  *entries[song.location.position] = entry;
  write_json(path, document);
}

// The song a change is about. When it is not found and a song file is damaged, the song may well be in
// that file: the change is refused with the file's name rather than answered as "not found".
std::optional<Song> song_to_change(std::int64_t owner, std::int64_t song_id) {
  const Pass pass = owner_pass(songs_folder(), owner);
  for (const EntryRef& ref : pass.entries)
    if (ref.id == song_id) return pass.build(ref);
  if (!pass.damaged.empty()) refuse_for_damage("Lagu tidak dapat disimpan", pass.damaged.front());
  return std::nullopt;
}

const Json& location_entry(const Song& song) {
  const Json& document = song.location.source->document();
  return *files::entries_of(document, files::shape_of(document)).at(song.location.position);
}

}  // namespace

// ---- folders ------------------------------------------------------------------------------------------

std::string songs_folder() { return current_dirs().first; }
std::string playlists_folder() { return current_dirs().second; }

void refresh_storage_dirs() {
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
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = util::ascii_lower(it->path().filename().string());
      if (name.size() >= 5 && name.ends_with(".json")) doomed.push_back(it->path());
    }
    for (const fs::path& path : doomed) {
      std::error_code remove_ec;
      fs::remove(path, remove_ec);
    }
  }
  write_json(songs / std::string(SONG_COLLECTIONS_FILENAME), Json{{"collections", Json::array({"Default"})}});
  write_json(songs / std::string(SONG_CATEGORIES_FILENAME), Json{{"categories", Json::array()}});
  write_json(songs / std::string(DEFAULT_SONGS_FILENAME), Json{{"user_id", 1}, {"songs", Json::array()}});
  write_json(playlists / std::string(DEFAULT_PLAYLIST_FILENAME), Json{{"user_id", 1}, {"playlists", Json::array()}});
}

// ---- values -------------------------------------------------------------------------------------------

std::optional<std::int64_t> integer_value(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = util::strip(value.get_ref<const std::string&>());
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == text.size()) return std::nullopt;
  std::int64_t number = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    if (number > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return negative ? -number : number;
}

Json tempo_value(const Json& given) {
  if (given.is_null() || (given.is_string() && given.get_ref<const std::string&>().empty())) return nullptr;
  if (const auto number = integer_value(given)) return *number;
  return nullptr;
}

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

std::int64_t parse_song_id(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (const auto number = integer_value(value)) return *number;
  throw ConversionError("invalid song id: " + util::dump_compact(value));
}

std::int64_t parse_song_id(std::string_view text) { return parse_song_id(Json(std::string(text))); }

std::int64_t song_entry_id(const Json& entry, std::string_view filename, std::size_t position, std::string_view title,
                            std::unordered_set<std::int64_t>& used) {
  std::optional<std::int64_t> candidate;
  if (const auto it = entry.find("id"); it != entry.end() && !it->is_null() &&
                                        !(it->is_string() && it->get_ref<const std::string&>().empty())) {
    candidate = it->is_boolean() ? std::optional<std::int64_t>(it->get<bool>() ? 1 : 0) : integer_value(*it);
    if (candidate && *candidate == 0) candidate.reset();
  }
  std::int64_t id;
  if (candidate && !used.contains(*candidate)) {
    id = *candidate;
  } else {
    const std::string tail =
        "/" + std::string(filename) + "/" + std::to_string(position) + "/" + std::string(title);
    id = util::stable_id("songs" + tail);
    while (used.contains(id)) id = util::stable_id(std::to_string(id) + tail);
  }
  used.insert(id);
  return id;
}

std::string entry_collection(const Json& entry) {
  auto member = [&entry](std::string_view name) -> const Json* {
    const auto it = entry.find(name);
    return it == entry.end() ? nullptr : &*it;
  };
  return collection_value(member("collection"), member("song_collection"));
}

std::vector<fs::path> song_files(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return paths;
  fs::directory_iterator it(folder, ec);
  if (ec) util::throw_io_error(folder, "cannot list", ec.value());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) util::throw_io_error(folder, "cannot list", ec.value());
    const std::string name = it->path().filename().string();
    if (name == SONG_COLLECTIONS_FILENAME || name == SONG_CATEGORIES_FILENAME) continue;
    if (name.size() < 5 || util::ascii_lower(name.substr(name.size() - 5)) != ".json") continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    paths.push_back(it->path());
  }
  if (ec) util::throw_io_error(folder, "cannot list", ec.value());
  // UTF-8 byte order is code point order.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return paths;
}

// ---- songs --------------------------------------------------------------------------------------------

SongListing JsonStore::read_songs(std::int64_t owner) {
  Pass pass = owner_pass(songs_folder(), owner);
  SongListing listing{sorted_songs(pass, every_entry(pass)), std::move(pass.damaged)};
  return listing;
}

std::shared_ptr<const SongListing> JsonStore::shared_songs(std::int64_t owner) {
  const std::string folder = songs_folder();
  std::vector<FileRead> reads = read_song_files(folder);
  std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> trees = trees_of(reads);
  const bool damaged = std::any_of(reads.begin(), reads.end(), [](const FileRead& file) { return !file.read.document; });
  ListingMemo& memo = listing_memo();
  {
    std::lock_guard lock(memo.mutex);
    if (!damaged && memo.listing && memo.owner == owner && memo.folder == folder && memo.trees == trees)
      return memo.listing;
  }
  Pass pass = owner_pass_of(std::move(reads), owner);
  auto listing = std::make_shared<const SongListing>(SongListing{sorted_songs(pass, every_entry(pass)), std::move(pass.damaged)});
  std::lock_guard lock(memo.mutex);
  if (damaged) {
    memo.listing.reset();
    memo.trees.clear();
  } else {
    memo.folder = folder;
    memo.owner = owner;
    memo.trees = std::move(trees);
    memo.listing = listing;
  }
  return listing;
}

void JsonStore::forget_shared_songs() {
  ListingMemo& memo = listing_memo();
  std::lock_guard lock(memo.mutex);
  memo.listing.reset();
  memo.trees.clear();
}

std::vector<Song> JsonStore::list_songs(std::int64_t owner) { return list_songs_in(songs_folder(), owner); }

JsonPagination<Song> JsonStore::get_songs(std::int64_t owner, int page, int per_page) {
  const Pass pass = owner_pass(songs_folder(), owner);
  return songs_page(pass, every_entry(pass), page, per_page);
}

std::optional<Song> JsonStore::get_song(std::int64_t owner, std::int64_t song_id) {
  // Ids are unique within one pass, so the first match is the one listing would find; no sort needed.
  const Pass pass = owner_pass(songs_folder(), owner);
  for (const EntryRef& ref : pass.entries)
    if (ref.id == song_id) return pass.build(ref);
  return std::nullopt;
}

JsonPagination<Song> JsonStore::search_songs(std::int64_t owner, std::string_view query, int page, int per_page) {
  const std::string needle = files::lower(query);
  const Pass pass = owner_pass(songs_folder(), owner);
  auto contains = [&needle](std::string_view text) { return files::lower(text).find(needle) != std::string::npos; };
  auto member_contains = [&](const Json& entry, std::string_view name) {
    const std::optional<std::string> text = files::member_text(entry, name);
    return text && contains(*text);
  };
  // Filtering before sorting keeps the listing order: the order is total (ids are unique in a pass).
  std::vector<const EntryRef*> matches;
  for (const EntryRef& ref : pass.entries) {
    if (needle.empty() || contains(ref.title) || contains(entry_collection(*ref.entry)) ||
        member_contains(*ref.entry, "category") || member_contains(*ref.entry, "note"))
      matches.push_back(&ref);
  }
  return songs_page(pass, matches, page, per_page);
}

std::pair<fs::path, Json> JsonStore::song_album(std::int64_t owner) {
  auto guard = lock_store_writes();
  const fs::path folder = songs_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) util::throw_io_error(folder, "cannot create folder", ec.value());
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
  if (fs::exists(fs::symlink_status(path, exists_ec))) {
    // "db_song_<owner>.json", or the first free name after it when something else took that name.
    path = util::first_free_name(folder, "db_song_" + std::to_string(owner), ".json", "_", 2);
  }
  while (!util::create_exclusive(path, content, 0644))
    path = util::first_free_name(folder, "db_song_" + std::to_string(owner), ".json", "_", 2);
  return {path, std::move(album)};
}

std::optional<Song> JsonStore::create_song(std::int64_t owner, const Json& fields) {
  auto guard = lock_store_writes();
  auto [album_path, album] = song_album(owner);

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
    id = util::stable_id("songs/" + album_path.filename().string() + "/" + std::to_string(count) + "/" + title + "/" +
                         util::iso_utc_micro());
  }

  std::string collection;
  if (const auto it = fields.find("collection"); it != fields.end() && it->is_string())
    collection = util::strip(it->get_ref<const std::string&>());
  if (collection.empty()) collection = DEFAULT_SONG_COLLECTION;
  Json category = files::given_or_empty(fields, "category");

  Json entry = Json::object();
  entry["id"] = id;
  entry["title"] = title;
  entry["collection"] = collection;
  entry["category"] = category;
  entry["key"] = files::given_or_empty(fields, "key");
  entry["tempo"] = fields.contains("tempo") ? tempo_value(fields["tempo"]) : Json(nullptr);
  entry["note"] = files::given_or_empty(fields, "note");
  entry["lyrics"] = files::given_or_empty(fields, "lyrics");
  entry["chord"] = files::given_or_empty(fields, "chord");
  entry["is_favorite"] = fields.contains("is_favorite") ? flag_truth(fields["is_favorite"]) : false;
  const auto style = fields.find("text_style");
  entry["text_style"] = style != fields.end() && style->is_object() ? *style : Json::object();
  entry["created_at"] = files::today_local();

  create_song_collection(owner, collection);
  if (category.is_string() && !util::strip(category.get_ref<const std::string&>()).empty())
    create_song_category(owner, category.get_ref<const std::string&>());

  album["songs"].push_back(std::move(entry));
  write_json(album_path, album);
  return get_song(owner, id);
}

std::optional<Song> JsonStore::update_song(std::int64_t owner, std::int64_t song_id, const Json& fields) {
  auto guard = lock_store_writes();
  const std::optional<Song> song = song_to_change(owner, song_id);
  if (!song) return std::nullopt;
  static constexpr std::string_view EDITABLE[] = {"title", "collection", "category", "key",       "tempo",
                                                  "note",  "lyrics",     "chord",    "text_style"};
  Json changes = Json::object();
  if (fields.is_object())
    for (std::string_view name : EDITABLE)
      if (const auto it = fields.find(name); it != fields.end()) changes[std::string(name)] = *it;
  if (changes.contains("tempo")) changes["tempo"] = tempo_value(changes["tempo"]);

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
  entry["is_favorite"] = !song->is_favorite;
  write_entry(*song, entry);
  return get_song(owner, song->id);
}

int JsonStore::delete_songs(std::int64_t owner, const std::vector<std::int64_t>& song_ids) {
  auto guard = lock_store_writes();
  const std::unordered_set<std::int64_t> wanted(song_ids.begin(), song_ids.end());
  if (wanted.empty()) return 0;
  return files::rewrite_owner_entries(owner, [&wanted](Json&, std::int64_t id) {
    return wanted.contains(id) ? files::EntryAction::Drop : files::EntryAction::Keep;
  });
}

}  // namespace vesperon::store
