// Bringing an archive's content into the Library without overwriting: the analysis (what would be new,
// in conflict or unchanged) and the merge (new songs appended to the main song file, catalogue names
// appended, every other file moved in only where none exists).
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive_internal.hpp"
#include "library/library.hpp"
#include "store/read_cache.hpp"
#include "store/store_io.hpp"
#include "util/fs.hpp"
#include "util/json_io.hpp"
#include "util/owned_temp_folder.hpp"
#include "util/stable_id.hpp"
#include "util/text.hpp"

namespace vesperon::backup {

namespace {

constexpr std::string_view MAIN_SONG_FILE = "db_song.json";
constexpr std::string_view COLLECTIONS_FILE = "song_collections.json";
constexpr std::string_view CATEGORIES_FILE = "song_categories.json";

// A document of a Library file, a leading byte-order mark allowed; nothing when unreadable or not JSON.
std::optional<Json> read_lenient(const fs::path& path) {
  auto bytes = util::try_read_file(path);
  if (!bytes) return std::nullopt;
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return util::try_parse_json(text);
}

// Lets values of different JSON types be compared as text: a missing or null value gives "", and
// the number 12 gives "12", the same as the string "12".
std::string text_of(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

// The pointer leads into entry and is good only while entry lives unchanged. A value that is not
// an object has no members, so it gives null.
const Json* member(const Json& entry, std::string_view name) {
  const auto it = entry.find(name);
  return it == entry.end() ? nullptr : &*it;
}

// Two levels of sameness: title covers collection and title, exact adds the lyrics. Songs with
// equal exact keys therefore have equal title keys too.
struct SongKeys {
  std::string exact;
  std::string title;
};

SongKeys keys_of(const Json& entry) {
  std::string collection = text_of(member(entry, "collection"));
  if (collection.empty()) collection = "Default";
  // Collection and title ignore case and outer blanks, while lyrics are only trimmed, so a change
  // of case there makes a different exact key. The separator \x1f keeps "ab" + "c" apart from "a"
  // + "bc". Collection " Hymns" with title "Grace " gives "hymns\x1fgrace".
  const std::string title_key = util::to_lower(util::strip(collection)) + '\x1f' +
                                util::to_lower(util::strip(text_of(member(entry, "title"))));
  return {title_key + '\x1f' + util::strip(text_of(member(entry, "lyrics"))), title_key};
}

// The text whose CRC-32 gives a new song id: the three key parts joined by "/".
std::string id_source(const Json& entry) {
  // Normalised in the same way as in keys_of, so the same song starts from the same id in
  // whichever archive it comes.
  std::string collection = text_of(member(entry, "collection"));
  if (collection.empty()) collection = "Default";
  return util::to_lower(util::strip(collection)) + "/" + util::to_lower(util::strip(text_of(member(entry, "title")))) + "/" +
         util::strip(text_of(member(entry, "lyrics")));
}

// Missing, null, "" and false count as no title. Other values pass, among them 0 and a string of
// blanks.
bool has_title(const Json& entry) {
  const Json* title = member(entry, "title");
  return title && !title->is_null() && !(title->is_string() && title->get_ref<const std::string&>().empty()) &&
         !(title->is_boolean() && !title->get<bool>());
}

// The song entries of one file's document.
void collect_entries(const Json& document, std::vector<Json>& out) {
  // Accepts three shapes: an object with a "songs" array, a bare array of songs, and a single song
  // object. An object whose "songs" is not an array is taken as a single song if it has a title.
  const Json* entries = document.is_object() ? member(document, "songs") : &document;
  if (entries && entries->is_array()) {
    for (const Json& entry : *entries) {
      if (entry.is_object() && has_title(entry)) out.push_back(entry);
    }
  } else if (document.is_object() && has_title(document)) {
    out.push_back(document);
  }
}

// Every song entry of the ".json" files directly in `folder`, catalogues excepted; unreadable files skipped.
std::vector<Json> _song_records(const fs::path& folder) {
  // Used for the Library and for the staged archive alike, so songs in files other than the main
  // one also count as present. A missing folder gives an empty list.
  std::vector<Json> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json") || name == COLLECTIONS_FILE || name == CATEGORIES_FILE) continue;
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    if (const auto document = read_lenient(it->path())) collect_entries(*document, entries);
  }
  return entries;
}

fs::path library_destination(const fs::path& root, std::string_view archive_path) {
  const auto parts = archive_components(archive_path);
  fs::path destination = root;
  // Starts at 1 to drop the archive's top folder: "library/media/a.jpg" becomes root/media/a.jpg.
  // With the staging folder as root, the same call finds the extracted file.
  for (std::size_t i = 1; i < parts.size(); ++i) destination /= parts[i];
  return destination;
}

// "library/playlists/a.json" is merged as a file. "library/vesperon.db" is not, so a merge leaves
// the database alone, and neither is anything under "library/songs", whose entries are merged one
// by one in _merge_song_records.
bool is_merged_as_file(std::string_view archive_path) {
  const auto parts = archive_components(archive_path);
  if (parts.size() < 2) return false;
  if (parts.size() == 2 && parts[1] == DATABASE_ENTRY) return false;
  return parts[1] != "songs";
}

// All four counts exist from the start, because the analysis reads a count before it raises it and
// reading a number from a null value would throw.
Json category_counts() { return Json{{"songs", 0}, {"playlists", 0}, {"media", 0}, {"application", 0}}; }

std::uint64_t sum_of(const Json& counts) {
  std::uint64_t total = 0;
  for (const auto& [key, value] : counts.items()) total += value.get<std::uint64_t>();
  return total;
}

ProgressFn nested(const ProgressFn& progress, std::string_view phase) {
  if (!progress) return {};
  // Gives every inner report the outer phase, the inner "done" included, so the end of the safety
  // archive does not look like the end of the merge. The phase is copied into a string because the
  // callback may outlive the view.
  return [progress, phase = std::string(phase)](const BackupProgress& inner) {
    progress(BackupProgress{phase, inner.done, inner.total});
  };
}

}  // namespace

Json analyze_backup_archive(const fs::path& archive, const fs::path& library_root, const ProgressFn& progress) {
  const Json manifest = inspect_backup(archive);
  const fs::path root = prepared_library_root(library_root);
  const auto work = util::OwnedTempFolder::create(SCAN_FOLDER_PREFIX);
  const fs::path staging = work.path() / "staging";
  _extract_verified(archive, staging, manifest, progress);
  report(progress, "analyzing", 0, 1);

  Json fresh = category_counts();
  Json conflicts = category_counts();
  std::uint64_t unchanged = 0;
  // These sets hold the Library's songs and are not added to while the archive is counted, so each
  // staged song is compared with the Library alone.
  std::unordered_set<std::string> exact_keys, title_keys, ids;
  for (const Json& entry : _song_records(root / "songs")) {
    const auto keys = keys_of(entry);
    exact_keys.insert(keys.exact);
    title_keys.insert(keys.title);
    if (const std::string id = text_of(member(entry, "id")); !id.empty()) ids.insert(id);
  }
  for (const Json& entry : _song_records(staging / "songs")) {
    const auto keys = keys_of(entry);
    const std::string id = text_of(member(entry, "id"));
    // The order matters: an equal exact key implies an equal title key, so testing the title first
    // would count unchanged songs as conflicts.
    if (exact_keys.contains(keys.exact)) {
      ++unchanged;
    } else if (title_keys.contains(keys.title) || (!id.empty() && ids.contains(id))) {
      conflicts["songs"] = conflicts["songs"].get<std::uint64_t>() + 1;
    } else {
      fresh["songs"] = fresh["songs"].get<std::uint64_t>() + 1;
    }
  }
  for (const Json& entry : manifest["files"]) {
    const std::string& path = entry["path"].get_ref<const std::string&>();
    if (!is_merged_as_file(path)) continue;
    const std::string category = summary_category(path);
    const fs::path destination = library_destination(root, path);
    std::error_code ec;
    // Does not follow links, so a link whose target is gone still counts as something in the way.
    // A link is not a regular file either, so it ends up as a conflict.
    const auto status = fs::symlink_status(destination, ec);
    if (!fs::exists(status)) {
      fresh[category] = fresh[category].get<std::uint64_t>() + 1;
      continue;
    }
    bool same = false;
    // Sizes are compared first, which spares hashing a file that cannot be equal.
    if (fs::is_regular_file(status) && fs::file_size(destination, ec) == entry["size"].get<std::uint64_t>() && !ec) {
      try {
        same = _sha256(destination) == entry["sha256"].get<std::string>();
      } catch (const util::IoError&) {
        // A Library file that cannot be read cannot be shown to be equal, so it counts as a
        // conflict and the analysis goes on.
        same = false;
      }
    }
    if (same) {
      ++unchanged;
    } else {
      conflicts[category] = conflicts[category].get<std::uint64_t>() + 1;
    }
  }
  Json result = Json::object();
  result["new"] = fresh;
  result["conflicts"] = conflicts;
  result["unchanged"] = unchanged;
  result["new_total"] = sum_of(fresh);
  result["conflict_total"] = sum_of(conflicts);
  result["created_at"] = manifest.value("created_at", Json());
  report(progress, "done", 1, 1);
  return result;
}

namespace {

// The Library's main song file and catalogues, checked before a merge changes anything: one that exists
// but cannot be read, or holds something else than what a merge appends to, would lose songs or names
// when rewritten, so the merge is refused instead.
struct LibrarySongFiles {
  Json album;
  Json collections;
  Json categories;
};

Json load_catalogue(const fs::path& file, std::string_view member_name, const fs::path& root) {
  std::error_code ec;
  // Only a file that is truly absent gives an empty list. Treating an unreadable one as empty
  // would make the merge replace it with just the archive's names.
  if (!fs::exists(fs::symlink_status(file, ec))) return Json{{std::string(member_name), Json::array()}};
  const auto document = read_lenient(file);
  const Json* list = document && document->is_object() ? member(*document, member_name) : nullptr;
  if (!list || !list->is_array()) fail(msg_library_songs_unreadable(file.lexically_relative(root).generic_string()));
  return *document;
}

LibrarySongFiles load_library_song_files(const fs::path& root) {
  const fs::path songs = root / "songs";
  LibrarySongFiles files;
  const fs::path main_file = songs / MAIN_SONG_FILE;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(main_file, ec))) {
    const auto document = read_lenient(main_file);
    const Json* list = document && document->is_object() ? member(*document, "songs") : nullptr;
    if (!list || !list->is_array()) fail(msg_library_songs_unreadable(main_file.lexically_relative(root).generic_string()));
    files.album = *document;
  } else {
    // A Library without a main song file gets a new album, which reaches the disk only if at least
    // one song is added.
    files.album = Json{{"user_id", 1}, {"songs", Json::array()}};
  }
  files.collections = load_catalogue(songs / COLLECTIONS_FILE, "collections", root);
  files.categories = load_catalogue(songs / CATEGORIES_FILE, "categories", root);
  return files;
}

