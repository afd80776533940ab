// Replace-restore: the carried Library entries are swapped for the archive's. The swap is journalled in
// the work folder (on the Library's own file system, so every move is a rename) before the first move,
// so a crash half-way is undone at the next start, and a swap that completed is tidied up.
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "archive_internal.hpp"
#include "db/database.hpp"
#include "library/library.hpp"
#include "library/library_gate.hpp"
#include "store/read_cache.hpp"
#include "store/song_store.hpp"
#include "util/fs.hpp"

namespace vesperon::backup {

namespace {

constexpr std::string_view JOURNAL_NAME = "journal.json";
constexpr std::string_view INCOMING_DATABASE = ".vesperon-restore-incoming.db";
constexpr std::string_view PREVIOUS_DATABASE = ".vesperon-restore-previous.db";

// One Library entry of the swap: what is there now goes to `rollback`, then `incoming` (or a new empty
// folder when there is none) takes its place.
struct SwapEntry {
  fs::path target;
  fs::path rollback;
  std::optional<fs::path> incoming;
  bool folder = true;
  bool had_original = false;
};

Json journal_json(std::string_view phase, const std::vector<SwapEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) {
    list.push_back(Json{{"target", entry.target.string()},
                        {"rollback", entry.rollback.string()},
                        {"incoming", entry.incoming ? Json(entry.incoming->string()) : Json()},
                        {"folder", entry.folder},
                        {"had_original", entry.had_original}});
  }
  return Json{{"phase", phase}, {"entries", list}};
}

std::vector<SwapEntry> entries_of_journal(const Json& journal) {
  std::vector<SwapEntry> entries;
  for (const Json& item : journal.at("entries")) {
    SwapEntry entry;
    entry.target = item.at("target").get<std::string>();
    entry.rollback = item.at("rollback").get<std::string>();
    if (item.at("incoming").is_string()) entry.incoming = fs::path(item.at("incoming").get<std::string>());
    entry.folder = item.at("folder").get<bool>();
    entry.had_original = item.at("had_original").get<bool>();
    entries.push_back(std::move(entry));
  }
  return entries;
}

void write_journal(const fs::path& work, std::string_view phase, const std::vector<SwapEntry>& entries) {
  util::atomic_write(work / JOURNAL_NAME, journal_json(phase, entries).dump(2));
}

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) util::throw_io_error(from, "cannot move", errno);
}

// Puts one entry back as it was before the swap. Safe to repeat: what it finds tells how far the swap got.
void undo_entry(const SwapEntry& entry) noexcept {
  std::error_code ec;
  if (exists_here(entry.rollback)) {
    if (exists_here(entry.target)) fs::remove_all(entry.target, ec);
    if (::rename(entry.rollback.c_str(), entry.target.c_str()) != 0) {
      spdlog::error("Restore rollback: cannot put {} back: {}", entry.target.string(), std::strerror(errno));
    }
  } else if (!entry.had_original && exists_here(entry.target)) {
    fs::remove_all(entry.target, ec);
  }
}

void undo_swap(const std::vector<SwapEntry>& entries) noexcept {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) undo_entry(*it);
}

void swap_entry(const SwapEntry& entry) {
  if (entry.had_original) rename_or_throw(entry.target, entry.rollback);
  if (entry.incoming) {
    rename_or_throw(*entry.incoming, entry.target);
  } else if (entry.folder) {
    std::error_code ec;
    fs::create_directory(entry.target, ec);
    if (ec) util::throw_io_error(entry.target, "cannot create", ec.value());
  }
}

// Removes what a completed swap replaced.
void finish_swap(const fs::path& work, const std::vector<SwapEntry>& entries) noexcept {
  for (const auto& entry : entries) {
    if (!entry.folder) remove_quietly(entry.rollback);  // the database's previous file lies outside the work folder
  }
  std::error_code ec;
  fs::remove(work / JOURNAL_NAME, ec);
  remove_quietly(work);
}

// Copies the staged database beside the file the program uses (which may lie on another file system
// when the Library was moved), so the swap itself is one rename there.
fs::path stage_database(const fs::path& staged, const fs::path& database_file) {
  const fs::path incoming = database_file.parent_path() / INCOMING_DATABASE;
  std::error_code ec;
  fs::remove(incoming, ec);
  if (::rename(staged.c_str(), incoming.c_str()) == 0) return incoming;
  fs::copy_file(staged, incoming, fs::copy_options::overwrite_existing, ec);
  if (ec) util::throw_io_error(incoming, "cannot write", ec.value());
  util::sync_path(incoming);
  return incoming;
}

