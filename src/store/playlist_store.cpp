#include "store/playlist_store.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <type_traits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "store/read_cache.hpp"
#include "store/store_files.hpp"
#include "store/store_io.hpp"
#include "util/fs.hpp"
#include "util/iso_time.hpp"
#include "util/stable_id.hpp"
#include "util/text.hpp"

namespace vesperon::store {
namespace {

constexpr std::string_view PLAYLIST_ID_PREFIX = "playlists/";

// ---- small value helpers

// A member as text when it is "given": present and not empty-like (a non-empty text, a non-zero
// number, non-empty array or object). Non-text values give their compact JSON form.
std::optional<std::string> given_text(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !flag_truth(*it)) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return util::dump_compact(*it);
}

std::string text_or(const Json& object, std::string_view name, std::string_view fallback) {
  return given_text(object, name).value_or(std::string(fallback));
}

std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

// An id member: a whole number that is not 0, or nothing.
std::optional<std::int64_t> nonzero_id(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || it->is_null() || it->is_boolean()) return std::nullopt;
  const auto value = integer_value(*it);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<std::int64_t> whole_number(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || it->is_null() || it->is_boolean()) return std::nullopt;
  return integer_value(*it);
}

// Snapshots are compared as JSON values, without regard to member order (a parsed object holds each
// name once, so equal sizes and every member found equal in the other means equal).
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.items()) {
      const auto other = b.find(name);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::string lower(std::string_view text) { return files::lower(text); }

// "youth_night" → "Youth Night": every run of letters gets an upper-case first letter and lower-case
// rest, with the full Unicode mappings.
std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isalpha(c)) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    int32_t end = i;
    while (end < length) {
      int32_t next = end;
      U8_NEXT(bytes, next, length, c);
      if (c < 0 || !u_isalpha(c)) break;
      end = next;
    }
    icu::UnicodeString run = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + start, end - start));
    run.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
    run.toUTF8String(out);
    i = end;
  }
  return out;
}

// ---- song lookups

// Case-folded text with everything but letters, digits and "_" removed: one half of a song identity.
std::string squeeze_for_identity(std::string_view text) {
  std::string out;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // In ASCII the letters and digits are exactly [A-Za-z0-9], and folding is lower-casing.
    out.reserve(text.size());
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
    }
    return out;
  }
  const std::string folded = files::fold(text);
  out.reserve(folded.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(folded.data());
  const auto length = static_cast<int32_t>(folded.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    if (c == '_' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)))
      out.append(folded, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return out;
}

// Lookups over the song list handed to a listing. Each one is built on first use: a playlist usually
// names its songs by id, and the others (and the identity lookup, which reads every lyric text) are
// needed only for items written by hand or whose song is missing.
class SongIndex {
 public:
  explicit SongIndex(const std::vector<Song>& list) : songs_(list) {}

