/*
 * Reads and writes the Library's JSON files and turns unreadable ones into warnings with a line
 * and column. Writers check the gate, create the folder, replace the target and then drop the path
 * from the read cache, so later readers see the new content. A read gives a document or its
 * damage; byte offsets, from the parser or from the small JSON walker here, become the position
 * shown. The writers do not take the write lock themselves, so callers hold it across their whole
 * change.
 */
#include "store/store_io.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <map>
#include <tuple>

#include "library/library_gate.hpp"
#include "store/read_cache.hpp"
#include "util/fs.hpp"

namespace vesperon::store {
namespace {

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += std::string(suffix);
  return result;
}

void create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) util::throw_io_error(path.parent_path(), "cannot create folder", ec.value());
}

// A rename swaps the target in one step, so a reader sees the earlier or the new file whole. The
// folder is synced afterwards because the changed directory entry lives there; for a bare name
// that is ".".
void replace(const fs::path& from, const fs::path& to, std::string_view what) {
  if (::rename(from.c_str(), to.c_str()) != 0) util::throw_io_error(to, what, errno);
  util::sync_path(to.has_parent_path() ? to.parent_path() : fs::path("."));
}

std::string parse_message(const util::JsonParseError& error) {
  using Reason = util::JsonParseError::Reason;
  switch (error.reason) {
    case Reason::Truncated: return "JSON terpotong: file berakhir sebelum isinya lengkap.";
    case Reason::InvalidUtf8: return "Teks di dalamnya bukan UTF-8 yang valid.";
    case Reason::ByteOrderMark: return "File diawali penanda BOM; simpan ulang sebagai UTF-8 tanpa BOM.";
    case Reason::TooDeep:
      return "Susunan JSON terlalu dalam (lebih dari " + std::to_string(util::MAX_JSON_DEPTH) + " tingkat).";
    case Reason::Syntax: break;
  }
  return "JSON tidak valid: " + error.detail;
}

// Which damaged versions of which files were logged already: a Studio that is reloaded every few
// seconds must not fill the session log with the same warning. Keyed by what identifies a version.
using FileVersion = std::tuple<std::uintmax_t, std::int64_t, std::int64_t, std::uintmax_t>;
std::mutex logged_mutex;
std::map<fs::path, FileVersion> logged_damage;  // guarded by logged_mutex

void log_once(const fs::path& path, const LibraryWarning& damage, std::string_view detail) {
  struct stat info {};
  // Stays all zero when stat fails, so such a file is also logged once. The inode counts because
  // an atomic replace brings in a new file, possibly with the same size and timestamp.
  FileVersion version{};
  if (::stat(path.c_str(), &info) == 0)
    version = {static_cast<std::uintmax_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
               static_cast<std::uintmax_t>(info.st_ino)};
  {
    std::lock_guard<std::mutex> guard(logged_mutex);
    // A new path is logged, a known path with an equal version returns silently, and a changed
    // version is stored and logged again. Logging itself happens after the lock is released.
    const auto [it, inserted] = logged_damage.try_emplace(path, version);
    if (!inserted && it->second == version) return;
    it->second = version;
  }
  spdlog::warn("Library file {} cannot be read (line {}, column {}): {}; its content is left out and it is "
               "never rewritten until it is mended",
               damage.file, damage.line, damage.column, detail);
}

// ---- a tiny walker over JSON text the parser has accepted already

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  return i;
}

// Expects the opening quote at `i` and returns the index just past the closing one. The character
// after a backslash is stepped over: in "a\"b" from 0, the quote at 3 does not end the string and
// the result is 6.
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// Returns the index just past the value at `i`. Braces and brackets share one depth counter,
// enough because the parser has accepted the text: for [1,{"a":2}] the depth goes 1, 2, 1, 0 and
// the result is 11. Strings are skipped whole, so brackets inside them do not count.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != ']' && text[i] != '}' && text[i] != ' ' &&
         text[i] != '\n' && text[i] != '\r' && text[i] != '\t')
    ++i;
  return i;
}