// Appends the incoming values that are new (trimmed, compared in lower case). True when something was.
bool merge_catalogue(Json& document, std::string_view member_name, const std::vector<Json>& incoming,
                     std::string_view field) {
  Json& list = document[std::string(member_name)];
  std::unordered_set<std::string> known;
  for (const Json& name : list) {
    const std::string trimmed = util::strip(text_of(&name));
    if (!trimmed.empty()) known.insert(util::to_lower(trimmed));
  }
  bool appended = false;
  for (const Json& entry : incoming) {
    const std::string value = util::strip(text_of(member(entry, field)));
    // insert both tests and records the value, so a name that many songs share is appended once.
    // With "Hymns" in the list, the incoming " hymns ", "Psalms" and "psalms" add just "Psalms",
    // trimmed but in its own case.
    if (value.empty() || !known.insert(util::to_lower(value)).second) continue;
    list.push_back(value);
    appended = true;
  }
  return appended;
}

struct Counts {
  std::uint64_t inserted = 0;
  std::uint64_t skipped = 0;
};

// Takes the Library's files by value, changes that copy in memory, and touches the disk only in
// the write loop at the end. The caller holds the store's write lock, so the songs read here are
// still current when they are written back.
Counts _merge_song_records(const fs::path& staging_songs, const fs::path& root, LibrarySongFiles files,
                          const fs::path& work) {
  const fs::path songs = root / "songs";
  const std::vector<Json> incoming = _song_records(staging_songs);
  std::unordered_set<std::string> exact_keys, title_keys;
  std::set<std::int64_t> ids;
  for (const Json& entry : _song_records(songs)) {
    const auto keys = keys_of(entry);
    exact_keys.insert(keys.exact);
    title_keys.insert(keys.title);
    if (const Json* id = member(entry, "id"); id && id->is_number_integer()) ids.insert(id->get<std::int64_t>());
  }
  Counts counts;
  Json& target = files.album["songs"];
  for (const Json& entry : incoming) {
    const auto keys = keys_of(entry);
    // Stricter than the exact key alone: a song with the same collection and title but other
    // lyrics is skipped, so the Library's version stays.
    if (exact_keys.contains(keys.exact) || title_keys.contains(keys.title)) {
      ++counts.skipped;
      continue;
    }
    Json copy = entry;
    const Json* id = member(entry, "id");
    // The incoming id is kept if it is an integer that no Library song uses. An id clash alone
    // does not skip a song; it is added under a new id.
    if (!id || !id->is_number_integer() || ids.contains(id->get<std::int64_t>())) {
      std::int64_t fresh = util::stable_id(id_source(entry));
      while (ids.contains(fresh)) fresh = (fresh + 1) & 0x7FFFFFFF;
      copy["id"] = fresh;
    }
    // Recorded at once, so a second copy of the song later in the same archive is skipped and a
    // later song cannot get this id again.
    ids.insert(copy["id"].get<std::int64_t>());
    exact_keys.insert(keys.exact);
    title_keys.insert(keys.title);
    target.push_back(std::move(copy));
    ++counts.inserted;
  }
  std::vector<std::pair<fs::path, Json>> writes;
  if (counts.inserted > 0) writes.emplace_back(songs / MAIN_SONG_FILE, files.album);
  // Gets all incoming songs, the skipped ones as well, so a catalogue can gain a name although no
  // song was added.
  if (merge_catalogue(files.collections, "collections", incoming, "collection")) {
    writes.emplace_back(songs / COLLECTIONS_FILE, Json{{"collections", files.collections["collections"]}});
  }
  if (merge_catalogue(files.categories, "categories", incoming, "category")) {
    writes.emplace_back(songs / CATEGORIES_FILE, Json{{"categories", files.categories["categories"]}});
  }
  // Each file is written whole in the work folder and renamed over its target, so a crash leaves every
  // song file old or new and nothing half-written beside it (the work folder goes at the next start);
  // running the merge again completes whatever was not yet replaced.
  try {
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const fs::path written = work / ("song-file-" + std::to_string(i) + ".json");
      util::write_store_json(written, writes[i].second);
      if (::rename(written.c_str(), writes[i].first.c_str()) != 0) util::throw_io_error(writes[i].first, "cannot replace", errno);
    }
  } catch (const util::IoError& error) {
    spdlog::error("Merge: writing the song files failed: {}", error.what());
    fail(MSG_MERGE_FAILED);
  }
  // Cached reads still hold the old song files once the renames are done, so they are dropped
  // here.
  if (!writes.empty()) store::clear_read_cache();
  return counts;
}

