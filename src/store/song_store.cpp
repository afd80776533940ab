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

// ---- dates

bool read_digits(std::string_view text, size_t& pos, size_t min_count, size_t max_count, int& out) {
  size_t count = 0;
  int value = 0;
  while (pos < text.size() && count < max_count && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < min_count) return false;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::optional<SongDate> make_date(int year, int month, int day, int hour, int minute, int second, int micro,
                                  std::optional<int> offset) {
  using namespace std::chrono;
  if (year < 1 || year > 9999 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  SongDate date;
  date.local = local_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micro};
  date.utc_offset_seconds = offset;
  return date;
}

std::optional<SongDate> parse_iso(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!read_digits(text, pos, 4, 4, year)) return std::nullopt;
  if (expect(text, pos, '-')) {
    if (!read_digits(text, pos, 2, 2, month) || !expect(text, pos, '-') || !read_digits(text, pos, 2, 2, day))
      return std::nullopt;
  } else if (!read_digits(text, pos, 2, 2, month) || !read_digits(text, pos, 2, 2, day)) {
    return std::nullopt;
  }
  int hour = 0, minute = 0, second = 0, micro = 0;
  std::optional<int> offset;
  if (pos < text.size()) {
    ++pos;  // any one separator character
    if (!read_digits(text, pos, 2, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, 2, minute))
      return std::nullopt;
    if (expect(text, pos, ':')) {
      if (!read_digits(text, pos, 2, 2, second)) return std::nullopt;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const size_t start = pos;
        int fraction = 0;
        if (!read_digits(text, pos, 3, 6, fraction)) return std::nullopt;
        const size_t digits = pos - start;
        if (digits == 3) {
          micro = fraction * 1000;
        } else if (digits == 6) {
          micro = fraction;
        } else {
          return std::nullopt;
        }
      }
    }
    if (pos < text.size()) {
      if (text[pos] == 'Z') {
        ++pos;
        offset = 0;
      } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int off_hours = 0, off_minutes = 0;
        if (!read_digits(text, pos, 2, 2, off_hours)) return std::nullopt;
        expect(text, pos, ':');
        if (pos < text.size() && !read_digits(text, pos, 2, 2, off_minutes)) return std::nullopt;
        if (off_hours > 23 || off_minutes > 59) return std::nullopt;
        offset = sign * (off_hours * 3600 + off_minutes * 60);
      } else {
        return std::nullopt;
      }
    }
    if (pos != text.size()) return std::nullopt;
  }
  return make_date(year, month, day, hour, minute, second, micro, offset);
}

// "%Y-%m-%d", "%Y-%m-%dT%H:%M:%S" and "%d-%m-%Y" with one- or two-digit fields.
std::optional<SongDate> parse_patterns(std::string_view text) {
  {
    size_t pos = 0;
    int year = 0, month = 0, day = 0;
    if (read_digits(text, pos, 4, 4, year) && expect(text, pos, '-') && read_digits(text, pos, 1, 2, month) &&
        expect(text, pos, '-') && read_digits(text, pos, 1, 2, day)) {
      if (pos == text.size()) return make_date(year, month, day, 0, 0, 0, 0, std::nullopt);
      int hour = 0, minute = 0, second = 0;
      if (expect(text, pos, 'T') && read_digits(text, pos, 1, 2, hour) && expect(text, pos, ':') &&
          read_digits(text, pos, 1, 2, minute) && expect(text, pos, ':') && read_digits(text, pos, 1, 2, second) &&
          pos == text.size())
        return make_date(year, month, day, hour, minute, second, 0, std::nullopt);
    }
  }
  size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (read_digits(text, pos, 1, 2, day) && expect(text, pos, '-') && read_digits(text, pos, 1, 2, month) &&
      expect(text, pos, '-') && read_digits(text, pos, 4, 4, year) && pos == text.size())
    return make_date(year, month, day, 0, 0, 0, 0, std::nullopt);
  return std::nullopt;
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

  Song build(const EntryRef& ref) const {
    const LoadedFile& loaded = files[ref.file_index];
    return build_song(*ref.entry, loaded.file, loaded.source, ref.position, owner, ref.id, ref.title, loaded.mtime);
  }
  std::int64_t owner = 1;
};

