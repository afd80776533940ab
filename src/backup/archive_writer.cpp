// Writing archives: the database snapshot, the manifest, the members (each hashed again while it is
// written), and the move to the first free final name. Also the size summary and the archive list.
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive_internal.hpp"
#include "db/database.hpp"
#include "util/fs.hpp"
#include "util/owned_temp_folder.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::backup {

namespace {

// A function-local static handed out by reference, so set_before_write_hook_for_testing and
// create_backup_archive work on the same object. It starts empty, which is why the caller tests it
// before calling.
std::function<void(int)>& before_write_hook() {
  static std::function<void(int)> hook;
  return hook;
}

// The manifest's creation time: UTC, microseconds only when there are any, offset "+00:00".
std::string manifest_time(std::chrono::system_clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(micros / 1'000'000);
  // The remainder is zero-padded to six digits below: 5'000'042 microseconds become 5 seconds and
  // a fraction of 42, printed as "05.000042+00:00". A fraction of 0 leaves out the dot and the
  // digits.
  const long fraction = static_cast<long>(micros % 1'000'000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fraction ? fmt::format("{}.{:06d}+00:00", text, fraction) : fmt::format("{}+00:00", text);
}

// Local time, unlike manifest_time, because this text goes into the archive's file name. It has no
// finer unit than a second, so two creations can get the same stamp; claim_names and publish sort
// that out.
std::string local_stamp(std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Copies the live database through SQLite's online backup in one step. SQLite's own failures are
// std::runtime_error, not BackupError.
void take_snapshot(const fs::path& source, const fs::path& destination) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  auto close_both = [&] {
    if (to) sqlite3_close(to);
    if (from) sqlite3_close(from);
  };
  // The message is copied into a string before the handles are closed, because SQLite owns the
  // text behind sqlite3_errmsg and it goes away with the connection. A handle is null only when
  // SQLite could not allocate one, hence "out of memory".
  auto sqlite_failure = [&](sqlite3* handle, std::string_view what) {
    std::string reason = handle ? sqlite3_errmsg(handle) : "out of memory";
    close_both();
    throw std::runtime_error(fmt::format("database snapshot: {}: {}", what, reason));
  };
  // Without SQLITE_OPEN_CREATE a missing source is an error instead of a new, empty database that
  // would then be archived. SQLite usually hands back a handle even when opening fails, so the
  // failure path both reads its message and closes it.
  if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) sqlite_failure(from, "open");
  // Waits up to 30 seconds for a lock held by another connection before the copy gives up.
  sqlite3_busy_timeout(from, 30'000);
  if (sqlite3_open_v2(destination.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite_failure(to, "create");
  }
  sqlite3_backup* copy = sqlite3_backup_init(to, "main", from, "main");
  if (!copy) sqlite_failure(to, "start");
  // A page count of -1 copies all remaining pages in this call, so SQLITE_DONE is the only result
  // that means a complete snapshot. Busy and locked results count as failures too, as there is no
  // loop that would go on.
  const int step = sqlite3_backup_step(copy, -1);
  // The backup object has to be finished before either connection is closed, and that holds after
  // a failed step as well.
  sqlite3_backup_finish(copy);
  if (step != SQLITE_DONE) sqlite_failure(from, "copy");
  close_both();
}

// One file on its way into the archive. The caller fills in the two paths; hash_files adds size
// and sha256, and from then on those two are what the manifest promises and what member_callback
// compares the written bytes with.
struct Carried {
  fs::path absolute;
  std::string archive_path;
  std::uint64_t size = 0;
  std::string sha256;
};

// Hashes every file with a few threads (reading is the cost). A file that vanished since the walk is
// dropped; any other read failure fails the creation.
std::vector<Carried> hash_files(std::vector<Carried> files, const ProgressFn& progress) {
  std::uint64_t total = 0;
  // A first pass over the sizes, so that progress has a total before hashing begins. A file that
  // cannot be measured here is left out of the total, and the worker that takes it decides what
  // its error means.
  for (auto& file : files) {
    std::error_code ec;
    file.size = fs::file_size(file.absolute, ec);
    if (!ec) total += file.size;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> failed{false};
  // One char per file and not vector<bool>, whose packed bits would make two threads write to the
  // same byte.
  std::vector<char> gone(files.size(), 0);
  auto work = [&](bool reporter) {
    // fetch_add gives an index to one thread alone, so files[i] and gone[i] need no lock. Once
    // failed is set, the threads stop taking new files but finish the one they have.
    for (std::size_t i; !failed && (i = next.fetch_add(1)) < files.size();) {
      // Only the calling thread passes true for reporter, which keeps progress callbacks off the
      // helper threads.
      if (reporter) report(progress, "hashing", done.load(), total);
      try {
        std::error_code ec;
        // The size is read again right before hashing, since the file may have changed after the
        // first pass. This later value goes into the manifest.
        files[i].size = fs::file_size(files[i].absolute, ec);
        if (ec) {
          gone[i] = ec == std::errc::no_such_file_or_directory;
          if (!gone[i]) failed = true;
          continue;
        }
        files[i].sha256 = _sha256(files[i].absolute);
        done += files[i].size;
      } catch (const util::IoError& error) {
        spdlog::warn("Backup: {}", error.what());
        // A read error is forgiven when the file no longer exists, as it was deleted during
        // hashing. If it is still there, leaving it out would make an incomplete archive, so the
        // whole creation fails.
        if (!fs::exists(files[i].absolute)) gone[i] = 1; else failed = true;
      }
    }
  };
  // The calling thread works too, so this counts the extra ones: 8 cores give min(3, 7) = 3
  // helpers, 2 cores give 1, and 1 core gives none. An unknown count is reported as 0 and is
  // raised to 1 first, so the subtraction cannot wrap around.
  const unsigned helpers = std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < helpers && files.size() > 1; ++i) threads.emplace_back(work, false);
  work(true);
  // The results may be read only after this join, because helpers can still be writing to files
  // and gone when the caller's own loop has run out of indexes.
  threads.clear();  // joins
  report(progress, "hashing", done.load(), total);
  if (failed) fail(MSG_CREATE_FAILED);
  std::vector<Carried> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!gone[i]) kept.push_back(std::move(files[i]));
  }
  return kept;
}

// Takes its sizes and hashes from the Carried entries and does not touch the disk, so it must run
// after hash_files. The total_size it adds up is also what create_backup_archive passes on as the
// progress total for writing.
Json build_manifest(const std::vector<Carried>& files, const CreateOptions& options, std::chrono::system_clock::time_point when) {
  std::uint64_t total = 0;
  Json entries = Json::array();
  for (const auto& file : files) {
    total += file.size;
    entries.push_back(Json{{"path", file.archive_path}, {"size", file.size}, {"sha256", file.sha256}});
  }
  Json manifest = Json::object();
  manifest["format"] = BACKUP_FORMAT;
  manifest["format_version"] = BACKUP_FORMAT_VERSION;
  manifest["created_at"] = manifest_time(when);
  manifest["app_name"] = "Vesperon";
  manifest["app_version"] = "1.0";
  manifest["file_count"] = files.size();
  manifest["total_size"] = total;
  manifest["includes"] = Json{{"application", true}, {"images", options.include_images}, {"videos", options.include_videos}};
  manifest["files"] = std::move(entries);
  return manifest;
}

// A member's bytes as libzip pulls them while writing: read from the file again, hashed and counted,
// and marked changed when they are not what the manifest says.
struct MemberSource {
  // Points into the caller's vector, which must therefore stay unchanged until libzip has closed
  // the archive.
  const Carried* file = nullptr;
  int fd = -1;
  EVP_MD_CTX* context = nullptr;
  // Bytes read since the last open. Reads are capped at the expected size, so this does not go
  // beyond file->size and the subtraction in the read command cannot wrap.
  std::uint64_t count = 0;
  // Stays set once it is set, even if the source is opened again. write_archive looks at it after
  // zip_close.
  bool changed = false;
  zip_error_t error{};
  // Shared by the members of one archive, so progress runs on across files and does not start
  // again with each of them.
  std::uint64_t* written = nullptr;
  std::uint64_t total = 0;
  const ProgressFn* progress = nullptr;

