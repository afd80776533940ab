#include "store/playlist_store.hpp"
#include "store/playlist_records.hpp"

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
namespace playlist_records {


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
}  // namespace playlist_records

using namespace playlist_records;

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

}  // namespace vesperon::store