std::vector<SwapEntry> plan_swap(const fs::path& root, const fs::path& work, const fs::path& database_file) {
  const fs::path staging = work / "staging";
  const fs::path rollback = work / "rollback";
  std::vector<SwapEntry> entries;
  for (std::string_view name : PORTABLE_ENTRIES) {
    SwapEntry entry;
    if (name == DATABASE_ENTRY) {
      // An archive without a database (not one this program wrote) leaves the accounts as they are
      // rather than taking the database away.
      if (!exists_here(staging / name)) continue;
      entry.folder = false;
      entry.target = database_file;
      entry.rollback = database_file.parent_path() / PREVIOUS_DATABASE;
      entry.incoming = stage_database(staging / name, database_file);
    } else {
      entry.target = root / name;
      entry.rollback = rollback / name;
      if (exists_here(staging / name)) entry.incoming = staging / name;
    }
    entry.had_original = exists_here(entry.target);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::function<void(std::size_t)>& swap_step_hook() {
  static std::function<void(std::size_t)> hook;
  return hook;
}

ProgressFn nested(const ProgressFn& progress, std::string_view phase) {
  if (!progress) return {};
  return [progress, phase = std::string(phase)](const BackupProgress& inner) {
    progress(BackupProgress{phase, inner.done, inner.total});
  };
}

}  // namespace

void set_swap_step_hook_for_testing(std::function<void(std::size_t)> hook) { swap_step_hook() = std::move(hook); }

RestoreResult restore_backup_archive(const fs::path& archive, const fs::path& library_root, db::Database& database,
                                     const ProgressFn& progress) {
  Json manifest = inspect_backup(archive);
  const fs::path root = prepared_library_root(library_root);
  CreateOptions safety_options;
  safety_options.prefix = std::string(RESTORE_SAFETY_PREFIX);
  safety_options.include_images = true;
  safety_options.include_videos = true;
  const CreatedArchive safety = create_backup_archive(root, database, safety_options, nested(progress, "safety"));
  const auto database_file = database.sqlite_file();
  if (!database_file) fail(MSG_NO_DATABASE);
  const fs::path live_database = util::resolved(fs::absolute(*database_file));

  const fs::path work = make_work_folder(root, "vesperon-restore-");
  std::vector<SwapEntry> entries;
  try {
    _extract_verified(archive, work / "staging", manifest, progress);
    std::error_code ec;
    fs::create_directories(work / "rollback", ec);
    if (ec) fail(MSG_RESTORE_FAILED);
    write_journal(work, "preparing", {});
    entries = plan_swap(root, work, live_database);
    write_journal(work, "swapping", entries);
  } catch (...) {
    std::error_code ec;
    fs::remove(live_database.parent_path() / INCOMING_DATABASE, ec);
    remove_quietly(work);
    throw;
  }

  database.close_idle_connections();
  {
    library::LibraryGateClosure gate;
    // A store change that passed the gate before it closed finishes (or is refused by the writer)
    // before the first entry moves; one arriving now waits for the swap, then writes to the new tree.
    auto store_writes = store::lock_store_writes();
    std::size_t done = 0;
    try {
      for (const auto& entry : entries) {
        report(progress, "swapping", done, entries.size());
        if (auto& hook = swap_step_hook()) hook(done);
        swap_entry(entry);
        ++done;
      }
      write_journal(work, "done", entries);
      // The archive's folders replace whole entries; the fixed layout (an empty "media/videos" of an
      // archive without videos) is made again before the Library opens.
      try {
        library::ensure_local_library(root, false);
      } catch (const std::exception& error) {
        spdlog::warn("Restore: the Library layout could not be completed: {}", error.what());
      }
    } catch (const std::exception& error) {
      spdlog::error("Restore: swapping the Library's entries failed: {}; putting them back", error.what());
      undo_swap(entries);
      finish_swap(work, {});
      std::error_code ec;
      fs::remove(live_database.parent_path() / INCOMING_DATABASE, ec);
      database.close_idle_connections();
      fail(MSG_RESTORE_FAILED);
    }
  }
  database.close_idle_connections();
  finish_swap(work, entries);
  report(progress, "done", entries.size(), entries.size());
  return RestoreResult{std::move(manifest), safety.path};
}

void reopen_after_restore(db::Database& database) {
  database.close_idle_connections();
  database.create_all();
  store::refresh_storage_dirs();
  store::clear_read_cache();
}

bool recover_interrupted_restore(const fs::path& library_root, const std::optional<fs::path>& database_file) {
  bool found = false;
  std::error_code ec;
  const fs::path root = work_root(fs::absolute(library_root));
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    found = true;
    const fs::path work = it->path();
    try {
      const auto bytes = util::try_read_file(work / JOURNAL_NAME);
      const auto journal = bytes ? util::try_parse_json(*bytes) : std::nullopt;
      if (journal && journal->is_object() && journal->contains("entries")) {
        const auto entries = entries_of_journal(*journal);
        if (journal->value("phase", "") == "done") {
          spdlog::warn("Start-up: finishing the restore that was interrupted after its swap ({})", work.string());
          finish_swap(work, entries);
        } else {
          spdlog::warn("Start-up: undoing the restore that was interrupted during its swap ({})", work.string());
          undo_swap(entries);
          finish_swap(work, {});
        }
      } else {
        spdlog::warn("Start-up: removing the work folder of an interrupted backup operation ({})", work.string());
      }
    } catch (const std::exception& error) {
      spdlog::error("Start-up: the interrupted restore in {} could not be read: {}", work.string(), error.what());
      continue;  // kept for inspection rather than deleting a rollback copy
    }
    remove_quietly(work);
  }
  if (database_file) {
    const fs::path incoming = fs::absolute(*database_file).parent_path() / INCOMING_DATABASE;
    if (exists_here(incoming)) {
      found = true;
      fs::remove(incoming, ec);
    }
  }
  // Archives whose writing was cut off; their final names were never taken.
  for (fs::directory_iterator it(fs::absolute(library_root) / "backups", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".vpak.partial") != std::string::npos) {
      found = true;
      std::error_code remove_error;
      fs::remove(it->path(), remove_error);
    }
  }
  return found;
}

}  // namespace vesperon::backup