  ~MemberSource() {
    if (fd >= 0) ::close(fd);
    if (context) EVP_MD_CTX_free(context);
  }
};

zip_int64_t member_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& source = *static_cast<MemberSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source.fd = ::open(source.file->absolute.c_str(), O_RDONLY | O_CLOEXEC);
      if (source.fd < 0) {
        zip_error_set(&source.error, ZIP_ER_OPEN, errno);
        return -1;
      }
      // The digest context is kept when the source is opened again, while the digest and the count
      // start afresh, so each pass is compared as a whole.
      if (!source.context) source.context = EVP_MD_CTX_new();
      EVP_DigestInit_ex(source.context, EVP_sha256(), nullptr);
      source.count = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Hands over no more than the size in the manifest. For a 10-byte file and a 4-byte buffer
      // the reads give 4, 4 and 2 bytes, then left is 0 and the probe runs. An empty file goes to
      // the probe at once.
      const std::uint64_t left = source.file->size - source.count;
      if (left == 0) {
        char probe;
        // One more byte is asked for where the end should be. Anything but a clean end of file, a
        // read error included, counts as a change.
        if (::read(source.fd, &probe, 1) != 0) source.changed = true;  // the file grew
        return 0;
      }
      const ssize_t got = ::read(source.fd, data, static_cast<std::size_t>(std::min<std::uint64_t>(length, left)));
      if (got < 0) {
        zip_error_set(&source.error, ZIP_ER_READ, errno);
        return -1;
      }
      if (got == 0) source.changed = true;  // the file shrank
      EVP_DigestUpdate(source.context, data, static_cast<std::size_t>(got));
      source.count += static_cast<std::uint64_t>(got);
      *source.written += static_cast<std::uint64_t>(got);
      report(*source.progress, "writing", *source.written, source.total);
      return got;
    }
    case ZIP_SOURCE_CLOSE: {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      EVP_DigestFinal_ex(source.context, digest, &size);
      // The length alone would miss a file rewritten at the same size, so the hash of the bytes
      // really written must match as well. The mismatch is only recorded; the close still
      // succeeds, and write_archive acts on the flag later.
      if (source.count != source.file->size || hex_digest(digest, size) != source.file->sha256) source.changed = true;
      ::close(source.fd);
      source.fd = -1;
      return 0;
    }
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = source.file->size;
      // The member is stamped with the time of writing, not with the file's own modification time.
      stat->mtime = ::time(nullptr);
      stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_FREE:
      // Nothing to free here, because the vector in write_archive owns the MemberSource.
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // No seek command is listed, so libzip reads a member from front to back. The -1 ends the
      // argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A changed file is an outcome and not an exception, because create_backup_archive answers it with