  // When several songs share a key, the one latest in listing order wins. Ids are looked up in a
  // sorted array: one allocation for the whole Library instead of a node per song.
  const Song* with_id(std::int64_t id) {
    if (!by_id_) {
      by_id_.emplace();
      by_id_->reserve(songs_.size());
      for (const Song& song : songs_) by_id_->emplace_back(song.id, &song);
      // Stable, so among equal ids the latest in listing order is the last.
      std::stable_sort(by_id_->begin(), by_id_->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    const auto after = std::upper_bound(by_id_->begin(), by_id_->end(), id,
                                        [](std::int64_t wanted, const auto& entry) { return wanted < entry.first; });
    if (after == by_id_->begin() || std::prev(after)->first != id) return nullptr;
    return std::prev(after)->second;
  }
  const Song* with_file(const std::string& filename) {
    return find(text_map(by_file_, [](const Song& song) { return song.filename; }), filename);
  }
  const Song* with_slug(const std::string& slug) {
    return find(text_map(by_slug_, [](const Song& song) { return song.slug; }), slug);
  }
  const Song* with_lower_title(const std::string& title) {
    return find(text_map(by_title_, [](const Song& song) { return lower(song.title); }), title);
  }

  // The one song whose identity (see song_identity) is that of this title and lyrics, or nothing when
  // none or several have it. Candidates are found by their squeezed title, so only their lyrics are read.
  const Song* unique_with_identity(std::string_view title, std::string_view lyrics) {
    const std::string wanted_title = squeeze_for_identity(title);
    if (wanted_title.empty()) return nullptr;
    const std::string wanted_lyrics = squeeze_for_identity(lyrics);
    if (wanted_lyrics.empty()) return nullptr;
    if (!by_identity_title_) {
      by_identity_title_.emplace();
      for (const Song& song : songs_) {
        std::string key = squeeze_for_identity(song.title);
        if (!key.empty()) (*by_identity_title_)[std::move(key)].push_back(&song);
      }
    }
    const auto it = by_identity_title_->find(wanted_title);
    if (it == by_identity_title_->end()) return nullptr;
    const Song* found = nullptr;
    for (const Song* song : it->second) {
      if (squeeze_for_identity(song->lyrics.value_or("")) != wanted_lyrics) continue;
      if (found) return nullptr;
      found = song;
    }
    return found;
  }

 private:
  using TextMap = std::unordered_map<std::string, const Song*>;

  template <typename Map, typename Key>
  static const Song* find(const Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
  template <typename KeyOf>
  const TextMap& text_map(std::optional<TextMap>& map, KeyOf key_of) {
    if (!map) {
      map.emplace();
      map->reserve(songs_.size());
      for (const Song& song : songs_) (*map)[key_of(song)] = &song;
    }
    return *map;
  }

  const std::vector<Song>& songs_;
  std::optional<std::vector<std::pair<std::int64_t, const Song*>>> by_id_;
  std::optional<TextMap> by_slug_;
  std::optional<TextMap> by_file_;
  std::optional<TextMap> by_title_;
  // Squeezed title → the songs with an identity under it, in listing order.
  std::optional<std::unordered_map<std::string, std::vector<const Song*>>> by_identity_title_;
};

// The file name without its last extension ("a.b.json" → "a.b"; a leading dot is not an extension).
std::string without_extension(const std::string& text) {
  const auto slash = text.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot < base) return text;
  if (text.find_first_not_of('.', base) >= dot) return text;
  return text.substr(0, dot);
}

const Song* resolve_song(const Json& item, SongIndex& index) {
  if (!item.is_object()) return nullptr;
  if (const auto id = whole_number(item, "song_id")) {
    // An id that no longer exists falls through to the other references.
    if (const Song* song = index.with_id(*id)) return song;
  }
  for (std::string_view name : {"song", "song_file", "slug"}) {
    const auto reference = given_text(item, name);
    if (!reference) continue;
    if (const Song* song = index.with_file(*reference)) return song;
    if (const Song* song = index.with_slug(without_extension(*reference))) return song;
    return index.with_lower_title(lower(*reference));
  }
  if (const auto title = given_text(item, "title")) return index.with_lower_title(lower(*title));
  return nullptr;
}

// ---- files and dates

bool is_placeholder_name(const std::string& filename) {
  return util::ascii_lower(filename) == util::ascii_lower(std::string(DEFAULT_PLAYLIST_FILENAME));
}

std::vector<fs::path> playlist_files(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return paths;
  fs::directory_iterator it(folder, ec);
  if (ec) throw util::IoError("cannot list " + folder.string() + ": " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw util::IoError("cannot list " + folder.string() + ": " + ec.message());
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || util::ascii_lower(name.substr(name.size() - 5)) != ".json") continue;
    if (is_placeholder_name(name)) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    paths.push_back(it->path());
  }
  // UTF-8 byte order is code point order.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return paths;
}

// A playlist file as read: its document, or why it cannot be used. A playlist is damaged when it cannot
// be read, is not JSON, is not an object, or has `items` that is not a list; it is left out of the
// listing and never rewritten.
struct PlaylistRead {
  std::shared_ptr<const Json> document;  // shared with the read cache, never changed
  std::optional<LibraryWarning> damage;
  bool gone = false;  // deleted since the folder was listed: simply not listed
};

PlaylistRead read_playlist(const fs::path& path) {
  PlaylistRead result;
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) {
    result.gone = true;
    return result;
  }
  const fs::path library_root = fs::path(playlists_folder()).parent_path();
  const std::shared_ptr<const StoreFile> read = read_store_file_shared(path, library_root);
  if (!read->document) {
    result.gone = !fs::exists(path, ec) && !ec;
    if (!result.gone) result.damage = read->damage;
    return result;
  }
  const Json& document = *read->document;
  if (!document.is_object()) {
    result.damage = shape_warning(path, library_root, read->text, json_value_offset(read->text, {}),
                                  "Isi file bukan jadwal: harus berupa objek.");
    return result;
  }
  if (const auto items = document.find("items"); items != document.end() && !items->is_array()) {
    result.damage = shape_warning(path, library_root, read->text, json_value_offset(read->text, "items"),
                                  "\"items\" harus berupa daftar.");
    return result;
  }
  result.document = std::shared_ptr<const Json>(read, &document);
  return result;
}