// Where the value of `member` starts in the object at `i`, or npos.
std::size_t member_start(std::string_view text, std::size_t i, std::string_view member) {
  if (i >= text.size() || text[i] != '{') return std::string_view::npos;
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t end = skip_string(text, i);
    // `end` is past the closing quote, so both quotes are cut off: for "id" at 1, `end` is 5 and
    // the length is 5 - 1 - 2 = 2.
    const std::string_view key = text.substr(i + 1, end - i - 2);
    i = skip_space(text, end);
    if (i < text.size() && text[i] == ':') i = skip_space(text, i + 1);
    if (key == member) return i;
    i = skip_space(text, skip_value(text, i));
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t json_value_offset(std::string_view text, std::optional<std::string_view> member) {
  const std::size_t top = skip_space(text, 0);
  if (!member) return top;
  const std::size_t at = member_start(text, top, *member);
  // 0 can stand for "not found" because a member's value comes after at least the opening brace,
  // hence at 1 or later.
  return at == std::string_view::npos ? 0 : at;
}

std::size_t json_element_offset(std::string_view text, std::optional<std::string_view> member, std::size_t index) {
  std::size_t i = json_value_offset(text, member);
  if (i >= text.size() || text[i] != '[') return 0;
  i = skip_space(text, i + 1);
  // `i` is at the start of element `k` on each pass. For {"s": [10, 20]} with member "s" and index
  // 1, the array starts at 6, the first pass moves `i` from 7 to 11, and 11 is returned. An index
  // past the end gives 0.
  for (std::size_t k = 0; i < text.size() && text[i] != ']'; ++k) {
    if (k == index) return i;
    i = skip_space(text, skip_value(text, i));
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  return 0;
}

// ---- lock ----------------------------------------------------------------------------------------------

std::recursive_mutex& store_write_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// The caller must keep the returned object in a variable: the mutex is released when that object
// is destroyed.
std::unique_lock<std::recursive_mutex> lock_store_writes() { return std::unique_lock(store_write_lock()); }

// ---- writers -------------------------------------------------------------------------------------------

void write_json(const fs::path& path, const Json& document) {
  // A change that reaches the writer while a restore swaps the Library's folders would land in the
  // half-swapped tree (or in the rollback copy): refused, whichever path it came from.
  library::refuse_if_library_gate_closed();
  create_parent(path);
  try {
    util::write_store_json(path, document);
  } catch (...) {
    forget_store_file(path);
    throw;
  }
  forget_store_file(path);
}

void write_json_transaction(const std::vector<std::pair<fs::path, Json>>& documents) {
  library::refuse_if_library_gate_closed();
  struct Prepared {
    fs::path path;
    std::optional<std::string> before;
  };
  // Holds what rollback needs: the targets noted so far and their earlier bytes. A path must occur
  // once in the batch, since a repeated one would share its ".importing" file and the second
  // rename would find it gone.
  std::vector<Prepared> prepared;
  std::exception_ptr failure;
  try {
    for (const auto& [path, document] : documents) {
      create_parent(path);
      Prepared item{path, std::nullopt};
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link counts as present and not as a
      // file that rollback may remove.
      if (fs::exists(fs::symlink_status(path, ec))) item.before = util::read_file(path);
      // Noted before writing, so a staged file is cleaned up whatever happens next.
      prepared.push_back(std::move(item));
      util::atomic_write(with_suffix(path, ".importing"), util::dump_store_json(document));
    }
    for (const Prepared& item : prepared) replace(with_suffix(item.path, ".importing"), item.path, "cannot replace");
  } catch (...) {
    failure = std::current_exception();
    for (const Prepared& item : prepared) {
      try {
        if (!item.before) {
          std::error_code ec;
          fs::remove(item.path, ec);
        } else {
          const fs::path restore = with_suffix(item.path, ".rollback");
          util::atomic_write(restore, *item.before);
          replace(restore, item.path, "cannot restore");
        }
      } catch (...) {
        // Restoring one file must not stop the others from being restored.
      }
    }
  }
  // Runs after success and failure alike. Removing a file that was already renamed away is no
  // error, so the results need no check. The first error is rethrown once the cache has let go of
  // the paths.
  for (const Prepared& item : prepared) {
    std::error_code ec;
    fs::remove(with_suffix(item.path, ".importing"), ec);
    fs::remove(with_suffix(item.path, ".rollback"), ec);
    forget_store_file(item.path);
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- reading with a damage report ----------------------------------------------------------------------

std::string library_relative_name(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path relative = fs::relative(path, root, ec);
  // fs::relative resolves symbolic links first, so a link in the Library that leads outside it
  // also falls back to the bare file name.
  if (ec || relative.empty() || *relative.begin() == "..") return path.filename().generic_string();
  return relative.generic_string();
}

Json warning_json(const LibraryWarning& warning) {
  return Json{{"file", warning.file}, {"line", warning.line}, {"column", warning.column}, {"message", warning.message}};
}

Json warnings_json(const std::vector<LibraryWarning>& warnings) {
  Json list = Json::array();
  for (const LibraryWarning& warning : warnings) list.push_back(warning_json(warning));
  return list;
}

LibraryWarning shape_warning(const fs::path& path, const fs::path& display_root, std::string_view text,
                             std::size_t offset, std::string message) {
  const util::TextPosition at = util::text_position(text, offset);
  LibraryWarning warning{library_relative_name(path, display_root), at.line, at.column, std::move(message)};
  log_once(path, warning, warning.message);
  return warning;
}

StoreFile read_store_file(const fs::path& path, const fs::path& display_root) {
  return *read_store_file_shared(path, display_root);
}

// The read itself, without the cache (read_cache.cpp calls it on a miss).
StoreFile read_store_file_uncached(const fs::path& path, const fs::path& display_root) {
  StoreFile file;
  std::string& text = file.text;
  try {
    text = util::read_file(path);
  } catch (const util::IoError& e) {
    // Line and column stay 0 because there is no text to point into; the system's reason goes to
    // the log.
    file.damage = LibraryWarning{library_relative_name(path, display_root), 0, 0, "File tidak dapat dibaca."};
    log_once(path, *file.damage, e.what());
    return file;
  }
  try {
    file.document = util::parse_json(text, path.string());
  } catch (const util::JsonParseError& e) {
    const util::TextPosition at = util::text_position(text, e.offset);
    file.damage = LibraryWarning{library_relative_name(path, display_root), at.line, at.column, parse_message(e)};
    log_once(path, *file.damage, e.detail);
  }
  return file;
}

void refuse_for_damage(std::string_view what, const LibraryWarning& damage) {
  std::string_view message = damage.message;
  if (message.ends_with('.')) message.remove_suffix(1);
  std::string where;
  if (damage.line > 0)
    where = "baris " + std::to_string(damage.line) + ", kolom " + std::to_string(damage.column) + ": ";
  throw DamagedFileError(std::string(what) + ": file \"" + damage.file + "\" tidak dapat dibaca (" + where +
                         std::string(message) + "). Perbaiki file itu terlebih dahulu; isinya tidak diubah.");
}

}  // namespace vesperon::store
