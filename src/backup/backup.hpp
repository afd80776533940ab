#pragma once
// Backup archives of a whole Library (".vpak": a ZIP with a manifest of every file's size and SHA-256),
// and bringing one back: analysis, merge (adds only what the Library lacks) and replace-restore (swaps
// the carried folders, with a rollback).
//
// Pipeline. create: database snapshot through SQLite's online backup -> walk the carried folders ->
// hash every file -> write "<name>.vpak.partial" (each member hashed again while written) -> check the
// written archive -> rename to the first free final name. merge / restore: inspect -> safety archive ->
// verified extraction into a work folder on the Library's own file system -> songs and files merged, or
// the folders swapped under the Library gate with a journal that start-up finishes or undoes.
//
// Errors: every failure meant for the user is BackupError with its ready Indonesian text. It is a
// std::runtime_error and deliberately not util::IoError, so the routes answer the two differently. An
// error of SQLite itself during the snapshot (a database locked beyond the time-out) is not turned into
// BackupError. "Not there" answers are empty results, never exceptions.
//
// Threads: every operation runs on the calling (request) thread and takes no lock of its own, except
// that merge holds the store's write lock while it writes the song files, and restore closes the
// Library gate (library/library_gate.hpp) while it swaps. Progress callbacks run on that same thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::db {
class Database;
}