std::int64_t playlist_owner(const Json& document) {
  if (auto owner = files::owner_value(document.contains("user_id") ? &document["user_id"] : nullptr)) return *owner;
  if (auto owner = files::owner_value(document.contains("workspace_id") ? &document["workspace_id"] : nullptr))
    return *owner;
  return 1;
}

std::int64_t playlist_id_of(const Json& document, const std::string& filename) {
  if (const auto id = nonzero_id(document, "id")) return *id;
  return util::stable_id(std::string(PLAYLIST_ID_PREFIX) + filename);
}

// A date as local wall-clock time: one written with a UTC offset is moved into the machine's zone.
SongDate as_local(const SongDate& date) {
  if (!date.utc_offset_seconds) return date;
  using namespace std::chrono;
  const auto utc = date.local.time_since_epoch() - seconds{*date.utc_offset_seconds};
  const auto whole = floor<seconds>(utc);
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm local{};
  ::localtime_r(&t, &local);
  const year_month_day ymd{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                           day{static_cast<unsigned>(local.tm_mday)}};
  SongDate out;
  out.local = local_days{ymd} + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec} +
              duration_cast<microseconds>(utc - whole);
  return out;
}

bool is_bare_date(std::string_view text) {
  if (text.size() != 10) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if ((i == 4 || i == 7) ? text[i] != '-' : !digit) return false;
  }
  return true;
}

std::string default_name(const std::string& filename) {
  std::string stem = filename.substr(0, filename.size() - 5);  // the ".json" in any letter case
  std::replace(stem.begin(), stem.end(), '_', ' ');
  return title_case(stem);
}

// ---- building records

std::string item_text_form(const Json& item) { return util::dump_compact(item); }

std::int64_t detail_id_of(const Json& item, std::int64_t playlist_id, size_t n, const Song* linked) {
  if (const auto id = nonzero_id(item, "id")) return *id;
  std::string key = std::to_string(playlist_id) + "/" + std::to_string(n) + "/";
  if (linked && linked->id != 0)
    key += std::to_string(linked->id);
  else
    key += item_text_form(item);
  return util::stable_id(key);
}

std::int64_t sequence_of(const Json& item, size_t n) {
  if (const auto sequence = whole_number(item, "sequence")) return *sequence;
  return static_cast<std::int64_t>(n);
}

std::string kind_of(const Json& item) {
  if (item.is_object()) {
    const auto it = item.find("type");
    if (it != item.end() && flag_truth(*it)) return it->is_string() ? it->get<std::string>() : util::dump_compact(*it);
  }
  return "song";
}

