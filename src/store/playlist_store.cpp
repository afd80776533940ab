/*
 * Changes playlists by rewriting whole JSON files. A change takes the store's write lock, reads
 * the owner's playlists afresh, copies the found playlist's document, edits the `items` array in
 * the copy and writes it back to the same path. Items are addressed by the detail ids of that
 * fresh listing, and a detail's `position` leads back to its place in the array, so lookup and
 * write belong under one lock. Methods that hand back a playlist or detail mostly read it again
 * after writing. The snapshot functions turn songs and presentations into the copies kept inside
 * items, from which a missing song can be created again.
 */
#include "store/playlist_store.hpp"
#include "store/playlist_records.hpp"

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

using namespace playlist_records;

namespace {


// The playlist a change is about. When it is not found and a playlist file is damaged, it may be that
// file: the change is refused with the file's name rather than answered as "not found".
std::optional<Playlist> playlist_to_change(std::int64_t owner, std::int64_t playlist_id,
                                           const SongListing* songs = nullptr) {
  PlaylistListing listing = PlaylistStore::read_playlists(owner, songs);
  // The listing is local to this call, so the match can be moved out instead of copied.
  for (Playlist& playlist : listing.playlists)
    if (playlist.id == playlist_id) return std::move(playlist);
  // Reached only when no id matched, so damage in one file does not block changes to another
  // playlist that was read. The refusal names the first warning only.
  if (!listing.warnings.empty()) refuse_for_damage("Jadwal tidak dapat diubah", listing.warnings.front());
  return std::nullopt;
}

// Returns a reference into `document`, so assigning to it changes the document that is written
// later. A missing `items` is created as null by the lookup, and anything that is not an array is
// then replaced by an empty one.
Json& items_of(Json& document) {
  Json& items = document["items"];
  if (!items.is_array()) items = Json::array();
  return items;
}

// Sequence numbers follow array position, counted from 1. An entry that is not an object gets no
// number but still uses one up: object, string, object become 1, nothing, 3. This keeps `sequence`
// equal to position + 1.
void renumber(Json& items) {
  std::int64_t sequence = 1;
  for (Json& item : items)
    if (item.is_object()) item["sequence"] = sequence++;
    else ++sequence;
}

// Detail id of every stored item, by position, exactly as the listing computed them.
std::vector<std::int64_t> detail_ids_by_position(const Playlist& playlist, size_t item_count) {
  // Positions for which the listing has no detail stay 0. The result has exactly `item_count`
  // entries, so callers may index it with any position of the items array.
  std::vector<std::int64_t> ids(item_count, 0);
  for (const PlaylistDetail& detail : playlist.details)
    if (detail.position < item_count) ids[detail.position] = detail.id;
  return ids;
}

// Looks for the exact id first and otherwise falls back to the last detail. That suits the callers
// here, which have just appended their item at the end of the array.
std::optional<PlaylistDetail> detail_with_id(const std::optional<Playlist>& playlist, std::int64_t id) {
  if (!playlist || playlist->details.empty()) return std::nullopt;
  for (const PlaylistDetail& detail : playlist->details)
    if (detail.id == id) return detail;
  return playlist->details.back();
}

// Input for `create_song` when a song is restored. `source_id` is left out on purpose of the
// result: the created song brings its own id, which the item then takes over.
Json song_fields_from_snapshot(const Json& snapshot) {
  Json fields = Json::object();
  fields["title"] = text_or(snapshot, "title", "");
  fields["lyrics"] = text_or(snapshot, "lyrics", "");
  fields["note"] = text_or(snapshot, "note", "");
  fields["collection"] = text_or(snapshot, "collection", DEFAULT_SONG_COLLECTION);
  fields["category"] = text_or(snapshot, "category", "");
  fields["key"] = text_or(snapshot, "key", "");
  // The snapshot is const, and `operator[]` on a const object must not be asked for an absent key,
  // hence `contains` first. The tempo keeps whatever JSON type it was stored with.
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
  // An empty title is replaced because `song_from_snapshot` turns down a snapshot whose title is
  // not given.
  snapshot["title"] = song.title.empty() ? std::string(UNTITLED_TITLE) : song.title;
  snapshot["lyrics"] = text_or(song.lyrics, "");
  snapshot["note"] = text_or(song.note, "");
  snapshot["collection"] = song.collection.empty() ? std::string(DEFAULT_SONG_COLLECTION) : song.collection;
  snapshot["category"] = text_or(song.category, "");
  snapshot["key"] = text_or(song.key, "");
  // No tempo is stored as null, which `song_from_snapshot` reads back as unset.
  snapshot["tempo"] = song.tempo ? *song.tempo : Json(nullptr);
  snapshot["chord"] = text_or(song.chord, "");
  snapshot["is_favorite"] = song.is_favorite;
  snapshot["text_style"] = song.text_style.is_object() ? song.text_style : Json::object();
  return snapshot;
}

// Yields nothing for a non-object or a snapshot without a given title; other fields fall back to
// defaults. The id is `source_id` if that is a whole number, else `fallback_id`, else 0. The slug
// is not part of the snapshot and is derived again from the title.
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

// Key by which a restore recognises the same song in several items: a title squeezed to "a" and
// lyrics squeezed to "b" give "a:b". If either part is empty there is no identity, so songs that
// share only a title are not taken for one another.
std::optional<std::string> song_identity(std::string_view title, std::string_view lyrics) {
  const std::string folded_title = squeeze_for_identity(title);
  const std::string folded_lyrics = squeeze_for_identity(lyrics);
  if (folded_title.empty() || folded_lyrics.empty()) return std::nullopt;
  return folded_title + ":" + folded_lyrics;
}

Json presentation_snapshot(const Json& presentation) {
  Json snapshot = Json::object();
  // The id is copied with its JSON type, while the text fields below go through `text_or` and end
  // up as strings.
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
  // `create_directories` sets no error when the folder already exists, so this throws only when it
  // could not be made.
  if (ec) throw util::IoError("cannot create folder " + folder.string() + ": " + ec.message());

  // The placeholder name is taken by definition (listing skips it), so that slug starts at "_2".
  const std::string slug = util::slugify(name);
  // With slug "ibadah" the names tried are ibadah.json, ibadah_2.json, ibadah_3.json and so on
  // until one is free. The placeholder check uses up 2, so the loop then carries on with 3.
  fs::path path = folder / (slug + ".json");
  int counter = 2;
  if (is_placeholder_name(path.filename().string())) path = folder / (slug + "_" + std::to_string(counter++) + ".json");
  // Claiming the name and writing the file is one step, so two creations never share a file.
  while (!util::create_exclusive(path, content, 0644)) path = folder / (slug + "_" + std::to_string(counter++) + ".json");

  // The id is made from the prefix and the final file name, such as "playlists/ibadah.json", and
  // not from the title. It must therefore be computed after the loop has settled on a name.
  const std::int64_t id = util::stable_id(std::string(PLAYLIST_ID_PREFIX) + path.filename().string());
  if (auto created = get_playlist(owner, id)) return std::move(*created);
  // Only reachable when the owner's playlists cannot be read back (another file took the id).
  return make_playlist(path, std::make_shared<const Json>(std::move(document)), owner, {});
}

// Only the `name` member changes; the file keeps its path, so the id made from the file name stays
// valid for the read at the end. A name that is blank after stripping changes nothing.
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
  // Read once and passed on, so the playlist's song links and the search for `song_id` work from
  // the same listing.
  const SongListing listing = JsonStore::read_songs(owner);
  const std::vector<Song>& songs = listing.songs;
  std::optional<Playlist> playlist = playlist_to_change(owner, playlist_id, &listing);
  const auto song = std::find_if(songs.begin(), songs.end(), [&](const Song& s) { return s.id == song_id; });
  // A song that is not found may sit in a damaged song file, so the change is refused instead of
  // being answered as not found. A missing playlist takes precedence and simply returns nothing.
  if (playlist && song == songs.end() && !listing.warnings.empty())
    refuse_for_damage("Lagu tidak dapat ditambahkan ke jadwal", listing.warnings.front());
  if (!playlist || song == songs.end()) return std::nullopt;
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  Json item = Json::object();
  // The time in microseconds lets the same song stand in a playlist more than once under different
  // ids. Playlist 7 and song 12 give "7/12/" followed by the time.
  const std::int64_t item_id = util::stable_id(std::to_string(playlist_id) + "/" + std::to_string(song_id) + "/" +
                                               util::iso_utc_micro());
  item["id"] = item_id;
  // Taken before the item is appended: with three items stored, the new one gets 4.
  item["sequence"] = static_cast<std::int64_t>(items.size()) + 1;
  item["type"] = "song";
  item["song_id"] = song_id;
  // Keeps the song's data in the playlist itself, so `restore_playlist_songs` has something to
  // work from if the song goes missing.
  item["song_snapshot"] = song_snapshot(*song);
  items.push_back(std::move(item));
  write_json(playlist->location.path, document);
  return detail_with_id(get_playlist(owner, playlist_id), item_id);
}

