#pragma once
// The song store: songs as plain JSON files in the Library's "songs" folder, the two catalogues of
// collection and category names beside them.
//
// Errors: a song file that cannot be read, is not JSON (a byte-order mark included), or is not a song file
// is damaged: it is left out of every listing, reported (SongListing::warnings, the session log) and
// never rewritten; a change that may concern it throws DamagedFileError naming it. An owner or id that is
// not a number throws ConversionError. "Not found" is an absent result, never an error.
//
// Threads: every operation may run on any request thread. Every operation that changes a file of the
// store holds the store-wide write lock (lock_store_writes) for its whole read-change-write, so two
// changes at the same moment never lose one of them (the lock and the writers are store_io's). Readers
// take no lock: files are replaced atomically, so a reader sees either the old or the new content.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/pagination.hpp"
#include "store/store_io.hpp"
#include "util/json_io.hpp"

namespace vesperon::store {

namespace fs = std::filesystem;
using util::Json;

inline constexpr std::string_view DEFAULT_SONGS_FILENAME = "db_song.json";
inline constexpr std::string_view SONG_COLLECTIONS_FILENAME = "song_collections.json";
inline constexpr std::string_view SONG_CATEGORIES_FILENAME = "song_categories.json";
inline constexpr std::string_view DEFAULT_SONG_COLLECTION = "Default";
inline constexpr std::string_view DEFAULT_PLAYLIST_FILENAME = "db_playlist.json";

// A value that had to be a whole number (an owner, a song id) and is not.
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- folders -----------------------------------------------------------------------------------------

// The songs and playlists folders the store works in, taken from the Library when first asked and again
// on every refresh_storage_dirs(). Guarded by a lock of their own.
std::string songs_folder();
std::string playlists_folder();
void refresh_storage_dirs();

// Creates both folders, deletes every "*.json" directly inside them, and writes the default catalogues,
// an empty album of owner 1 and the placeholder playlist file. Only for a Library without song or playlist
// files yet. Throws IoError.
void reset_storage_defaults();

// ---- values ---------------------------------------------------------------------------------------------

// A song's date: a local date-time, with the UTC offset when the stored text carried one.
struct SongDate {
  std::chrono::local_time<std::chrono::microseconds> local{};
  std::optional<int> utc_offset_seconds;
  // "2024-03-12T08:30:00", with ".ffffff" when there are microseconds and "+07:00" with an offset.
  std::string iso() const;
  bool operator==(const SongDate&) const = default;
};

// Reads a stored date: ISO 8601 (date, optionally a separator and hh:mm[:ss[.fff|.ffffff]], optional
// offset), then "%Y-%m-%d", "%Y-%m-%dT%H:%M:%S" and "%d-%m-%Y" with one- or two-digit fields. A text that
// fits none, an empty text and a non-text give nothing.
std::optional<SongDate> parse_date(const Json& value);
std::optional<SongDate> parse_date(std::string_view text);

// The tempo as written on create and update: an integer or null.
Json tempo_value(const Json& given);

// Truth of a stored flag: a boolean as is; a number when non-zero; a text, array or object when
// non-empty; null is false.
bool flag_truth(const Json& value);

// A whole number from an integer, a number with a fraction (cut), or a text of an optionally signed
// whole number with surrounding white space. Nothing otherwise.
std::optional<std::int64_t> integer_value(const Json& value);

// Song ids arriving from a request or a document. Throw ConversionError when not a number.
std::int64_t parse_song_id(const Json& value);
std::int64_t parse_song_id(std::string_view text);
inline std::int64_t parse_song_id(const char* text) { return parse_song_id(std::string_view(text)); }

// A song file as one listing read it, shared by every song of that file in the listing.
struct SongSource {
  fs::path path;
  std::shared_ptr<const Json> parsed;  // the whole parsed file, shared with the read cache: never changed
  const Json& document() const { return *parsed; }
};

// Where a song came from, so an edit can change exactly that entry and write the whole file back.
struct SongLocation {
  std::shared_ptr<const SongSource> source;
  std::size_t position = 0;  // 0-based among the file's entries
};

struct Song {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> lyrics;
  std::optional<std::string> chord;
  std::optional<std::string> key;
  std::optional<Json> tempo;  // as stored: an integer, a text or null
  std::string collection;
  std::optional<std::string> category;
  std::optional<std::string> note;
  bool is_favorite = false;
  Json text_style = Json::object();
  SongDate created_at;
  std::int64_t user_id = 1;
  std::string filename;
  std::string slug;
  SongLocation location;  // private to the store
};

// The stable id of an entry within one pass over an owner's songs; adds the id to `used`.
std::int64_t song_entry_id(const Json& entry, std::string_view filename, std::size_t position,
                            std::string_view title, std::unordered_set<std::int64_t>& used);

// The owner's songs from every readable song file, and one warning per song file that could not be
// read (any owner's: a damaged file's owner cannot be known). Songs of damaged files are left out.
struct SongListing {
  std::vector<Song> songs;
  std::vector<LibraryWarning> warnings;
};

// Result of a catalogue change.
struct CatalogueResult {
  bool success = false;
  std::string message;
};

// Result of an import.
struct ImportResult {
  int imported = 0;
  int skipped = 0;
  std::vector<Json> songs;
};

// The store's operations. Stateless: every call reads the folder again.
class JsonStore {
 public:
  // ---- songs
  // Damaged song files are left out of every listing and page (see SongListing); read_songs says which.
  static SongListing read_songs(std::int64_t owner);
  // The same listing, shared and never changed: kept while every song file is unchanged (the read
  // cache's test), so a page that lists the whole Library again builds nothing. Holds one listing,
  // the last one asked for (not kept while a song file is damaged).
  static std::shared_ptr<const SongListing> shared_songs(std::int64_t owner);
  // Drops the kept listing (its memory is measured with the read cache's).
  static void forget_shared_songs();
  static std::vector<Song> list_songs(std::int64_t owner);
  static JsonPagination<Song> get_songs(std::int64_t owner, int page = 1, int per_page = 20);
  static std::optional<Song> get_song(std::int64_t owner, std::int64_t song_id);
  static JsonPagination<Song> search_songs(std::int64_t owner, std::string_view query, int page = 1,
                                           int per_page = 20);
  static std::optional<Song> create_song(std::int64_t owner, const Json& fields);
  // Absent when no readable file holds the song; when a song file is damaged, DamagedFileError instead
  // (the song may be in it, and that file is never rewritten).
  static std::optional<Song> update_song(std::int64_t owner, std::int64_t song_id, const Json& fields);
  static std::optional<Song> toggle_favorite(std::int64_t owner, std::int64_t song_id);
  static int delete_songs(std::int64_t owner, const std::vector<std::int64_t>& song_ids);

