// Finding the EasyWorship data folder below a folder the user picked, and choosing its reader.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "easyworship/easyworship.hpp"
#include "util/text.hpp"

namespace vesperon::easyworship {
namespace {

// The picked folder is level 0, so root/a/b/c/Data (level 4) is still examined and anything deeper
// is not.
constexpr int DEEPEST_LEVEL = 4;
const char* const UNKNOWN_FOLDER =
    "Folder tidak dikenali. Pilih folder EasyWorship atau folder Data yang berisi Songs.DB + Songs.MB atau Songs.db + "
    "SongWords.db.";

// The folder's entry names, lower-cased; nothing for a folder that cannot be listed.
std::set<std::string> lower_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // The error_code forms keep an unreadable folder from throwing; a failure midway ends the loop
  // with the names gathered so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.insert(util::ascii_lower(it->path().filename().string()));
  return names;
}

// Needs the song file plus at least one partner file. Names are compared in lower case, so this
// does not tell the 2009 pair from the 6/7 pair; read_easyworship_folder does that.
bool is_data_folder(const fs::path& folder) {
  const auto names = lower_names(folder);
  return names.contains("songs.db") && (names.contains("songwords.db") || names.contains("songs.mb"));
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Sub-folders in name order; links are not followed, so a loop of links cannot hold the walk.
std::vector<fs::path> sub_folders(const fs::path& folder) {
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  // Directory iteration has no fixed order; sorting makes walk pick the same folder on each run
  // when several would match.
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Depth-first search that tests a folder before its children, so the first match in name order
// wins. Here the folder must also be named "data" in any letter case, unlike the fixed candidates
// tried earlier.
std::optional<fs::path> walk(const fs::path& folder, int level) {
  if (level > DEEPEST_LEVEL) return std::nullopt;
  if (util::ascii_lower(folder.filename().string()) == "data" && is_data_folder(folder)) return folder;
  for (const auto& sub : sub_folders(folder))
    if (auto found = walk(sub, level + 1)) return found;
  return std::nullopt;
}

fs::path expanded(const std::string& path) {
  // Only the bare "~" and "~/..." are expanded; "~name" stays a literal path, as does everything
  // when HOME is unset or empty. The min keeps substr in range: "~" has size 1 and yields "",
  // while "~/Songs" yields "Songs".
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / path.substr(std::min<std::size_t>(2, path.size()));
  }
  return fs::path(path);
}

}  // namespace

fs::path detect_easyworship_folder_path(const std::string& path) {
  if (path.empty()) throw EasyWorshipImportError("Folder EasyWorship tidak ditemukan");
  std::error_code error;
  fs::path root = fs::absolute(expanded(path), error);
  if (error || !is_folder(root)) throw EasyWorshipImportError("Folder EasyWorship tidak ditemukan");
  root = root.lexically_normal();
  // "/x/Data/" still ends in a separator after normalising and has an empty filename. Taking the
  // parent gives "/x/Data", whose last part walk can compare with "data".
  if (!root.has_filename()) root = root.parent_path();
  // The picked folder itself comes first and may have any name, then the usual install layouts in
  // this order; the slower walk runs only when none of them fits.
  for (const fs::path& candidate : {root, root / "Default" / "Databases" / "Data", root / "Default" / "v6.1" / "Databases" / "Data",
                                    root / "Databases" / "Data", root / "v6.1" / "Databases" / "Data"})
    if (is_folder(candidate) && is_data_folder(candidate)) return candidate;
  if (auto found = walk(root, 0)) return *found;
  throw EasyWorshipImportError(UNKNOWN_FOLDER);
}

ReadResult read_easyworship_folder(const std::string& path) {
  const fs::path folder = detect_easyworship_folder_path(path);
  std::map<std::string, fs::path> by_lower;
  std::set<std::string> exact;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    exact.insert(name);
    // emplace keeps the first path when two names differ only in letter case, whereas `exact`
    // holds both spellings.
    by_lower.emplace(util::ascii_lower(name), it->path());
  }
  // With both partner files possible, the exact spelling decides: "Songs.DB" together with a
  // songs.mb means the 2009 reader, and any other spelling or a lacking memo file means the 6/7
  // pair.
  if (by_lower.contains("songs.db") && by_lower.contains("songwords.db")) {
    if (exact.contains("Songs.DB") && by_lower.contains("songs.mb")) return read_easyworship_paradox(folder / "Songs.DB");
    return read_easyworship_sqlite_pair(folder);
  }
  if (by_lower.contains("songs.db") && by_lower.contains("songs.mb")) return read_easyworship_paradox(by_lower["songs.db"]);
  throw EasyWorshipImportError(UNKNOWN_FOLDER);
}

}  // namespace vesperon::easyworship