Pass owner_pass(const fs::path& folder, std::int64_t owner) {
  Pass pass;
  pass.owner = owner;
  std::unordered_set<std::int64_t> used;
  const std::vector<fs::path> paths = song_files(folder);
  pass.files.reserve(paths.size());
  for (const fs::path& path : paths) {
    LoadedFile loaded;
    loaded.file = files::load_song_file(path);
    loaded.mtime = files::modification_time(path);
    loaded.source = std::make_shared<const SongSource>(SongSource{path, std::move(loaded.file.document)});
    loaded.file.document = Json();
    const size_t file_index = pass.files.size();
    pass.files.push_back(std::move(loaded));
    const LoadedFile& current = pass.files.back();
    const Json* album = current.file.shape == files::Shape::Album ? &current.source->document : nullptr;
    const std::vector<const Json*> entries = files::entries_of(current.source->document, current.file.shape);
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
  Json document = song.location.source->document;
  const files::Shape shape = files::shape_of(document);
  std::vector<Json*> entries = files::entries_of(document, shape);
  if (song.location.position >= entries.size())
    throw util::IoError("song entry moved while being written: " + path.string());
  *entries[song.location.position] = entry;
  write_json(path, document);
}

const Json& location_entry(const Song& song) {
  const Json& document = song.location.source->document;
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

std::string SongDate::iso() const {
  using namespace std::chrono;
  const auto day_point = floor<days>(local);
  const year_month_day ymd{day_point};
  const hh_mm_ss<microseconds> time{local - day_point};
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                             static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                             static_cast<int>(time.seconds().count()));
  std::string text(buffer, static_cast<size_t>(length));
  if (const auto micro = time.subseconds().count(); micro != 0) {
    length = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micro));
    text.append(buffer, static_cast<size_t>(length));
  }
  if (utc_offset_seconds) {
    const int total = *utc_offset_seconds;
    const int magnitude = total < 0 ? -total : total;
    length = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", total < 0 ? '-' : '+', magnitude / 3600,
                           (magnitude % 3600) / 60);
    text.append(buffer, static_cast<size_t>(length));
  }
  return text;
}

std::optional<SongDate> parse_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto date = parse_iso(text)) return date;
  return parse_patterns(text);
}

std::optional<SongDate> parse_date(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_date(std::string_view(value.get_ref<const std::string&>()));
}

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
    files::SongFile file = files::load_song_file(path);
    if (file.shape == files::Shape::Album && files::album_owner(file.document) == owner)
      return {path, std::move(file.document)};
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
  const std::optional<Song> song = get_song(owner, song_id);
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
  const std::optional<Song> song = get_song(owner, song_id);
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

// ---- shared file helpers ----------------------------------------------------------------------------------

namespace files {

Shape shape_of(const Json& document) {
  if (document.is_object()) {
    const auto it = document.find("songs");
    if (it != document.end() && it->is_array()) return Shape::Album;
  }
  if (document.is_array()) return Shape::Array;
  return Shape::Single;
}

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
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::int64_t album_owner(const Json& document) {
  if (auto owner = owner_value(member(document, "user_id"))) return *owner;
  if (auto owner = owner_value(member(document, "workspace_id"))) return *owner;
  return 1;
}

bool has_own_owner(const Json& entry) {
  return owner_value(member(entry, "user_id")) || owner_value(member(entry, "workspace_id"));
}

std::int64_t entry_owner(const Json& entry, const Json* album) {
  if (auto owner = owner_value(member(entry, "user_id"))) return *owner;
  if (auto owner = owner_value(member(entry, "workspace_id"))) return *owner;
  if (album) return album_owner(*album);
  return 1;
}

std::string entry_title(const Json& entry, std::string_view filename) {
  if (const Json* title = member(entry, "title"); title && flag_truth(*title))
    return title->is_string() ? title->get<std::string>() : util::dump_compact(*title);
  return fs::path(std::string(filename)).stem().string();
}

std::optional<std::string> member_text(const Json& entry, std::string_view name) {
  const Json* value = member(entry, name);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return util::dump_compact(*value);
}

namespace {
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

std::string slug(std::string_view text) {
  if (!is_ascii(text)) return util::slugify(text);
  // The same rule as util::slugify, without the Unicode round trip that ASCII titles do not need.
  std::string out;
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

SongFile load_song_file(const fs::path& path) {
  SongFile file;
  file.path = path;
  file.filename = path.filename().string();
  file.document = util::read_json_file(path);
  file.shape = shape_of(file.document);
  return file;
}

SongDate modification_time(const fs::path& path) {
  using namespace std::chrono;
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
  const year_month_day ymd{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                           day{static_cast<unsigned>(local.tm_mday)}};
  date.local = local_days{ymd} + hours{local.tm_hour} + minutes{local.tm_min} + std::chrono::seconds{local.tm_sec} +
               microseconds{nanoseconds / 1000};
  return date;
}

int rewrite_owner_entries(std::int64_t owner, const std::function<EntryAction(Json& entry, std::int64_t id)>& visit) {
  int touched = 0;
  std::unordered_set<std::int64_t> used;
  for (const fs::path& path : song_files(songs_folder())) {
    SongFile file = load_song_file(path);
    const Json* album = file.shape == Shape::Album ? &file.document : nullptr;
    std::vector<Json*> entries = entries_of(file.document, file.shape);
    std::vector<bool> dropped(entries.size(), false);
    bool changed = false;
    bool any_dropped = false;
    for (size_t position = 0; position < entries.size(); ++position) {
      Json& entry = *entries[position];
      if (entry_owner(entry, album) != owner) continue;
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
    if (!any_dropped) {
      write_json(path, file.document);
      continue;
    }
    if (file.shape == Shape::Single) {
      std::error_code ec;
      if (!fs::remove(path, ec) && ec) util::throw_io_error(path, "cannot delete", ec.value());
      continue;
    }
    Json kept = Json::array();
    for (size_t position = 0; position < entries.size(); ++position) {
      if (dropped[position]) continue;
      Json entry = std::move(*entries[position]);
      if (file.shape == Shape::Album && !has_own_owner(entry)) entry["user_id"] = album_owner(file.document);
      kept.push_back(std::move(entry));
    }
    if (file.shape == Shape::Album) {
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