  // The owner's album (creating an empty one when the owner has none) and its current document.
  static std::pair<fs::path, Json> song_album(std::int64_t owner);
  static fs::path song_album_path(std::int64_t owner) { return song_album(owner).first; }

  // ---- import
  static ImportResult import_songs(std::int64_t owner, const Json& data, bool skip_duplicates = true,
                                   std::string_view collection = DEFAULT_SONG_COLLECTION,
                                   bool duplicate_by_title = false);

  // ---- catalogues (shared by every owner; the songs concerned are only the owner's)
  static std::vector<std::string> get_song_collections(std::int64_t owner, const std::vector<Song>* songs = nullptr);
  static std::optional<std::string> create_song_collection(std::int64_t owner, std::string_view name);
  static CatalogueResult update_song_collection(std::int64_t owner, std::string_view old_name,
                                                std::string_view new_name);
  static CatalogueResult delete_song_collection(std::int64_t owner, std::string_view name);
  static std::vector<std::string> get_song_categories(std::int64_t owner, const std::vector<Song>* songs = nullptr);
  static std::optional<std::string> create_song_category(std::int64_t owner, std::string_view name);
  static CatalogueResult update_song_category(std::int64_t owner, std::string_view old_name,
                                              std::string_view new_name);
  static CatalogueResult delete_song_category(std::int64_t owner, std::string_view name);
};

// ---- helpers shared by the store's files --------------------------------------------------------------

// Collection and category lists as they are written and returned.
std::vector<std::string> normalize_collections(const std::vector<std::string>& names);
std::vector<std::string> normalize_categories(const std::vector<std::string>& names);

// A song entry's collection: `collection`, else `song_collection`, else "Default"; trimmed.
std::string entry_collection(const Json& entry);

// The song files of a folder in name order (code point order), catalogues excluded.
std::vector<fs::path> song_files(const fs::path& folder);

}  // namespace vesperon::store