// another attempt, while real failures end the creation.
enum class WriteOutcome { written, changed };

// Writes the whole archive to `partial`. Throws BackupError when libzip fails for another reason than a
// file that changed under it.
WriteOutcome write_archive(const fs::path& partial, const std::string& manifest_text, const std::vector<Carried>& files,
                           std::uint64_t total, const ProgressFn& progress) {
  int error = 0;
  zip_t* zip = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) fail(MSG_CREATE_FAILED);
  std::uint64_t written = 0;
  // Held through pointers because libzip keeps the address of each MemberSource; storing the
  // objects in the vector itself would move them when it grows. They live until this function
  // returns, after zip_close or zip_discard is done with them.
  std::vector<std::unique_ptr<MemberSource>> sources;
  auto abandon = [&] {
    zip_discard(zip);
    fail(MSG_CREATE_FAILED);
  };
  // The last argument, 0, tells libzip not to free the buffer. It does not copy it either, so
  // manifest_text must outlive zip_close.
  zip_source_t* manifest = zip_source_buffer(zip, manifest_text.data(), manifest_text.size(), 0);
  if (!manifest) abandon();
  const zip_int64_t manifest_index = zip_file_add(zip, std::string(MANIFEST_NAME).c_str(), manifest, ZIP_FL_ENC_UTF_8);
  if (manifest_index < 0) {
    // zip_file_add takes over the source only when it succeeds. After a failure it still belongs
    // to the caller and has to be freed here.
    zip_source_free(manifest);
    abandon();
  }
  zip_set_file_compression(zip, static_cast<zip_uint64_t>(manifest_index), ZIP_CM_DEFLATE, 0);
  for (const auto& file : files) {
    auto& source = *sources.emplace_back(std::make_unique<MemberSource>());
    source.file = &file;
    source.written = &written;
    source.total = total;
    source.progress = &progress;
    zip_error_init(&source.error);
    zip_source_t* member = zip_source_function(zip, member_callback, &source);
    if (!member) abandon();
    const zip_int64_t index = zip_file_add(zip, file.archive_path.c_str(), member, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(member);
      abandon();
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                             is_stored_extension(file.archive_path) ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The members are read, compressed and written in this call; the loop above only registered
  // them. A failed zip_close leaves the handle open, so it must be discarded.
  const bool closed = zip_close(zip) == 0;
  if (!closed) zip_discard(zip);
  // Looked at before closed, because a file that shrank can also make libzip fail, and that case
  // should lead to another attempt and not to an error.
  const bool changed = std::any_of(sources.begin(), sources.end(), [](const auto& source) { return source->changed; });
  if (changed) return WriteOutcome::changed;
  if (!closed) fail(MSG_CREATE_FAILED);
  return WriteOutcome::written;
}

// Claims "<name>.vpak.partial" for the first final name that is free, so two creations in one second (or
// at once) never share a name. Returns the final name and the claimed partial file.
std::pair<fs::path, fs::path> claim_names(const fs::path& folder, const std::string& stem) {
  for (int counter = 1;; ++counter) {
    const std::string name = counter == 1 ? stem : fmt::format("{}_{}", stem, counter);
    const fs::path final_path = folder / (name + std::string(BACKUP_EXTENSION));
    std::error_code ec;
    // A finished archive already has this name, so the counter goes up: the stem itself first,
    // then "_2", "_3" and so on.
    if (fs::exists(final_path, ec)) continue;
    fs::path partial = final_path;
    partial += ".partial";
    // O_EXCL makes the test and the creation one step, so of two processes trying the same name
    // just one gets it. The other sees EEXIST and goes on, as it does when a partial file from a
    // killed creation is still there. The descriptor is closed on return; the empty file itself is
    // the claim.
    util::UniqueFd claim(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (claim) return {final_path, partial};
    if (errno != EEXIST) fail(MSG_CREATE_FAILED);
  }
}

// Run before publish, so the archive's bytes are on disk before its final name appears. The other
// way round, a power loss could leave a finished name on an incomplete file.
void sync_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) fail(MSG_CREATE_FAILED);
}

