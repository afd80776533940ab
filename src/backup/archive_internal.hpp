#pragma once
// What the archive writer, the readers, merge and restore share inside src/backup. Not for other modules.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.hpp"

namespace vesperon::backup {

// ---- messages ----------------------------------------------------------------------------------------
inline constexpr std::string_view MSG_NO_DATABASE = "Database Vesperon tidak ditemukan.";
inline constexpr std::string_view MSG_CREATE_FAILED = "Backup belum dapat dibuat. Periksa ruang dan izin penyimpanan.";
inline constexpr std::string_view MSG_BAD_EXTENSION = "Format file backup tidak didukung.";
inline constexpr std::string_view MSG_NO_MANIFEST = "Manifest backup tidak ditemukan.";
inline constexpr std::string_view MSG_UNREADABLE = "File backup rusak atau tidak dapat dibaca.";
inline constexpr std::string_view MSG_INCOMPATIBLE = "Versi backup tidak kompatibel dengan Vesperon ini.";
inline constexpr std::string_view MSG_BAD_FILE_LIST = "Daftar file backup tidak valid.";
inline constexpr std::string_view MSG_BAD_ENTRY = "Manifest backup berisi data yang tidak valid.";
inline constexpr std::string_view MSG_MEMBER_SIZE = "Ukuran file backup tidak sesuai dengan manifest.";
inline constexpr std::string_view MSG_TOTAL_SIZE = "Ukuran backup tidak sesuai dengan manifest.";
inline constexpr std::string_view MSG_UNSAFE_PATH = "Backup berisi lokasi file yang tidak aman.";
inline constexpr std::string_view MSG_MERGE_FAILED = "Impor perubahan gagal. Data yang sudah ada tetap dipertahankan.";
inline constexpr std::string_view MSG_RESTORE_FAILED = "Restore gagal. Data sebelumnya telah dipertahankan.";
// "File {} tidak ditemukan dalam backup."
std::string msg_member_missing(std::string_view path);
// "Validasi file {} gagal."
std::string msg_validation_failed(std::string_view path);
// A main song file or catalogue of the Library that a merge cannot build on.
std::string msg_library_songs_unreadable(std::string_view file);

[[noreturn]] void fail(std::string_view message);

// ---- names and groups ----------------------------------------------------------------------------------

enum class Group { application, images, videos };

// 64 lower-case hexadecimal digits of the file's SHA-256, read in BLOCK_SIZE blocks. Throws util::IoError.
std::string _sha256(const fs::path& file);
// Lower-case hexadecimal of a finished digest.
std::string hex_digest(const unsigned char* digest, std::size_t length);

// After "\" -> "/": at least one component, not absolute, no "..".
bool _safe_archive_name(std::string_view name);
// The components of a member path, "/"-separated, without empty and "." ones.
std::vector<std::string> archive_components(std::string_view name);

// The group of a file given by its path relative to the Library root ("songs/a.json", "media/x.png").
Group group_of(const fs::path& relative);
// True when a member of this name is stored without compression.
bool is_stored_extension(std::string_view member_name);
// Lower-case extension of the last component, with its dot ("" for none or a dot-file).
std::string lower_extension(std::string_view name);

// One carried file found by the walk.
struct WalkedFile {
  fs::path absolute;
  std::string archive_path;  // "library/<relative path>"
  Group group = Group::application;
};
// Every carried regular file of the Library except the database, in PORTABLE_ENTRIES order and sorted
// path order inside each entry; ".thumbnails" folders and symbolic links are left out.
std::vector<WalkedFile> walk_library(const fs::path& library_root);

// The Library root made sure to exist with its layout and made absolute.
fs::path prepared_library_root(const fs::path& library_root);

// ---- reading archives ------------------------------------------------------------------------------------

// Member name -> uncompressed size, the first member of a name winning.
using ArchiveListing = std::map<std::string, std::uint64_t, std::less<>>;

// The manifest checks after it was read: steps from the format name on. `text` is the manifest
// member's bytes. Throws BackupError. The fuzzed reader.
Json validate_manifest(std::string_view text, const ArchiveListing& members);

// The member list of a ZIP held in memory; nothing when it is not a readable ZIP. The fuzzed listing.
std::optional<ArchiveListing> list_archive_bytes(std::string_view bytes);

// Copies every manifest entry into `staging` with size and SHA-256 checked while streaming.
// Throws BackupError.
void _extract_verified(const fs::path& archive, const fs::path& staging, const Json& manifest,
                       const ProgressFn& progress = {});

// ---- work folders ------------------------------------------------------------------------------------------

// Prefixes of the owned temporary folders (util/owned_temp_folder.hpp) of a creation's database snapshot
// and of an analysis's extracted archive; remove_abandoned_temp_folders sweeps exactly these.
inline constexpr std::string_view SNAPSHOT_FOLDER_PREFIX = "vesperon-backup-";
inline constexpr std::string_view SCAN_FOLDER_PREFIX = "vesperon-scan-";
// The Library's own folder for the work of merges and restores (renames from there are atomic).
fs::path work_root(const fs::path& library_root);
// A new folder "<prefix>XXXXXX" below work_root. Throws util::IoError.
fs::path make_work_folder(const fs::path& library_root, std::string_view prefix);
// Removes a folder with everything in it; errors are ignored.
void remove_quietly(const fs::path& path) noexcept;

// Removes a folder when it goes out of scope.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  ~FolderGuard() { remove_quietly(path_); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The summary category of a member path below "library/": songs, playlists, media or application.
std::string summary_category(std::string_view archive_path);

// Reports progress when a callback is given.
inline void report(const ProgressFn& progress, std::string_view phase, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(BackupProgress{std::string(phase), done, total});
}

// ---- test seam -----------------------------------------------------------------------------------------------

// TEST ONLY: called by create_backup_archive after every file was hashed and before the archive is written,
// with the attempt number (0 first). Lets a test change a Library file at exactly that moment, which
// otherwise only a race can show. Never set by the program. Not thread-safe: set it before creating.
void set_before_write_hook_for_testing(std::function<void(int attempt)> hook);

// TEST ONLY: called by restore_backup_archive before each entry of the swap is moved, with its index.
// The crash test slows the swap with it so that its kills land inside the swap too. Never set by the program.
void set_swap_step_hook_for_testing(std::function<void(std::size_t entry)> hook);

}  // namespace vesperon::backup
