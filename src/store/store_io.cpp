#include "store/store_io.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <map>
#include <tuple>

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
  FileVersion version{};
  if (::stat(path.c_str(), &info) == 0)
    version = {static_cast<std::uintmax_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
               static_cast<std::uintmax_t>(info.st_ino)};
  {
    std::lock_guard<std::mutex> guard(logged_mutex);
    const auto [it, inserted] = logged_damage.try_emplace(path, version);
    if (!inserted && it->second == version) return;
    it->second = version;
  }
  spdlog::warn("Library file {} cannot be read (line {}, column {}): {}; its content is left out and it is "
               "never rewritten until it is mended",
               damage.file, damage.line, damage.column, detail);
}

}  // namespace

// ---- lock ----------------------------------------------------------------------------------------------

std::recursive_mutex& store_write_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::unique_lock<std::recursive_mutex> lock_store_writes() { return std::unique_lock(store_write_lock()); }

// ---- writers -------------------------------------------------------------------------------------------

void write_json(const fs::path& path, const Json& document) {
  create_parent(path);
  util::write_store_json(path, document);
}

void write_json_transaction(const std::vector<std::pair<fs::path, Json>>& documents) {
  struct Prepared {
    fs::path path;
    std::optional<std::string> before;
  };
  std::vector<Prepared> prepared;
  std::exception_ptr failure;
  try {
    for (const auto& [path, document] : documents) {
      create_parent(path);
      Prepared item{path, std::nullopt};
      std::error_code ec;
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
  for (const Prepared& item : prepared) {
    std::error_code ec;
    fs::remove(with_suffix(item.path, ".importing"), ec);
    fs::remove(with_suffix(item.path, ".rollback"), ec);
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- reading with a damage report ----------------------------------------------------------------------

std::string library_relative_name(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path relative = fs::relative(path, root, ec);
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
  StoreFile file;
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const util::IoError& e) {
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
  std::string where;
  if (damage.line > 0)
    where = "baris " + std::to_string(damage.line) + ", kolom " + std::to_string(damage.column) + ": ";
  throw DamagedFileError(std::string(what) + ": file \"" + damage.file + "\" tidak dapat dibaca (" + where +
                         damage.message + "). Perbaiki file itu terlebih dahulu; isinya tidak diubah.");
}

}  // namespace vesperon::store