// Builds the details of one playlist document, refreshing snapshots and relinking items in place.
// Returns whether the document changed.
// With `frozen` (a song file cannot be read) no item is relinked: its song may be in that file, and a
// look-alike must not take its place.
// On a const document nothing is changed: the answer says whether building would change it.
template <typename Document>
bool build_details(Document& document, std::int64_t playlist_id, SongIndex& index, std::vector<PlaylistDetail>& details,
                   bool frozen) {
  constexpr bool writable = !std::is_const_v<Document>;
  bool changed = false;
  details.clear();
  const auto items_it = document.find("items");
  if (items_it == document.end() || !items_it->is_array()) return false;
  auto& items = *items_it;
  for (size_t position = 0; position < items.size(); ++position) {
    auto& item = items[position];
    const size_t n = position + 1;
    PlaylistDetail detail;
    detail.position = position;
    detail.sequence = sequence_of(item, n);
    const std::string kind = kind_of(item);
    if (kind == "presentation") {
      const auto snapshot = item.find("presentation_snapshot");
      detail.presentation_snapshot =
          snapshot != item.end() && snapshot->is_object() ? *snapshot : Json::object();
      detail.id = detail_id_of(item, playlist_id, n, nullptr);
      detail.type = "presentation";
      if (auto content = given_text(item, "content"))
        detail.content = std::move(content);
      else
        detail.content = text_or(*detail.presentation_snapshot, "id", "");
      detail.song_id = whole_number(item, "song_id");
      details.push_back(std::move(detail));
      continue;
    }

    const Song* linked = resolve_song(item, index);
    // The stored snapshot is read in place (found again after any change to the item, which may move
    // its members) and copied only when the item keeps it.
    const auto stored_snapshot = [&item]() -> const Json* {
      if (!item.is_object()) return nullptr;
      const auto it = item.find("song_snapshot");
      return it != item.end() && it->is_object() ? &*it : nullptr;
    };
    if (const Json* stored = stored_snapshot(); !linked && stored && !frozen) {
      const Json& s = *stored;
      const std::string title = s.contains("title") && s["title"].is_string() ? s["title"].get<std::string>() : "";
      const std::string lyrics = s.contains("lyrics") && s["lyrics"].is_string() ? s["lyrics"].get<std::string>() : "";
      if (const Song* song = index.unique_with_identity(title, lyrics)) {
        linked = song;
        if (whole_number(item, "song_id") != song->id) {
          if constexpr (writable) item["song_id"] = song->id;
          changed = true;
        }
      }
    }
    const Json* stored = stored_snapshot();
    detail.song_missing = !linked && stored;
    if (linked) {
      Json current = song_snapshot(*linked);
      if (!stored || !same_value(current, *stored)) {
        if constexpr (writable) item["song_snapshot"] = current;
        changed = true;
      }
      detail.song_snapshot = std::move(current);
      detail.song = *linked;
      detail.song_id = linked->id;
    } else {
      detail.song_id = whole_number(item, "song_id");
      if (stored) {
        detail.song = song_from_snapshot(*stored, detail.song_id);
        detail.song_snapshot = *stored;
      }
    }
    const Song* for_id = linked ? linked : (detail.song ? &*detail.song : nullptr);
    detail.id = detail_id_of(item, playlist_id, n, for_id);
    const auto type = item.is_object() ? given_text(item, "type") : std::nullopt;
    detail.type = type ? *type : (linked ? "song" : "text");
    if (item.is_object()) {
      const auto content = item.find("content");
      if (content != item.end() && !content->is_null())
        detail.content = content->is_string() ? content->template get<std::string>() : util::dump_compact(*content);
    }
    details.push_back(std::move(detail));
  }
  std::stable_sort(details.begin(), details.end(),
                   [](const PlaylistDetail& a, const PlaylistDetail& b) { return a.sequence < b.sequence; });
  return changed;
}

Playlist make_playlist(const fs::path& path, std::shared_ptr<const Json> shared, std::int64_t owner,
                       std::vector<PlaylistDetail> details) {
  const Json& document = *shared;
  Playlist playlist;
  playlist.filename = path.filename().string();
  playlist.id = playlist_id_of(document, playlist.filename);
  playlist.user_id = owner;
  const auto name = given_text(document, "name");
  playlist.name = name ? *name : default_name(playlist.filename);
  const SongDate file_date = files::modification_time(path);
  // Surrounding white space of a hand-edited date is ignored.
  const auto raw = document.find("date");
  const std::string date_text = raw != document.end() && raw->is_string() ? util::strip(raw->get_ref<const std::string&>()) : "";
  const std::optional<SongDate> parsed = parse_date(std::string_view(date_text));
  playlist.date = parsed.value_or(file_date);
  if (parsed) {
    playlist.sort_date = as_local(*parsed);
    if (is_bare_date(date_text)) {
      // A bare day sorts at the file's time of day, so playlists of one day keep the order they were saved in.
      using namespace std::chrono;
      const auto day = floor<days>(parsed->local);
      playlist.sort_date.local = day + (file_date.local - floor<days>(file_date.local));
    }
  } else {
    playlist.sort_date = file_date;
  }
  playlist.details = std::move(details);
  playlist.location = PlaylistLocation{path, std::move(shared)};
  return playlist;
}