// Renames without replacing; the next free name when another archive took it meanwhile.
fs::path publish(const fs::path& partial, fs::path final_path, const std::string& stem) {
  // If the claimed name was "_2" and got taken, the first retry tries "_2" again, gets EEXIST once
  // more and moves on to "_3".
  for (int counter = 2;; ++counter) {
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
      // The rename changes the folder and not the file, so the folder needs a sync of its own to
      // make the new name last.
      util::sync_path(final_path.parent_path());
      return final_path;
    }
    if (errno != EEXIST) fail(MSG_CREATE_FAILED);
    final_path = final_path.parent_path() / fmt::format("{}_{}{}", stem, counter, BACKUP_EXTENSION);
  }
}

}  // namespace

void set_before_write_hook_for_testing(std::function<void(int)> hook) { before_write_hook() = std::move(hook); }

CreatedArchive create_backup_archive(const fs::path& library_root, const db::Database& database,
                                     const CreateOptions& options, const ProgressFn& progress) {
  const fs::path root = prepared_library_root(library_root);
  const fs::path folder = options.destination_folder.empty() ? root / "backups" : options.destination_folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail(MSG_CREATE_FAILED);
  // Taken once, so the file name and the manifest's created_at give the same moment, however many
  // attempts follow.
  const auto started = std::chrono::system_clock::now();
  const auto database_file = database.sqlite_file();
  if (!database_file || !fs::is_regular_file(*database_file, ec)) fail(MSG_NO_DATABASE);

  // A creation killed before it could remove its snapshot folder leaves it behind; the next one clears it.
  remove_abandoned_temp_folders();
  const auto temporary = util::OwnedTempFolder::create(SNAPSHOT_FOLDER_PREFIX);
  const fs::path snapshot = temporary.path() / DATABASE_ENTRY;
  report(progress, "snapshot", 0, 1);
  take_snapshot(fs::absolute(*database_file), snapshot);
  const std::string stem = fmt::format("{}-{}", options.prefix, local_stamp(started));

  // Each attempt walks and hashes the Library again, because the old hashes are worthless once a
  // file has changed. The snapshot is taken once before the loop and used again, as the live
  // database does not write to that copy.
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    std::vector<Carried> files{{snapshot, fmt::format("{}/{}", ARCHIVE_LIBRARY_ROOT, DATABASE_ENTRY)}};
    for (auto& walked : walk_library(root)) {
      if (walked.group == Group::images && !options.include_images) continue;
      if (walked.group == Group::videos && !options.include_videos) continue;
      files.push_back(Carried{std::move(walked.absolute), std::move(walked.archive_path)});
    }
    files = hash_files(std::move(files), progress);
    Json manifest = build_manifest(files, options, started);
    // Runs between hashing and writing, which is where a changed file has to be noticed. It gets
    // the attempt number, counted from 0.
    if (auto& hook = before_write_hook()) hook(attempt);

    const auto [final_path, partial] = claim_names(folder, stem);
    try {
      // Inside the try because dump throws on text that is not valid UTF-8, and the partial file
      // claimed above must then be removed. The false keeps other characters as UTF-8 and does not
      // escape them.
      const std::string text = manifest.dump(2, ' ', false);
      const auto outcome = write_archive(partial, text, files, manifest["total_size"].get<std::uint64_t>(), progress);
      if (outcome == WriteOutcome::changed) {
        spdlog::warn("Backup: a file changed while {} was written; writing it again", final_path.filename().string());
        // Gives the claimed name back, so the next attempt can take the same one instead of moving
        // on to "_2".
        fs::remove(partial, ec);
        continue;
      }
      sync_file(partial);
      const fs::path published = publish(partial, final_path, stem);
      report(progress, "done", 1, 1);
      return CreatedArchive{published, std::move(manifest)};
    } catch (...) {
      fs::remove(partial, ec);
      throw;
    }
  }
  spdlog::error("Backup: files kept changing while the archive was written; gave up after {} attempts", CREATE_ATTEMPTS);
  fail(MSG_CREATE_FAILED);
}

