#pragma once
// The playlist store: one JSON file per playlist (a service schedule) in the Library's "playlists"
// folder. Song items carry a snapshot of their song, kept current while the song exists, so a schedule
// still plays after its song was deleted, renamed or lost in a move, and the song can be restored from it.
//
// Errors: a playlist file that cannot be read, is not JSON or not an object is left out of the listing
// and reported (PlaylistListing::warnings), never rewritten; a change that finds no playlist while such
// a file exists throws DamagedFileError naming it. A failed write throws util::IoError. Unknown playlists,
// songs and items are otherwise an absent result or false, never an error.
//
// Threads: any request thread. Every operation that writes, listing included (it refreshes snapshots),
// holds the store-wide write lock (lock_store_writes) for its read-change-write, so a listing never
// overwrites a change made at the same moment. Readers of unchanged files take no lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/pagination.hpp"
#include "store/song_store.hpp"
#include "util/json_io.hpp"

namespace vesperon::store {

inline constexpr std::string_view UNTITLED_TITLE = "Tanpa Judul";

struct PlaylistDetail {
  std::int64_t id = 0;
  std::int64_t sequence = 0;
  std::string type;
  std::optional<std::string> content;
  std::optional<std::int64_t> song_id;
  std::optional<Song> song;  // the Library song, or one made from the snapshot when it is missing
  bool song_missing = false;
  std::optional<Json> song_snapshot;          // after refreshing
  std::optional<Json> presentation_snapshot;  // presentation items only; {} when the item has none
  std::size_t position = 0;                   // private: 0-based index of the item in the stored `items`
};

struct PlaylistLocation {
  fs::path path;
  // The whole file as it is now (after any refresh written by the listing); shared read-only with the
  // read cache while the listing changed nothing in it.
  std::shared_ptr<const Json> document;
};

struct Playlist {
  std::int64_t id = 0;
  std::int64_t user_id = 1;
  std::string name;
  SongDate date;       // parsed `date`, else the file's modification time
  SongDate sort_date;  // local time, no offset; see list_playlists
  std::vector<PlaylistDetail> details;  // sorted by sequence, equal sequences in stored order
  std::string filename;
  PlaylistLocation location;  // private to the store
};

// The owner's playlists from every readable playlist file, and one warning per playlist file that
// could not be read (its playlist is left out).
struct PlaylistListing {
  std::vector<Playlist> playlists;
  std::vector<LibraryWarning> warnings;
};

enum class TextItemResult { Done, NoPlaylist, NoItem };

struct RestoreResult {
  std::optional<Playlist> playlist;
  int restored = 0;
};

// The snapshot stored in a song item: source_id, title, lyrics, note, collection, category, key, tempo,
// chord, is_favorite, text_style, in that order, with the display defaults filled in.
Json song_snapshot(const Song& song);

// A song record made from a snapshot (id: `source_id`, else `fallback_id`, else 0), or nothing when the
// snapshot is not an object or has an empty title. It has no file and no creation date.
std::optional<Song> song_from_snapshot(const Json& snapshot, std::optional<std::int64_t> fallback_id);

// Case-folded title and lyrics with everything but letters, digits and "_" removed, joined by ":";
// nothing when either part is empty. Songs that differ only in punctuation, spacing or case share it.
std::optional<std::string> song_identity(std::string_view title, std::string_view lyrics);

// The presentation snapshot of a presentation payload: id, title, format, mode, slide_count,
// aspect_ratio, source_name, slides, with their defaults.
Json presentation_snapshot(const Json& presentation);

// The playlist operations of the store. Stateless: every call reads the folder again. Owner ids are
// account ids; ids from requests are converted by the caller (parse_song_id).
class PlaylistStore {
 public:
  // All playlists of the owner, newest first (by sort date; equal dates keep file-name order). `songs`
  // is the owner's song listing when the caller already holds it. Rewrites a playlist file when a
  // snapshot changed or an item was relinked to a song that came back under another id, except while
  // a song file cannot be read (then nothing is relinked or written). Damaged playlist files are left
  // out; read_playlists says which.
  static PlaylistListing read_playlists(std::int64_t owner, const SongListing* songs = nullptr);
  static std::vector<Playlist> list_playlists(std::int64_t owner, const SongListing* songs = nullptr);
  static JsonPagination<Playlist> get_playlists(std::int64_t owner, int page = 1, int per_page = 20,
                                                const SongListing* songs = nullptr);
  static std::optional<Playlist> get_playlist(std::int64_t owner, std::int64_t playlist_id);