// The owner's playlists against `songs`. While `songs` has warnings, listing writes nothing (no
// refreshed snapshot, no relink): the songs that file holds would look deleted.
PlaylistListing list_in(std::int64_t owner, const SongListing& songs) {
  PlaylistListing listing;
  const fs::path folder = playlists_folder();
  const bool frozen = !songs.warnings.empty();
  SongIndex index(songs.songs);
  for (const fs::path& path : playlist_files(folder)) {
    PlaylistRead first_read = read_playlist(path);
    if (first_read.damage) listing.warnings.push_back(std::move(*first_read.damage));
    if (!first_read.document) continue;
    std::shared_ptr<const Json> document = std::move(first_read.document);
    if (document->contains("playlists")) continue;
    if (playlist_owner(*document) != owner) continue;
    std::vector<PlaylistDetail> details;
    std::int64_t id = playlist_id_of(*document, path.filename().string());
    // Most listings change nothing: the cached document is used as it is, and copied only to be changed.
    if (build_details(*document, id, index, details, frozen)) {
      Json changed;
      if (frozen) {
        changed = *document;  // refreshed in memory only: nothing is written while a song file is damaged
        build_details(changed, id, index, details, frozen);
      } else {
        // Write from a fresh read under the lock, so a change that landed since the first read survives.
        auto guard = lock_store_writes();
        PlaylistRead fresh = read_playlist(path);
        if (!fresh.document) continue;
        changed = *fresh.document;
        if (changed.contains("playlists") || playlist_owner(changed) != owner) continue;
        id = playlist_id_of(changed, path.filename().string());
        if (build_details(changed, id, index, details, frozen)) write_json(path, changed);
      }
      document = std::make_shared<const Json>(std::move(changed));
    }
    listing.playlists.push_back(make_playlist(path, std::move(document), owner, std::move(details)));
  }
  std::stable_sort(listing.playlists.begin(), listing.playlists.end(), [](const Playlist& a, const Playlist& b) {
    return a.sort_date.local > b.sort_date.local;
  });
  return listing;
}

// The playlist a change is about. When it is not found and a playlist file is damaged, it may be that
// file: the change is refused with the file's name rather than answered as "not found".
std::optional<Playlist> playlist_to_change(std::int64_t owner, std::int64_t playlist_id,
                                           const SongListing* songs = nullptr) {
  PlaylistListing listing = PlaylistStore::read_playlists(owner, songs);
  for (Playlist& playlist : listing.playlists)
    if (playlist.id == playlist_id) return std::move(playlist);
  if (!listing.warnings.empty()) refuse_for_damage("Jadwal tidak dapat diubah", listing.warnings.front());
  return std::nullopt;
}

Json& items_of(Json& document) {
  Json& items = document["items"];
  if (!items.is_array()) items = Json::array();
  return items;
}

void renumber(Json& items) {
  std::int64_t sequence = 1;
  for (Json& item : items)
    if (item.is_object()) item["sequence"] = sequence++;
    else ++sequence;
}

// Detail id of every stored item, by position, exactly as the listing computed them.
std::vector<std::int64_t> detail_ids_by_position(const Playlist& playlist, size_t item_count) {
  std::vector<std::int64_t> ids(item_count, 0);
  for (const PlaylistDetail& detail : playlist.details)
    if (detail.position < item_count) ids[detail.position] = detail.id;
  return ids;
}

std::optional<PlaylistDetail> detail_with_id(const std::optional<Playlist>& playlist, std::int64_t id) {
  if (!playlist || playlist->details.empty()) return std::nullopt;
  for (const PlaylistDetail& detail : playlist->details)
    if (detail.id == id) return detail;
  return playlist->details.back();
}

Json song_fields_from_snapshot(const Json& snapshot) {
  Json fields = Json::object();
  fields["title"] = text_or(snapshot, "title", "");
  fields["lyrics"] = text_or(snapshot, "lyrics", "");
  fields["note"] = text_or(snapshot, "note", "");
  fields["collection"] = text_or(snapshot, "collection", DEFAULT_SONG_COLLECTION);
  fields["category"] = text_or(snapshot, "category", "");
  fields["key"] = text_or(snapshot, "key", "");
  fields["tempo"] = snapshot.contains("tempo") ? snapshot["tempo"] : Json(nullptr);
  fields["chord"] = text_or(snapshot, "chord", "");
  fields["is_favorite"] = snapshot.contains("is_favorite") && flag_truth(snapshot["is_favorite"]);
  const auto style = snapshot.find("text_style");
  fields["text_style"] = style != snapshot.end() && style->is_object() ? *style : Json::object();
  return fields;
}

}  // namespace

// ---- snapshots and identity ------------------------------------------------------------------------------

Json song_snapshot(const Song& song) {
  Json snapshot = Json::object();
  snapshot["source_id"] = song.id;
  snapshot["title"] = song.title.empty() ? std::string(UNTITLED_TITLE) : song.title;
  snapshot["lyrics"] = text_or(song.lyrics, "");
  snapshot["note"] = text_or(song.note, "");
  snapshot["collection"] = song.collection.empty() ? std::string(DEFAULT_SONG_COLLECTION) : song.collection;
  snapshot["category"] = text_or(song.category, "");
  snapshot["key"] = text_or(song.key, "");
  snapshot["tempo"] = song.tempo ? *song.tempo : Json(nullptr);
  snapshot["chord"] = text_or(song.chord, "");
  snapshot["is_favorite"] = song.is_favorite;
  snapshot["text_style"] = song.text_style.is_object() ? song.text_style : Json::object();
  return snapshot;
}