// Moves one staged file to a Library path that nothing holds; false when something appeared there.
bool move_in(const fs::path& staged, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) fail(MSG_MERGE_FAILED);
  // RENAME_NOREPLACE lets the kernel test and move in one step, so a file created after the
  // caller's own check is not overwritten. That case comes back as EEXIST and counts as skipped.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EXDEV) fail(MSG_MERGE_FAILED);
  try {  // a folder of the Library mounted from elsewhere
    // rename cannot cross file systems, so move_entry takes over. The file counts as moved in only
    // if it ended up at the path asked for.
    return library::move_entry(staged, destination) == destination;
  } catch (const util::IoError&) {
    fail(MSG_MERGE_FAILED);
  }
}

}  // namespace

MergeResult merge_backup_archive(const fs::path& archive, const fs::path& library_root, const db::Database& database,
                                 const ProgressFn& progress) {
  const Json manifest = inspect_backup(archive);
  const fs::path root = prepared_library_root(library_root);
  load_library_song_files(root);  // refuses before the safety archive when the Library's song files are unusable
  CreateOptions safety_options;
  safety_options.prefix = std::string(MERGE_SAFETY_PREFIX);
  // Videos are off by default in CreateOptions, so both groups are switched on to make the safety
  // archive cover all of them.
  safety_options.include_images = true;
  safety_options.include_videos = true;
  const CreatedArchive safety = create_backup_archive(root, database, safety_options, nested(progress, "safety"));

  // The work folder is made for the Library's root and not in the system's temporary folder,
  // because the song files and staged files leave it by rename, which works only within one file
  // system.
  FolderGuard work(make_work_folder(root, "vesperon-import-"));
  const fs::path staging = work.path() / "staging";
  _extract_verified(archive, staging, manifest, progress);

  MergeResult result;
  result.safety_archive = safety.path;
  {
    auto lock = store::lock_store_writes();
    // The song files are loaded again under the lock. The first load was only a test, and the
    // Library may have changed while the safety archive was written and the archive extracted;
    // merging into the old copy would undo those changes.
    const Counts songs = _merge_song_records(staging / "songs", root, load_library_song_files(root), work.path());
    result.inserted += songs.inserted;
    result.skipped += songs.skipped;
  }
  const auto& files = manifest["files"];
  std::uint64_t done = 0;
  for (const Json& entry : files) {
    // Counts every manifest entry, also those passed over below, so done reaches the total.
    report(progress, "merging", ++done, files.size());
    const std::string& path = entry["path"].get_ref<const std::string&>();
    if (!is_merged_as_file(path)) continue;
    const fs::path destination = library_destination(root, path);
    std::error_code ec;
    // The first test avoids pointless moves, and move_in covers a file that appears in between.
    // Songs and files share the same counters: 3 new songs and 2 moved files give inserted = 5.
    if (fs::exists(fs::symlink_status(destination, ec)) || !move_in(library_destination(staging, path), destination)) {
      ++result.skipped;
    } else {
      ++result.inserted;
    }
  }
  report(progress, "done", 1, 1);
  return result;
}

}  // namespace vesperon::backup
