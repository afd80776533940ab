/*
 * Finds the Library folder, creates its layout and moves content into it from legacy folders or a
 * previous root. The lookup goes from the saved entry over the environment to a default and runs
 * anew on each call, so the path helpers follow a changed root at once. Moving is layered: a merge
 * walks the entries of a folder, picks a free name for each and hands it to a move that renames
 * or, across file systems, copies and then removes. When the root changes, the new one is saved
 * only after the content was moved, so an earlier failure leaves the old one in force.
 */
#include "library/library.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/app_paths.hpp"
#include "util/fs.hpp"
#include "util/json_io.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::library {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

fs::path home_dir() {
  const std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// "/a/b/" and "/a/b" name the same folder; keep the root "/" as it is.
fs::path without_trailing_separator(fs::path path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The trailing separator goes first, because filename() of "/a/Library/" is empty and the name
// would not be recognised.
bool named_library(const fs::path& path) {
  return util::ascii_lower(without_trailing_separator(path).filename().string()) == "library";
}

// A failed check counts as absent. Links are followed, so a dangling link is absent here although
// available_target() treats its name as taken.
bool exists_no_throw(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool is_directory_no_throw(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

// The layout in creation order.
constexpr std::string_view LAYOUT[] = {
    "songs",         "playlists",    "presentations",     "bibles",      "bibles/downloads",
    "media",         "media/images", "media/backgrounds", "media/icons", "media/videos",
    "media/overlays", "settings",    "backups",
};

// The first path is relative to the legacy base, the second to the Library root.
struct LegacyFolder {
  std::string_view from;
  std::string_view to;
};
constexpr LegacyFolder LEGACY_FOLDERS[] = {
    {"songs", "songs"},
    {"playlists", "playlists"},
    {"app/static/uploads/background", "media/backgrounds"},
    {"app/static/uploads/video", "media/videos"},
    {"app/static/uploads/logo", "media/icons"},
};

// rename() that never replaces an existing entry. EEXIST tells the caller to pick another name.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL also comes from a move that is invalid in itself, such as a folder into its own
  // sub-folder; the plain rename below then reports it again.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: check, then rename (the narrow window is accepted there).
  if (exists_no_throw(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void sync_file(const fs::path& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) util::throw_io_error(path, "cannot open", errno);
  if (::fsync(fd.get()) != 0) util::throw_io_error(path, "cannot sync", errno);
}

// Copies a file or folder tree and forces every copied file to the disk, so that the copy is complete
// before the source is removed.
void copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is copied as a link, and one that points to a
  // parent folder cannot cause endless recursion.
  const fs::file_status status = fs::symlink_status(source, ec);
  if (ec) util::throw_io_error(source, "cannot stat", ec.value());
  if (fs::is_symlink(status)) {
    fs::copy_symlink(source, target, ec);
    if (ec) util::throw_io_error(target, "cannot copy link to", ec.value());
  } else if (fs::is_directory(status)) {
    fs::create_directory(target, ec);
    if (ec) util::throw_io_error(target, "cannot create folder", ec.value());
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
      copy_tree(it->path(), target / it->path().filename());
    if (ec) util::throw_io_error(source, "cannot list", ec.value());
    util::sync_path(target);
  } else {
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) util::throw_io_error(target, "cannot copy to", ec.value());
    sync_file(target);
  }
}

// Each entry is moved under the first free name; a failed move leaves it where it is.
void move_to_free_name(const fs::path& source, const fs::path& wanted) noexcept {
  try {
    move_entry(source, available_target(wanted));
  } catch (...) {
  }
}

}  // namespace

// "~ana/x" gives the user "ana" and the rest "x"; "~" and "~/x" give an empty user and take
// home_dir(). With an unknown user the text comes back unchanged.
fs::path expand_user(std::string_view text) {
  if (text.empty() || text.front() != '~') return fs::path(std::string(text));
  const size_t slash = text.find('/');
  const std::string_view user = text.substr(1, slash == std::string_view::npos ? text.size() - 1 : slash - 1);
  fs::path home;
  if (user.empty()) {
    home = home_dir();
  } else {
    const passwd* pw = ::getpwnam(std::string(user).c_str());
    if (!pw || !pw->pw_dir) return fs::path(std::string(text));
    home = pw->pw_dir;
  }
  if (slash == std::string_view::npos) return home;
  std::string rest(text.substr(slash + 1));
  return rest.empty() ? home : home / rest;
}

bool is_vercel() { return env("VERCEL") == "1"; }
bool is_desktop() { return env("VESPERON_CONFIG") == "desktop"; }

fs::path runtime_root() {
  const std::string configured = env("VESPERON_RUNTIME_DIR");
  if (!configured.empty()) return expand_user(configured);
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "vesperon";
}

fs::path default_library_root() {
  const std::string configured = env("VESPERON_LIBRARY_DIR");
  if (!configured.empty()) return expand_user(configured);
  if (is_vercel()) return runtime_root() / "library";
  return home_dir() / "Documents" / std::string(APP_LIBRARY_NAME);
}

// The first match wins: install root on the desktop, runtime folder when hosted, LOCALAPPDATA,
// then the home folder. With HOME=/home/ana and none of the others set, the result is
// "/home/ana/.vesperon/Vesperon/config.json".
fs::path config_path() {
  const std::string install_root = env("VESPERON_INSTALL_ROOT");
  if (is_desktop() && !install_root.empty()) return expand_user(install_root) / std::string(CONFIG_FILENAME);
  if (is_vercel()) return runtime_root() / std::string(APP_LIBRARY_NAME) / std::string(CONFIG_FILENAME);
  const std::string local_app_data = env("LOCALAPPDATA");
  const fs::path base = env_is_set("LOCALAPPDATA") && !local_app_data.empty() ? fs::path(local_app_data)
                                                                               : home_dir() / ".vesperon";
  return base / std::string(APP_LIBRARY_NAME) / std::string(CONFIG_FILENAME);
}

// A file without a usable library_dir (no object, no string, or an empty one) falls through to the
// environment variable, just like a missing file.
std::optional<fs::path> get_saved_library_root() {
  const fs::path path = config_path();
  if (exists_no_throw(path)) {
    try {
      const util::Json document = util::read_json_file(path);
      if (document.is_object()) {
        const auto it = document.find("library_dir");
        if (it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
          return expand_user(it->get_ref<const std::string&>());
      }
    } catch (const std::exception&) {
      // An unreadable or invalid file holds no root.
    }
  }
  const std::string configured = env("VESPERON_LIBRARY_DIR");
  if (!configured.empty()) return expand_user(configured);
  return std::nullopt;
}

// A root "/home/ana/Vesperon/Library" is shown as "/home/ana/Vesperon", while "/srv/data" is shown
// as it is.
fs::path display_data_root() {
  const fs::path root = without_trailing_separator(get_saved_library_root().value_or(default_library_root()));
  if (named_library(root)) return root.parent_path();
  return root;
}

void save_library_root(const fs::path& root) {
  const fs::path path = config_path();
  try {
    // Built anew with library_dir as its one key; nothing is carried over from an existing file.
    util::Json document = util::Json::object();
    document["library_dir"] = expand_user(root.string()).string();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) util::throw_io_error(path.parent_path(), "cannot create folder", ec.value());
    util::write_store_json(path, document);
  } catch (const std::exception&) {
    throw LibraryPathError("Gagal menyimpan konfigurasi library di " + path.string() + ".");
  }
}

std::optional<fs::path> resolve_library_root() {
  if (const auto saved = get_saved_library_root()) {
    if (exists_no_throw(*saved)) return saved;
    // A saved root that is missing, for instance on an unplugged drive, ends the search here.
    // Going on would save the default in its place and lose the user's choice.
    return std::nullopt;
  }
  try {
    const fs::path fallback = default_library_root();
    if (exists_no_throw(fallback)) {
      // If saving fails, the catch below drops the result; library_root() then arrives at the same
      // default by itself, and the next call tries to save again.
      save_library_root(fallback);
      return fallback;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Can write config.json through resolve_library_root(), and so can the path helpers below that
// build on it.
fs::path library_root() { return resolve_library_root().value_or(default_library_root()); }

// Components must be relative: appending an absolute path to an fs::path replaces what was there.
fs::path library_path(std::initializer_list<std::string_view> components) {
  fs::path path = library_root();
  for (std::string_view part : components) path /= std::string(part);
  return path;
}

std::string songs_dir() { return library_path({"songs"}).string(); }
std::string playlists_dir() { return library_path({"playlists"}).string(); }
std::string presentations_dir() { return library_path({"presentations"}).string(); }
std::string bibles_dir() { return library_path({"bibles"}).string(); }
std::string media_dir(std::optional<std::string_view> media_type) {
  if (media_type) return library_path({"media", *media_type}).string();
  return library_path({"media"}).string();
}

// The number goes before the last dot: "a.tar.gz" becomes "a.tar_1.gz". A leading dot starts no
// suffix, so ".env" becomes ".env_1". The name is free only at the time of the check, which is why
// move_entry() handles a clash again.
fs::path available_target(const fs::path& wanted) {
  std::error_code wanted_ec;
  // A dangling link also takes the name.
  if (!fs::exists(fs::symlink_status(wanted, wanted_ec))) return wanted;
  const std::string name = wanted.filename().string();
  const size_t dot = name.rfind('.');
  const bool has_suffix = dot != std::string::npos && dot != 0;
  const std::string stem = has_suffix ? name.substr(0, dot) : name;
  const std::string suffix = has_suffix ? name.substr(dot) : std::string();
  for (unsigned long long counter = 1;; ++counter) {
    fs::path candidate = wanted.parent_path() / (stem + "_" + std::to_string(counter) + suffix);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

fs::path move_entry(const fs::path& source, const fs::path& target) {
  fs::path destination = target;
  for (;;) {
    const int err = rename_no_replace(source, destination);
    if (err == 0) return destination;
    if (err == EEXIST) {
      // The next name builds on the current destination, not on target: if "a_1.txt" is also taken
      // by the time of the rename, "a_1_1.txt" follows.
      destination = available_target(destination);
      continue;
    }
    if (err != EXDEV) util::throw_io_error(source, "cannot move", err);
    break;
  }
  // Another file system: the copy is built under a hidden name and only renamed into place once it is
  // complete on the disk; the source goes only after that.
  const fs::path temporary = util::temporary_sibling(destination, "moving");
  try {
    copy_tree(source, temporary);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(temporary, ec);
    throw;
  }
  // The copy may take long enough for another entry to claim the name. The finished copy is kept
  // and only its final name changes.
  for (;;) {
    const int err = rename_no_replace(temporary, destination);
    if (err == 0) break;
    if (err == EEXIST) {
      destination = available_target(destination);
      continue;
    }
    std::error_code ec;
    fs::remove_all(temporary, ec);
    util::throw_io_error(destination, "cannot move into", err);
  }
  // Must come before the removal, so that the new name is on the disk before the source goes.
  util::sync_path(destination.parent_path());
  std::error_code ec;
  fs::remove_all(source, ec);
  return destination;
}

void migrate_directory(const fs::path& source, const fs::path& destination) {
  if (!is_directory_no_throw(source)) return;
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return;
  // The entries are gathered before any of them moves, because it is unspecified what an iterator
  // sees when its folder changes under it.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    if (name == ".gitkeep") continue;
    const fs::path wanted = destination / name;
    std::error_code status_ec;
    // A link to a folder does not count as a folder here; it is moved as a link, and the merge
    // does not reach into what it points to.
    const bool entry_is_folder = fs::is_directory(fs::symlink_status(entry, status_ec));
    if (entry_is_folder && is_directory_no_throw(wanted)) {
      migrate_directory(entry, wanted);
      std::error_code remove_ec;
      fs::remove(entry, remove_ec);  // stays when something in it could not be moved
    } else {
      move_to_free_name(entry, wanted);
    }
  }
}

fs::path ensure_local_library(std::optional<fs::path> root, bool remember, std::optional<fs::path> legacy_base) {
  const fs::path target = root ? expand_user(root->string()) : library_root();
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) util::throw_io_error(target, "cannot create folder", ec.value());
  for (std::string_view folder : LAYOUT) {
    fs::create_directories(target / std::string(folder), ec);
    if (ec) util::throw_io_error(target / std::string(folder), "cannot create folder", ec.value());
  }
  const fs::path base = legacy_base.value_or(config::app_dir());
  for (const LegacyFolder& legacy : LEGACY_FOLDERS) {
    const fs::path from = base / std::string(legacy.from);
    const fs::path to = target / std::string(legacy.to);
    // A Library kept inside the program's folder must not be merged into itself.
    if (util::same_path(from, to)) continue;
    migrate_directory(from, to);
  }
  // Done last, so a root whose layout could not be created is not remembered here.
  if (remember) save_library_root(target);
  return target;
}

fs::path change_library_root(std::string_view selection, std::optional<fs::path> legacy_base) {
  // Must be read before the save at the end, after which it would name the new root.
  const fs::path old_root = get_saved_library_root().value_or(default_library_root());
  const std::optional<fs::path> chosen = library_root_from_selection(selection);
  if (!chosen) throw LibraryPathError("Pilih lokasi library terlebih dahulu.");
  const fs::path new_root = *chosen;
  const bool old_exists = exists_no_throw(old_root);
  if (old_exists && util::same_path(old_root, new_root)) {
    ensure_local_library(new_root, true, legacy_base);
    return new_root;
  }
  try {
    // Not remembered yet: the old root stays the saved one until its content has been moved.
    ensure_local_library(new_root, false, legacy_base);
  } catch (const std::exception&) {
    throw LibraryPathError("Gagal membuat folder library di " + new_root.string() + ".");
  }
  if (old_exists && is_directory_no_throw(old_root)) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(old_root, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    for (const fs::path& entry : entries) {
      const std::string name = entry.filename().string();
      if (name == ".gitkeep") continue;
      // The new root may lie inside the old one. With old "/d/V" and new "/d/V/Library", the entry
      // "Library" is the new root itself; with new "/d/V/x/Library", the entry "x" holds it. Both
      // are skipped, as a folder cannot be moved into itself.
      if (util::same_path(entry, new_root)) continue;
      if (util::is_inside(new_root, entry)) continue;
      const fs::path wanted = new_root / name;
      std::error_code status_ec;
      const bool entry_is_folder = fs::is_directory(fs::symlink_status(entry, status_ec));
      // The layout already exists in the new root, so folders such as "songs" are merged; the
      // other branch would bring them in as "songs_1".
      if (entry_is_folder && is_directory_no_throw(wanted)) {
        migrate_directory(entry, wanted);
      } else {
        move_to_free_name(entry, wanted);
      }
    }
  }
  save_library_root(new_root);
  return new_root;
}

std::optional<fs::path> normalize_library_path(std::string_view input) {
  std::string text = util::strip(input);
  auto strip_char = [&text](char c) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && text[begin] == c) ++begin;
    while (end > begin && text[end - 1] == c) --end;
    text = text.substr(begin, end - begin);
  };
  // The order matters for nested quotes: single quotes inside double ones are both removed, while
  // double quotes inside single ones stay.
  strip_char('"');
  strip_char('\'');
  if (text.empty()) return std::nullopt;

  // $NAME and ${NAME}; a reference to an unset variable stays as written.
  std::string expanded;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '$' && i + 1 < text.size()) {
      size_t name_begin = i + 1;
      size_t name_end;
      size_t after;
      if (text[name_begin] == '{') {
        const size_t close = text.find('}', name_begin + 1);
        if (close == std::string::npos) {
          // Without a closing brace only the "$" is copied, and scanning goes on right after it.
          expanded.push_back(text[i++]);
          continue;
        }
        name_end = close;
        ++name_begin;
        after = close + 1;
      } else {
        name_end = name_begin;
        while (name_end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[name_end])) || text[name_end] == '_'))
          ++name_end;
        after = name_end;
      }
      const std::string name = text.substr(name_begin, name_end - name_begin);
      const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
      // With A=/srv, "$A/b" becomes "/srv/b". The value is not scanned again, because i jumps past
      // the reference; a "$" in it stays. An empty name, as in "$/" or "${}", is copied as
      // written.
      if (value) {
        expanded += value;
      } else {
        expanded += text.substr(i, after - i);
      }
      i = after;
      continue;
    }
    expanded.push_back(text[i++]);
  }
  // The tilde comes last, so a variable whose value begins with "~" is expanded too.
  return expand_user(expanded);
}

// "/media/usb" gives "/media/usb/Library", while "/media/usb/library/" gives "/media/usb/library"
// with its own spelling kept.
std::optional<fs::path> library_root_from_selection(std::string_view text) {
  const std::optional<fs::path> chosen = normalize_library_path(text);
  if (!chosen) return std::nullopt;
  const fs::path folder = without_trailing_separator(*chosen);
  if (named_library(folder)) return folder;
  return folder / "Library";
}

}  // namespace vesperon::library