std::optional<Song> song_from_snapshot(const Json& snapshot, std::optional<std::int64_t> fallback_id) {
  if (!snapshot.is_object()) return std::nullopt;
  const auto title = given_text(snapshot, "title");
  if (!title) return std::nullopt;
  Song song;
  song.id = whole_number(snapshot, "source_id").value_or(fallback_id.value_or(0));
  song.title = *title;
  song.lyrics = text_or(snapshot, "lyrics", "");
  song.note = text_or(snapshot, "note", "");
  song.collection = text_or(snapshot, "collection", DEFAULT_SONG_COLLECTION);
  song.category = text_or(snapshot, "category", "");
  song.key = text_or(snapshot, "key", "");
  if (const auto it = snapshot.find("tempo"); it != snapshot.end() && !it->is_null()) song.tempo = *it;
  song.chord = text_or(snapshot, "chord", "");
  song.is_favorite = snapshot.contains("is_favorite") && flag_truth(snapshot["is_favorite"]);
  const auto style = snapshot.find("text_style");
  song.text_style = style != snapshot.end() && style->is_object() ? *style : Json::object();
  song.slug = util::slugify(song.title);
  return song;
}

std::optional<std::string> song_identity(std::string_view title, std::string_view lyrics) {
  const std::string folded_title = squeeze_for_identity(title);
  const std::string folded_lyrics = squeeze_for_identity(lyrics);
  if (folded_title.empty() || folded_lyrics.empty()) return std::nullopt;
  return folded_title + ":" + folded_lyrics;
}

Json presentation_snapshot(const Json& presentation) {
  Json snapshot = Json::object();
  snapshot["id"] = presentation.contains("id") ? presentation["id"] : Json(nullptr);
  snapshot["title"] = text_or(presentation, "title", UNTITLED_TITLE);
  snapshot["format"] = text_or(presentation, "format", "");
  snapshot["mode"] = text_or(presentation, "mode", "static");
  snapshot["slide_count"] = whole_number(presentation, "slide_count").value_or(0);
  snapshot["aspect_ratio"] = text_or(presentation, "aspect_ratio", "16:9");
  snapshot["source_name"] = text_or(presentation, "source_name", "");
  const auto slides = presentation.find("slides");
  snapshot["slides"] = slides != presentation.end() && slides->is_array() ? *slides : Json::array();
  return snapshot;
}

// ---- operations -------------------------------------------------------------------------------------------

PlaylistListing PlaylistStore::read_playlists(std::int64_t owner, const SongListing* songs) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(playlists_folder()), ec)) return {};
  if (songs) return list_in(owner, *songs);
  return list_in(owner, JsonStore::read_songs(owner));
}

std::vector<Playlist> PlaylistStore::list_playlists(std::int64_t owner, const SongListing* songs) {
  return read_playlists(owner, songs).playlists;
}

JsonPagination<Playlist> PlaylistStore::get_playlists(std::int64_t owner, int page, int per_page,
                                                      const SongListing* songs) {
  return JsonPagination<Playlist>::make(list_playlists(owner, songs), page, per_page);
}

std::optional<Playlist> PlaylistStore::get_playlist(std::int64_t owner, std::int64_t playlist_id) {
  for (Playlist& playlist : list_playlists(owner))
    if (playlist.id == playlist_id) return std::move(playlist);
  return std::nullopt;
}

Playlist PlaylistStore::create_playlist(std::int64_t owner, std::string_view name) {
  auto guard = lock_store_writes();
  const fs::path folder = playlists_folder();
  Json document = Json::object();
  document["user_id"] = owner;
  document["name"] = std::string(name);
  document["date"] = util::iso_local_seconds();
  document["items"] = Json::array();
  const std::string content = util::dump_store_json(document);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw util::IoError("cannot create folder " + folder.string() + ": " + ec.message());

  // The placeholder name is taken by definition (listing skips it), so that slug starts at "_2".
  const std::string slug = util::slugify(name);
  fs::path path = folder / (slug + ".json");
  int counter = 2;
  if (is_placeholder_name(path.filename().string())) path = folder / (slug + "_" + std::to_string(counter++) + ".json");
  // Claiming the name and writing the file is one step, so two creations never share a file.
  while (!util::create_exclusive(path, content, 0644)) path = folder / (slug + "_" + std::to_string(counter++) + ".json");

  const std::int64_t id = util::stable_id(std::string(PLAYLIST_ID_PREFIX) + path.filename().string());
  if (auto created = get_playlist(owner, id)) return std::move(*created);
  // Only reachable when the owner's playlists cannot be read back (another file took the id).
  return make_playlist(path, std::make_shared<const Json>(std::move(document)), owner, {});
}