std::optional<PlaylistDetail> PlaylistStore::add_presentation_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                                          const Json& presentation) {
  auto guard = lock_store_writes();
  // Checked before any playlist is read: a presentation without a given id cannot be referred to
  // from `content`.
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
  // An empty list of ids means that all missing songs of the playlist are to be restored.
  const std::unordered_set<std::int64_t> requested(detail_ids.begin(), detail_ids.end());
  Json document = *playlist->location.document;
  Json& items = items_of(document);
  // Songs created during this call. If items 2 and 5 hold the same title and lyrics, item 2
  // creates the song and item 5 is linked to it, while `restored` counts both items.
  std::unordered_map<std::string, Song> restored_by_identity;
  int restored = 0;
  for (size_t position = 0; position < items.size(); ++position) {
    Json& item = items[position];
    const std::int64_t n = static_cast<std::int64_t>(position) + 1;
    // Pairs the stored item with its detail, first by the item's own non-zero id, then by a
    // sequence equal to its position + 1 for items that have no matching id.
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
    // Songs that are still present are left alone even when their ids were requested, so asking
    // twice makes no second copy.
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
      // When no song is created the item stays as it was and is not counted.
      if (!song) continue;
      if (identity) restored_by_identity.emplace(*identity, *song);
    }
    item["song_id"] = song->id;
    // Refreshed together with `song_id`, so that `source_id` in the snapshot names the new song
    // and not the missing one.
    item["song_snapshot"] = song_snapshot(*song);
    ++restored;
  }
  // With nothing restored the file is not touched.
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
  // The item count and the time both go into the id, so equal texts added one after the other
  // differ. The id is returned directly, without reading the playlist again.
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
    // The type comes from the listing and the position is checked against the copied array before
    // it is used as an index. Songs and presentations are refused here, because a presentation
    // keeps its id in `content`. Nothing is written on this path.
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
    // The id array runs parallel to `items`. The loop does not stop at the first match, since the
    // remaining items must still be carried over into `kept`.
    if (ids[position] == detail_id) {
      found = true;
      continue;
    }
    kept.push_back(std::move(items[position]));
  }
  renumber(kept);
  // `items` refers into `document`, so this assignment puts the shortened list into what is
  // written next.
  items = std::move(kept);
  write_json(playlist->location.path, document);
  return found;
}

// Requested items come first in the given order, and the others follow in their old order, so a
// partial list loses nothing. With stored ids 11, 12, 13, 14 and a request for 13, 11, 13, 99 the
// result is 13, 11, 12, 14: the repeated 13 is skipped and 99 matches nothing.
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
        // Marks the position, not the id, so the pass below can tell exactly which array entries
        // are still to be added.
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
  // `remove` returns false both on failure and when the file is already gone. Only the first sets
  // `ec` and throws; the second is reported as false, like an unknown playlist.
  if (!fs::remove(playlist->location.path, ec)) {
    if (ec) throw util::IoError("cannot delete " + playlist->location.path.string() + ": " + ec.message());
    return false;
  }
  return true;
}

}  // namespace vesperon::store