  // Writes "<slug>.json" (then "<slug>_2.json", "_3" …; never the placeholder "db_playlist.json").
  static Playlist create_playlist(std::int64_t owner, std::string_view name);
  // Absent when the playlist is unknown or the trimmed name is empty.
  static std::optional<Playlist> update_playlist_name(std::int64_t owner, std::int64_t playlist_id,
                                                      std::string_view name);
  static std::optional<PlaylistDetail> add_song_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                            std::int64_t song_id);
  // Absent when the playlist is unknown or the payload is not an object with a non-empty `id`.
  static std::optional<PlaylistDetail> add_presentation_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                                    const Json& presentation);
  // Creates one Library song per snapshot identity for the missing items (all, or those of
  // `detail_ids` when given and non-empty) and relinks them. Refused (DamagedFileError) while a song
  // file cannot be read.
  static RestoreResult restore_playlist_songs(std::int64_t owner, std::int64_t playlist_id,
                                              const std::vector<std::int64_t>& detail_ids = {});
  // Text items (an announcement, a passage typed by hand) are {"id", "sequence", "type": "text",
  // "content"} and name no song, so listing never links one to a song of the same title. Adding answers
  // the new item's detail id, or nothing when the playlist is unknown; updating answers NoItem when
  // `detail_id` names no text item of the playlist.
  static std::optional<std::int64_t> add_text_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                          std::string_view content);
  static TextItemResult update_playlist_text(std::int64_t owner, std::int64_t playlist_id, std::int64_t detail_id,
                                             std::string_view content);
  // Drops the item, renumbers the rest and writes the file even when nothing was dropped; true when the
  // detail id belonged to the playlist.
  static bool remove_playlist_item(std::int64_t owner, std::int64_t playlist_id, std::int64_t detail_id);
  // Puts the given details first (duplicates and unknown ids skipped), the rest after them in stored
  // order, and renumbers. False when the playlist is unknown.
  static bool reorder_playlist(std::int64_t owner, std::int64_t playlist_id, const std::vector<std::int64_t>& detail_ids);
  static bool delete_playlist(std::int64_t owner, std::int64_t playlist_id);
};

// The playlist operations as the routes and the Studio reach them: every caller outside src/store goes
// through this facade (or SongService), never PlaylistStore or JsonStore directly.
class PlaylistService {
 public:
  static PlaylistListing read_playlists(std::int64_t owner, const SongListing* songs = nullptr) {
    return PlaylistStore::read_playlists(owner, songs);
  }
  static JsonPagination<Playlist> get_playlists(std::int64_t owner, int page = 1, int per_page = 20,
                                                const SongListing* songs = nullptr) {
    return PlaylistStore::get_playlists(owner, page, per_page, songs);
  }
  static std::optional<Playlist> get_playlist(std::int64_t owner, std::int64_t playlist_id) {
    return PlaylistStore::get_playlist(owner, playlist_id);
  }
  static std::optional<Playlist> get_playlist_with_details(std::int64_t owner, std::int64_t playlist_id) {
    return PlaylistStore::get_playlist(owner, playlist_id);
  }
  static Playlist create_playlist(std::int64_t owner, std::string_view name) {
    return PlaylistStore::create_playlist(owner, name);
  }
  static std::optional<Playlist> update_playlist_name(std::int64_t owner, std::int64_t playlist_id,
                                                      std::string_view name) {
    return PlaylistStore::update_playlist_name(owner, playlist_id, name);
  }
  // Only song items can be added this way; any other type is absent and changes nothing.
  static std::optional<PlaylistDetail> add_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                       std::optional<std::int64_t> song_id = std::nullopt,
                                                       std::string_view item_type = "song",
                                                       std::optional<std::string_view> content = std::nullopt) {
    (void)content;
    if (item_type != "song" || !song_id) return std::nullopt;
    return PlaylistStore::add_song_to_playlist(owner, playlist_id, *song_id);
  }
  static std::optional<PlaylistDetail> add_presentation_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                                    const Json& presentation) {
    return PlaylistStore::add_presentation_to_playlist(owner, playlist_id, presentation);
  }
  static RestoreResult restore_playlist_songs(std::int64_t owner, std::int64_t playlist_id,
                                              const std::vector<std::int64_t>& detail_ids = {}) {
    return PlaylistStore::restore_playlist_songs(owner, playlist_id, detail_ids);
  }
  static std::optional<std::int64_t> add_text_to_playlist(std::int64_t owner, std::int64_t playlist_id,
                                                          std::string_view content) {
    return PlaylistStore::add_text_to_playlist(owner, playlist_id, content);
  }
  static TextItemResult update_playlist_text(std::int64_t owner, std::int64_t playlist_id, std::int64_t detail_id,
                                             std::string_view content) {
    return PlaylistStore::update_playlist_text(owner, playlist_id, detail_id, content);
  }
  // False when no playlist id is given.
  static bool remove_from_playlist(std::int64_t owner, std::int64_t detail_id,
                                   std::optional<std::int64_t> playlist_id = std::nullopt) {
    if (!playlist_id) return false;
    return PlaylistStore::remove_playlist_item(owner, *playlist_id, detail_id);
  }
  static bool reorder_playlist(std::int64_t owner, std::int64_t playlist_id, const std::vector<std::int64_t>& detail_ids) {
    return PlaylistStore::reorder_playlist(owner, playlist_id, detail_ids);
  }
  static bool delete_playlist(std::int64_t owner, std::int64_t playlist_id) {
    return PlaylistStore::delete_playlist(owner, playlist_id);
  }
};

}  // namespace vesperon::store