// Counts all three groups whatever a later creation includes. The database file is measured where
// it is now and added to application; a database without a file adds nothing.
SizeSummary backup_size_summary(const fs::path& library_root, const db::Database& database) {
  const fs::path root = prepared_library_root(library_root);
  SizeSummary summary;
  std::error_code ec;
  if (const auto file = database.sqlite_file()) {
    const auto size = fs::file_size(*file, ec);
    if (!ec) summary.application += size;
  }
  for (const auto& walked : walk_library(root)) {
    const auto size = fs::file_size(walked.absolute, ec);
    if (ec) continue;
    (walked.group == Group::application ? summary.application
     : walked.group == Group::images    ? summary.images
                                         : summary.videos) += size;
  }
  return summary;
}

Json size_summary_json(const SizeSummary& summary) {
  return Json{{"application", summary.application}, {"images", summary.images}, {"videos", summary.videos}};
}

std::vector<BackupListing> list_backups(const fs::path& folder) {
  std::vector<BackupListing> listings;
  std::error_code ec;
  // Two error codes are kept apart: ec belongs to the folder and ends the loop, while entry_error
  // belongs to one entry and just skips it. A missing folder sets ec at once, so the result is
  // empty.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || lower_extension(it->path().filename().string()) != BACKUP_EXTENSION) continue;
    const auto size = it->file_size(entry_error);
    if (entry_error) continue;
    const auto written = it->last_write_time(entry_error);
    if (entry_error) continue;
    // Converted from the file clock to the system clock. The listing keeps the fine resolution for
    // sorting, while created_at is cut to whole seconds and so has no fraction.
    const auto modified = std::chrono::file_clock::to_sys(written);
    listings.push_back(BackupListing{it->path().filename().string(), size,
                                     std::chrono::time_point_cast<std::chrono::system_clock::duration>(modified),
                                     manifest_time(std::chrono::time_point_cast<std::chrono::seconds>(modified))});
  }
  std::sort(listings.begin(), listings.end(), [](const BackupListing& a, const BackupListing& b) {
    // With equal times the greater name comes first. As "_" sorts after ".", "A_2.vpak" is listed
    // before "A.vpak".
    return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
  });
  return listings;
}

Json backup_listing_json(const std::vector<BackupListing>& listings) {
  Json out = Json::array();
  for (const auto& listing : listings) {
    out.push_back(Json{{"name", listing.name}, {"size", listing.size}, {"created_at", listing.created_at}});
  }
  return out;
}

}  // namespace vesperon::backup