namespace vesperon::backup {

namespace fs = std::filesystem;
using util::Json;

inline constexpr std::string_view BACKUP_FORMAT = "vesperon-backup";
inline constexpr int BACKUP_FORMAT_VERSION = 1;
inline constexpr std::string_view BACKUP_EXTENSION = ".vpak";
inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view ARCHIVE_LIBRARY_ROOT = "library";
inline constexpr std::string_view DATABASE_ENTRY = "vesperon.db";
inline constexpr std::array<std::string_view, 6> PORTABLE_ENTRIES = {"vesperon.db", "songs",  "playlists",
                                                                     "bibles",      "media", "settings"};
// A media file with one of these counts as a video for backups (fewer than the media registry knows).
inline constexpr std::array<std::string_view, 7> VIDEO_EXTENSIONS = {".mp4", ".mov",  ".mkv", ".avi",
                                                                     ".webm", ".m4v", ".wmv"};
// Members with these lower-case extensions are already compressed and are stored as they are.
inline constexpr std::array<std::string_view, 13> STORED_EXTENSIONS = {
    ".zip", ".mp3", ".mov", ".mp4", ".webm", ".avi", ".jpg", ".png", ".webp", ".wav", ".mkv", ".gif", ".jpeg"};
inline constexpr std::string_view THUMBNAIL_DIRNAME = ".thumbnails";

inline constexpr std::string_view DEFAULT_PREFIX = "Vesperon-Backup";
inline constexpr std::string_view MERGE_SAFETY_PREFIX = "Before-Import";
inline constexpr std::string_view RESTORE_SAFETY_PREFIX = "Before-Restore";

// Files are hashed and copied in blocks of this size, so memory does not grow with file size.
inline constexpr std::size_t BLOCK_SIZE = 1 << 20;
// How often creation starts over when a file changed between hashing and writing.
inline constexpr int CREATE_ATTEMPTS = 3;

// The ready message of a failed backup operation.
class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a long operation is. `phase` is one of "snapshot", "hashing", "writing", "verifying",
// "safety" (the safety archive of a merge or restore), "extracting", "analyzing", "merging",
// "swapping", "done"; `done` and `total` count bytes (files for "merging" and "swapping").
struct BackupProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
using ProgressFn = std::function<void(const BackupProgress&)>;

// ---- archives ------------------------------------------------------------------------------------

// Byte totals of the three groups, as the backup dialog shows them before the user chooses.
struct SizeSummary {
  std::uint64_t application = 0;
  std::uint64_t images = 0;
  std::uint64_t videos = 0;
};
// Walks the Library below `library_root` (made sure to exist with its layout) and adds the live database
// file of `database`. Files whose size cannot be read are left out. Throws util::IoError when the walk
// itself fails.
SizeSummary backup_size_summary(const fs::path& library_root, const db::Database& database);
Json size_summary_json(const SizeSummary& summary);

struct CreateOptions {
  std::string prefix = std::string(DEFAULT_PREFIX);
  bool include_images = true;
  bool include_videos = false;
  // Where the archive goes; empty: "<library_root>/backups".
  fs::path destination_folder;
};
struct CreatedArchive {
  fs::path path;  // the finished archive under its final name
  Json manifest;
};
// Writes an archive of the Library at `library_root` with a snapshot of `database`'s SQLite file.
// The archive appears under its final name only complete and verified; an existing archive is never
// replaced (the first free name "<prefix>-<time>_2.vpak", … is taken). Throws BackupError "Database
// Vesperon tidak ditemukan." (no SQLite file) or "Backup belum dapat dibuat. Periksa ruang dan izin
// penyimpanan." (writing failed, or files kept changing while they were written).
CreatedArchive create_backup_archive(const fs::path& library_root, const db::Database& database,
                                     const CreateOptions& options = {}, const ProgressFn& progress = {});

// The validated manifest of the archive at `archive`. Throws BackupError with the first failing test's
// message.
Json inspect_backup(const fs::path& archive);

// One archive in a "backups" folder.
struct BackupListing {
  std::string name;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::string created_at;  // the file's modification time, ISO 8601 UTC ("...+00:00")
};
// The finished ".vpak" archives directly in `folder`, newest first (".partial" files are not listed).
// A missing folder gives none. Never throws for unreadable entries; they are left out.
std::vector<BackupListing> list_backups(const fs::path& folder);
Json backup_listing_json(const std::vector<BackupListing>& listings);

// ---- bringing an archive back ----------------------------------------------------------------------

// {"new": {songs, playlists, media, application}, "conflicts": {...}, "unchanged", "new_total",
// "conflict_total", "created_at"}. Nothing in the Library changes. Throws BackupError.
Json analyze_backup_archive(const fs::path& archive, const fs::path& library_root, const ProgressFn& progress = {});

struct MergeResult {
  std::uint64_t inserted = 0;
  std::uint64_t skipped = 0;
  fs::path safety_archive;
};
// Adds the archive's songs and files that the Library lacks; never overwrites. Writes the safety
// archive "Before-Import-…" first. A main song file or catalogue that exists but cannot be read or holds
// no album is refused before anything changes ("Data lagu di Library tidak dapat dibaca. Perbaiki <file>
// sebelum mengimpor backup."). Throws BackupError (also "Impor perubahan gagal. Data yang sudah ada tetap
// dipertahankan." when moving a file in failed; files moved before stay).
MergeResult merge_backup_archive(const fs::path& archive, const fs::path& library_root, const db::Database& database,
                                 const ProgressFn& progress = {});

struct RestoreResult {
  Json manifest;
  fs::path safety_archive;
};
// Replaces the Library's carried entries with the archive's, after a safety archive "Before-Restore-…".
// The database snapshot goes to the file `database` really uses (which is not in the Library once the
// Library was moved). Releases `database`'s pooled connections first. On a failed swap every entry is put
// back and BackupError "Restore gagal. Data sebelumnya telah dipertahankan." is thrown. The Library gate
// is closed while entries move. A crash half-way is finished or undone by recover_interrupted_restore.
// Afterwards call reopen_after_restore.
RestoreResult restore_backup_archive(const fs::path& archive, const fs::path& library_root, db::Database& database,
                                     const ProgressFn& progress = {});

// After a replace-restore: closes the database's idle connections (so the next session opens the
// restored file), creates tables the restored database lacks, and makes the stores read the Library's
// folders again. Throws db::DatabaseError when the restored database cannot be opened.
void reopen_after_restore(db::Database& database);

// Start-up: finishes a restore whose swap had completed, or undoes one that was interrupted, and removes
// the work folders a crash left behind, for the Library at `library_root` and the database file
// `database_file` (nothing for a database that is not a file). Returns true when something was found.
// Never throws; what cannot be undone is logged.
bool recover_interrupted_restore(const fs::path& library_root, const std::optional<fs::path>& database_file);

// Removes the temporary folders of creations and analyses that were killed half-way, from `temp_folder`
// (empty: the system's temporary folder): only folders of their own naming whose owning operation, in
// any process, no longer holds them. Runs at start-up and before every creation. Returns how many went.
// Never throws.
std::size_t remove_abandoned_temp_folders(const fs::path& temp_folder = {}) noexcept;

}  // namespace vesperon::backup