std::optional<Playlist> PlaylistStore::update_playlist_name(std::int64_t owner, std::int64_t playlist_id,
                                                            std::string_view name) {
  auto guard = lock_store_writes();
  std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id);
  const std::string trimmed = util::strip(name);
  if (!playlist || trimmed.empty()) return std::nullopt;
  Json document = *playlist->location.document;
  document["name"] = trimmed;
  write_json(playlist->location.path, document);
  return get_playlist(owner, playlist_id);
}

std::optional<PlaylistDetail> PlaylistStore::add_song_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                                  std::int64_t song_id) {
  auto guard = lock_store_writes();
  const SongListing listing = JsonStore::read_songs(owner);
  const std::vector<Song>& songs = listing.songs;
  std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id, &listing);
  const auto song = std::find_if(songs.begin(), songs.end(), [&](const Song& s) { return s.id == song_id; });
  if (playlist && song == songs.end() && !listing.warnings.empty())
    refuse_for_damage("Lagu tidak dapat ditambahkan ke jadwal", listing.warnings.front());
  if (!playlist || song == songs.end()) return std::nullopt;
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  Json item = Json::object();
  const std::int64_t item_id = util::stable_id(std::to_string(playlist_id) + "/" + std::to_string(song_id) + "/" +
                                               util::iso_utc_micro());
  item["id"] = item_id;
  item["sequence"] = static_cast<std::int64_t>(items.size()) + 1;
  item["type"] = "song";
  item["song_id"] = song_id;
  item["song_snapshot"] = song_snapshot(*song);
  items.push_back(std::move(item));
  write_json(playlist->location.path, document);
  return detail_with_id(get_playlist(owner, playlist_id), item_id);
}

std::optional<PlaylistDetail> PlaylistStore::add_presentation_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                                          const Json& presentation) {
  auto guard = lock_store_writes();
  const auto presentation_id = given_text(presentation, "id");
  if (!presentation_id) return std::nullopt;
  std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id);
  if (!playlist) return std::nullopt;
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  Json item = Json::object();
  const std::int64_t item_id = util::stable_id(std::to_string(playlist_id) + "/presentation/" + *presentation_id +
                                               "/" + util::iso_utc_micro());
  item["id"] = item_id;
  item["sequence"] = static_cast<std::int64_t>(items.size()) + 1;
  item["type"] = "presentation";
  item["content"] = *presentation_id;
  item["presentation_snapshot"] = presentation_snapshot(presentation);
  items.push_back(std::move(item));
  write_json(playlist->location.path, document);
  return detail_with_id(get_playlist(owner, playlist_id), item_id);
}

RestoreResult PlaylistStore::restore_playlist_songs(std::int64_t owner, std::int64_t playlist_id,
                                                    const std::vector<std::int64_t>& detail_ids) {
  auto guard = lock_store_writes();
  // A song that looks missing may be in a file that cannot be read: restoring it now would make a
  // second copy once that file is mended.
  const SongListing songs = JsonStore::read_songs(owner);
  if (!songs.warnings.empty()) refuse_for_damage("Lagu dari jadwal tidak dapat dipulihkan", songs.warnings.front());
  std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id, &songs);
  if (!playlist) return {};
  const std::unordered_set<std::int64_t> requested(detail_ids.begin(), detail_ids.end());
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  std::unordered_map<std::string, Song> restored_by_identity;
  int restored = 0;
  for (size_t position = 0; position < items.size(); ++position) {
    Json& item = items[position];
    const std::int64_t n = static_cast<std::int64_t>(position) + 1;
    const PlaylistDetail* detail = nullptr;
    if (const auto own_id = nonzero_id(item, "id"))
      for (const PlaylistDetail& d : playlist->details)
        if (d.id == *own_id) {
          detail = &d;
          break;
        }
    if (!detail)
      for (const PlaylistDetail& d : playlist->details)
        if (d.sequence == n) {
          detail = &d;
          break;
        }
    if (!detail || (!requested.empty() && !requested.contains(detail->id)) || !detail->song_missing) continue;
    const auto snapshot_it = item.find("song_snapshot");
    if (snapshot_it == item.end() || !snapshot_it->is_object()) continue;
    const Json snapshot = *snapshot_it;
    const auto title = given_text(snapshot, "title");
    if (!title || util::strip(*title).empty()) continue;

    const auto identity = song_identity(*title, text_or(snapshot, "lyrics", ""));
    std::optional<Song> song;
    if (identity) {
      if (const auto it = restored_by_identity.find(*identity); it != restored_by_identity.end()) song = it->second;
    }
    if (!song) {
      song = JsonStore::create_song(owner, song_fields_from_snapshot(snapshot));
      if (!song) continue;
      if (identity) restored_by_identity.emplace(*identity, *song);
    }
    item["song_id"] = song->id;
    item["song_snapshot"] = song_snapshot(*song);
    ++restored;
  }
  if (restored > 0) write_json(playlist->location.path, document);
  return RestoreResult{get_playlist(owner, playlist_id), restored};
}

