#pragma once
// The Library root: where it is, the remembered choice in "config.json", the fixed folder layout, and
// moving a whole Library to another folder.
//
// Nothing is cached: every call reads the environment and "config.json" again, so a change of the saved
// root is seen at once. All functions are safe to call from any thread; none takes a lock (two requests
// moving the Library at the same moment are not guarded against, and the operator cannot start two).
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace vesperon::library {

namespace fs = std::filesystem;

inline constexpr std::string_view APP_LIBRARY_NAME = "Vesperon";
inline constexpr std::string_view CONFIG_FILENAME = "config.json";

// A chosen Library path that cannot be used. Carries the ready Indonesian message. Being an IoError,
// every handler of I/O failures also catches it.
class LibraryPathError : public util::IoError {
 public:
  using util::IoError::IoError;
};

// VERCEL == "1".
bool is_vercel();
// VESPERON_CONFIG == "desktop".
bool is_desktop();

// VESPERON_RUNTIME_DIR (tilde expanded), else "<temp>/vesperon".
fs::path runtime_root();
// VESPERON_LIBRARY_DIR, else "<runtime>/library" when hosted, else "~/Documents/Vesperon".
fs::path default_library_root();
// Where "config.json" lives for the current setting.
fs::path config_path();

// The remembered root ("config.json", else VESPERON_LIBRARY_DIR), or nothing. An unreadable or invalid
// "config.json" counts as empty. Never throws.
std::optional<fs::path> get_saved_library_root();
// The folder shown to the user as the data folder: the saved (else default) root, or its parent when the
// root's own name is "library" in any letter case.
fs::path display_data_root();
// Writes "config.json" with `library_dir`. Throws LibraryPathError "Gagal menyimpan konfigurasi library
// di {path}.".
void save_library_root(const fs::path& root);
// The saved root when that folder exists now; with nothing saved, the default root when it exists (which
// is then remembered). No fall-back to the default for a saved root that has disappeared. Never throws.
std::optional<fs::path> resolve_library_root();
// The resolved root, else the default root.
fs::path library_root();

fs::path library_path(std::initializer_list<std::string_view> components = {});
std::string songs_dir();
std::string playlists_dir();
std::string presentations_dir();
std::string bibles_dir();
std::string media_dir(std::optional<std::string_view> media_type = std::nullopt);

// Creates the layout in `root` (default: library_root()), moves legacy folders found below `legacy_base`
// (default: the program's own folder, config::app_dir()) into it, and remembers the root when `remember` is set. Returns the root.
// Throws IoError when a folder cannot be created, LibraryPathError when remembering fails.
fs::path ensure_local_library(std::optional<fs::path> root = std::nullopt, bool remember = true,
                              std::optional<fs::path> legacy_base = std::nullopt);

// Moves the current Library's content into the Library that `selection` stands for and remembers it.
// Throws LibraryPathError ("Pilih lokasi library terlebih dahulu.", "Gagal membuat folder library di
// {new_root}.", or the save failure). Entries that cannot be moved stay in the old root.
fs::path change_library_root(std::string_view selection, std::optional<fs::path> legacy_base = std::nullopt);

// Trims white space, then double quotes, then single quotes; expands $NAME, ${NAME} and a leading "~".
// Empty input gives nothing.
std::optional<fs::path> normalize_library_path(std::string_view text);
// The Library root a chosen folder stands for: the folder itself when it is named "library" (any case),
// else its sub-folder "Library".
std::optional<fs::path> library_root_from_selection(std::string_view text);

// Expands a leading "~" or "~user" to the home folder.
fs::path expand_user(std::string_view text);

// Merges `source` into `destination`: same-named folders recursively, every other entry moved to the
// first free name. An entry that cannot be moved stays where it is; the merge goes on. Never throws.
void migrate_directory(const fs::path& source, const fs::path& destination);

// `wanted`, or "stem_1.suffix", "stem_2.suffix"… in the same folder: the first that does not exist.
fs::path available_target(const fs::path& wanted);

// Moves a file or folder to `target`, which must not exist. Within one file system a rename; across file
// systems a copy to a temporary name beside `target`, a rename, then removal of the source, so the entry
// either arrives complete under `target` or stays untouched. Returns the name it arrived under (the
// first free name after `target` when another entry took `target` meanwhile). Throws IoError.
fs::path move_entry(const fs::path& source, const fs::path& target);

}  // namespace vesperon::library