std::optional<std::int64_t> PlaylistStore::add_text_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                                std::string_view content) {
  auto guard = lock_store_writes();
  const std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id);
  if (!playlist) return std::nullopt;
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  const std::int64_t item_id =
      util::stable_id(std::to_string(playlist_id) + "/text/" + std::to_string(items.size()) + "/" + util::iso_utc_micro());
  Json item = Json::object();
  item["id"] = item_id;
  item["sequence"] = static_cast<std::int64_t>(items.size()) + 1;
  item["type"] = "text";
  item["content"] = std::string(content);
  items.push_back(std::move(item));
  write_json(playlist->location.path, document);
  return item_id;
}

TextItemResult PlaylistStore::update_playlist_text(std::int64_t owner, std::int64_t playlist_id, std::int64_t detail_id,
                                                   std::string_view content) {
  auto guard = lock_store_writes();
  const std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id);
  if (!playlist) return TextItemResult::NoPlaylist;
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  for (const PlaylistDetail& detail : playlist->details) {
    if (detail.id != detail_id) continue;
    if (detail.type != "text" || detail.position >= items.size() || !items[detail.position].is_object())
      return TextItemResult::NoItem;
    items[detail.position]["content"] = std::string(content);
    write_json(playlist->location.path, document);
    return TextItemResult::Done;
  }
  return TextItemResult::NoItem;
}

bool PlaylistStore::remove_playlist_item(std::int64_t owner, std::int64_t playlist_id, std::int64_t detail_id) {
  auto guard = lock_store_writes();
  std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id);
  if (!playlist) return false;
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  const std::vector<std::int64_t> ids = detail_ids_by_position(*playlist, items.size());
  Json kept = Json::array();
  bool found = false;
  for (size_t position = 0; position < items.size(); ++position) {
    if (ids[position] == detail_id) {
      found = true;
      continue;
    }
    kept.push_back(std::move(items[position]));
  }
  renumber(kept);
  items = std::move(kept);
  write_json(playlist->location.path, document);
  return found;
}

bool PlaylistStore::reorder_playlist(std::int64_t owner, std::int64_t playlist_id,
                                     const std::vector<std::int64_t>& detail_ids) {
  auto guard = lock_store_writes();
  std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id);
  if (!playlist) return false;
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  const std::vector<std::int64_t> ids = detail_ids_by_position(*playlist, items.size());
  std::vector<bool> placed(items.size(), false);
  std::unordered_set<std::int64_t> seen;
  Json ordered = Json::array();
  for (std::int64_t wanted : detail_ids) {
    if (!seen.insert(wanted).second) continue;
    for (size_t position = 0; position < items.size(); ++position)
      if (!placed[position] && ids[position] == wanted) {
        placed[position] = true;
        ordered.push_back(items[position]);
        break;
      }
  }
  for (size_t position = 0; position < items.size(); ++position)
    if (!placed[position]) ordered.push_back(items[position]);
  renumber(ordered);
  items = std::move(ordered);
  write_json(playlist->location.path, document);
  return true;
}

bool PlaylistStore::delete_playlist(std::int64_t owner, std::int64_t playlist_id) {
  auto guard = lock_store_writes();
  const std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id);
  if (!playlist) return false;
  std::error_code ec;
  if (!fs::remove(playlist->location.path, ec)) {
    if (ec) throw util::IoError("cannot delete " + playlist->location.path.string() + ": " + ec.message());
    return false;
  }
  return true;
}

}  // namespace vesperon::store
