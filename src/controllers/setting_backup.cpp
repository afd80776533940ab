// The backup routes of the settings page. The plain routes (create, estimate, analyze, restore) run
// inside their request and block it until done; beside them the page uses jobs for the long ones, with
// a progress route, plus the list of the Library's "backups" folder, the download of one listed archive
// and the analysis of a listed archive. Failures answer {"error": text}.
//
// Status codes: a BackupError is the user's message (500 for create, 400 for the others); other
// I/O failures get the fixed texts below; a second heavy operation while one runs gets 409.
#include <stdlib.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "app/workspace_signin.hpp"
#include "backup/backup.hpp"
#include "controllers/backup_jobs.hpp"
#include "controllers/setting_routes.hpp"
#include "db/errors.hpp"
#include "library/library.hpp"
#include "store/song_store.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;
namespace fs = std::filesystem;

namespace {

// Serves the backup, analysis and restore requests of the settings page, either inside the request
// or as a background job. Each handler first insists on a signed-in user, then checks its input,
// and turns failures into JSON replies or HTTP errors. The four routes that create or bring back
// an archive must first win a slot from backup_jobs(), the state they share, so they exclude one
// another; estimates, analyses, listings and downloads take no slot. Plain routes and jobs meet in
// the same helpers: bring_back does the merge or replace, and bring_back_failure words what went
// wrong. An uploaded archive is copied to a temporary file before any archive code opens it.
constexpr std::string_view ESTIMATE_FAILED = "Ukuran data backup belum dapat dihitung.";
constexpr std::string_view ANALYZE_WRONG_FILE = "Pilih file backup Vesperon yang valid.";
constexpr std::string_view ANALYZE_FAILED = "File backup belum dapat dianalisis.";
constexpr std::string_view RESTORE_NO_FILE = "Pilih file backup Vesperon terlebih dahulu.";
constexpr std::string_view RESTORE_WRONG_FORMAT = "Format file backup tidak didukung.";
constexpr std::string_view RESTORE_BAD_MODE = "Mode pemulihan tidak valid.";
constexpr std::string_view RESTORE_FAILED = "File backup belum dapat diproses. Periksa ruang dan izin penyimpanan.";
constexpr std::string_view CREATE_FAILED = "Backup belum dapat dibuat. Periksa ruang dan izin penyimpanan.";
constexpr std::string_view RESTORED = "Backup berhasil dipulihkan. Mulai ulang Vesperon untuk menyelesaikan proses.";
constexpr std::string_view NO_SUCH_ARCHIVE = "Arsip backup tidak ditemukan.";

http::Response error_reply(int status, std::string_view message) {
  return http::Response::json(Json{{"error", message}}, status);
}

std::int64_t signed_in_id(const http::Request& request) {
  // The user comes from what was already loaded for this request, so this does no lookup of its
  // own; with no user the handler ends here with 401.
  const db::User* user = app::loaded_user(request);
  if (!user) throw http::HttpError(401);
  return user->id;
}

// Only the ending of the name is compared, without regard to ASCII case, so "Sunday.VPAK" passes;
// the content is left to the archive code.
bool has_vpak_extension(std::string_view name) { return util::ascii_lower(std::string(name)).ends_with(".vpak"); }

fs::path backups_folder() { return library::library_root() / "backups"; }

// A copy of the upload in the system's temporary folder ("<prefix>XXXXXX.vpak"), removed with the
// returned TempFile: the request's own spool file goes with the request, the job may outlive it.
http::TempFile save_upload(http::UploadedFile& upload, const std::string& prefix) {
  // mkstemps overwrites the six X characters in place, so the pattern must be a writable string,
  // and afterwards it holds the real name.
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX.vpak")).string();
  // The 5 is the length of ".vpak", which mkstemps must leave alone behind the X characters.
  // Change the suffix and this number together, or the call fails.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) throw util::IoError("no temporary file for the backup upload");
  ::close(fd);
  // From here on the TempFile owns the path, so the copy is also removed when upload.save throws.
  // The descriptor could be closed before this because the upload is written by path, not through
  // it.
  http::TempFile file{fs::path(pattern)};
  upload.save(file.path());
  return file;
}

// The archive of that name in the Library's "backups" folder, when it is one the list shows.
std::optional<fs::path> listed_archive(const std::string& name) {
  // A name that cleaning would alter is refused rather than corrected, so the name asked for is
  // exactly the name opened, and it stays directly inside the backups folder.
  if (name.empty() || util::safe_file_name(name) != name || !has_vpak_extension(name)) return std::nullopt;
  const fs::path path = backups_folder() / name;
  // The error_code overload turns a file system failure into "no such archive" instead of an
  // exception, which the callers don't catch.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// The default `absent` applies only when the key is missing. A key that is present but not a
// boolean counts as false, so {"include_images": "true"} leaves the images out although their
// default is true.
bool flag(const Json& options, const char* key, bool absent) {
  auto it = options.find(key);
  if (it == options.end()) return absent;
  return it->is_boolean() && it->get<bool>();
}

backup::CreateOptions create_options(http::Request& request) {
  // A missing body, or one that isn't a JSON object, is no error: the empty object stays and the
  // defaults below apply, images in and videos out.
  Json options = Json::object();
  if (auto body = request.json(); body && body->is_object()) options = *body;
  backup::CreateOptions chosen;
  chosen.include_images = flag(options, "include_images", true);
  chosen.include_videos = flag(options, "include_videos", false);
  return chosen;
}

backup::ProgressFn forward(const JobProgress& progress) {
  // The callback is captured by copy, so the returned function stays usable after the caller's
  // reference has gone.
  return [progress](const backup::BackupProgress& at) { progress(at.phase, at.done, at.total); };
}

// ---- the operations, shared by the plain routes and the jobs ------------------------------------------

Json merge_reply(const backup::MergeResult& merged) {
  // With 12 inserted and 3 skipped the text reads "12 data baru berhasil diimpor. 3 data yang
  // sudah ada dilewati." A merge asks for no restart, unlike the replace reply below.
  return Json{{"message", std::to_string(merged.inserted) + " data baru berhasil diimpor. " +
                              std::to_string(merged.skipped) + " data yang sudah ada dilewati."},
              {"inserted", merged.inserted},
              {"skipped", merged.skipped},
              {"safety_backup", merged.safety_archive.filename().string()},
              {"restart_required", false}};
}

Json restore_reply(const backup::RestoreResult& restored) {
  return Json{{"message", RESTORED},
              {"created_at", restored.manifest.value("created_at", Json(nullptr))},
              {"file_count", restored.manifest.value("file_count", Json(nullptr))},
              {"safety_backup", restored.safety_archive.filename().string()},
              {"restart_required", true}};
}

// Merge or replace; answers the reply or throws BackupError / the I/O failure.
Json bring_back(const app::App& app, const fs::path& archive, const std::string& mode, const backup::ProgressFn& progress) {
  const fs::path root = library::library_root();
  // Any mode other than "merge" falls through to the full replace, so callers must have checked
  // the mode before they come here.
  if (mode == "merge") {
    const auto merged = backup::merge_backup_archive(archive, root, *app.database, progress);
    // The root folder is handed to the archive code first and the store's folders are refreshed
    // only after it succeeds; if it throws, this line is skipped.
    store::refresh_storage_dirs();
    return merge_reply(merged);
  }
  const auto restored = backup::restore_backup_archive(archive, root, *app.database, progress);
  try {
    // Until the restart it asks for, the program works on the restored database and Library.
    backup::reopen_after_restore(*app.database);
  } catch (const std::exception& e) {
    // A failed reopen is logged but not passed on: the restore itself has succeeded by now, and
    // the reply already asks for a restart.
    spdlog::error("The restored database could not be opened again: {}", e.what());
  }
  store::refresh_storage_dirs();
  return restore_reply(restored);
}

// The status and message of a failed merge or restore.
std::pair<int, std::string> bring_back_failure(std::exception_ptr failure) {
  // Rethrowing lets one chain of catches serve both the plain route and the job. It must be given
  // a current exception, as both callers do from inside catch (...); an exception not derived from
  // std::exception would pass through.
  try {
    std::rethrow_exception(failure);
  } catch (const backup::BackupError& e) {
    // The text of a BackupError is shown to the user as it is, while the details of other failures
    // go only to the log.
    return {400, e.what()};
  } catch (const std::exception& e) {
    spdlog::warn("Backup could not be brought back: {}", e.what());
    return {500, std::string(RESTORE_FAILED)};
  }
}

Json created_reply(const app::App& app, const backup::CreatedArchive& created) {
  const std::string name = created.path.filename().string();
  std::error_code ec;
  const auto size = fs::file_size(created.path, ec);
  // The name goes in as a route value, so the link is built by url_for from the route registered
  // as "backup_archive" and follows that route if its path changes.
  http::MultiMap values;
  values.add("name", name);
  return Json{{"name", name},
              {"size", ec ? 0 : size},
              {"created_at", created.manifest.value("created_at", Json(nullptr))},
              {"file_count", created.manifest.value("file_count", Json(nullptr))},
              {"download_url", app.url_for("setting.backup_archive", values)}};
}

// ---- the plain routes ------------------------------------------------------------------------------------

http::Response create_now(const app::App& app, http::Request& request) {
  signed_in_id(request);
  // The slot is a local that lives until the handler returns, so other heavy operations are
  // refused during the whole creation and while the answer is prepared.
  auto slot = backup_jobs().try_reserve();
  if (!slot) return error_reply(409, BACKUP_BUSY);
  backup::CreatedArchive created;
  try {
    created = backup::create_backup_archive(library::library_root(), *app.database, create_options(request));
  } catch (const backup::BackupError& e) {
    return error_reply(500, e.what());
  }
  auto file = http::Response::file(created.path, "application/octet-stream");
  if (!file) return error_reply(500, CREATE_FAILED);
  file->as_attachment(created.path.filename().string());
  return std::move(*file);
}

http::Response estimate(const app::App& app, http::Request& request) {
  signed_in_id(request);
  try {
    // No slot is reserved here, so the page can ask for an estimate even while a backup or restore
    // is running.
    return http::Response::json(backup::size_summary_json(backup::backup_size_summary(library::library_root(), *app.database)));
  } catch (const std::exception& e) {  // util::IoError and the file system's own errors
    spdlog::warn("Backup size summary failed: {}", e.what());
    return error_reply(500, ESTIMATE_FAILED);
  }
}

// Shared by the uploaded and the listed archive; the caller must keep the file in place until this
// returns.
http::Response analyze_file(const fs::path& archive) {
  try {
    return http::Response::json(backup::analyze_backup_archive(archive, library::library_root()));
  } catch (const backup::BackupError& e) {
    return error_reply(400, e.what());
  } catch (const std::exception& e) {
    spdlog::warn("Backup analysis failed: {}", e.what());
    return error_reply(500, ANALYZE_FAILED);
  }
}

http::Response analyze_upload(http::Request& request) {
  signed_in_id(request);
  http::UploadedFile* upload = request.file("backup");
  if (!upload || upload->filename.empty() || !has_vpak_extension(upload->filename)) return error_reply(400, ANALYZE_WRONG_FILE);
  // Declared outside the try block because the analysis after it still reads the file; inside, the
  // copy would be removed before analyze_file opened it.
  http::TempFile copy;
  try {
    copy = save_upload(*upload, "vesperon-scan-");
  } catch (const std::exception& e) {
    spdlog::warn("Backup upload could not be saved: {}", e.what());
    return error_reply(500, ANALYZE_FAILED);
  }
  return analyze_file(copy.path());
}

http::Response analyze_listed(http::Request& request) {
  signed_in_id(request);
  const auto archive = listed_archive(request.view_arg("name").value_or(""));
  if (!archive) return error_reply(404, NO_SUCH_ARCHIVE);
  return analyze_file(*archive);
}

// The upload of a restore request after the checks that need no saving, or the refusal.
std::variant<http::UploadedFile*, http::Response> restore_upload(http::Request& request) {
  // The returned pointer refers to the upload held by the request, so it may be used only while
  // the request lives. That is why both restore handlers copy the file before going on.
  http::UploadedFile* upload = request.file("backup");
  if (!upload || upload->filename.empty()) return error_reply(400, RESTORE_NO_FILE);
  if (!has_vpak_extension(upload->filename)) return error_reply(400, RESTORE_WRONG_FORMAT);
  return upload;
}

// A form without the field means "merge", the mode that skips existing data, so a full replace has
// to be asked for by name.
std::string restore_mode(http::Request& request) { return request.form.get_or("mode", "merge"); }

http::Response restore_now(const app::App& app, http::Request& request) {
  signed_in_id(request);
  auto checked = restore_upload(request);
  if (auto* refused = std::get_if<http::Response>(&checked)) return std::move(*refused);
  http::TempFile copy;
  try {
    copy = save_upload(*std::get<http::UploadedFile*>(checked), "vesperon-upload-");
  } catch (const std::exception& e) {
    spdlog::warn("Backup upload could not be saved: {}", e.what());
    return error_reply(500, RESTORE_FAILED);
  }
  // The mode is checked after the upload has been copied; a refusal here still removes the copy,
  // since `copy` goes out of scope.
  const std::string mode = restore_mode(request);
  if (mode != "merge" && mode != "replace") return error_reply(400, RESTORE_BAD_MODE);
  // Reserved only once the copy is complete, so a slow upload doesn't keep other backup work
  // waiting. The price is that a 409 comes after the copying.
  auto slot = backup_jobs().try_reserve();
  if (!slot) return error_reply(409, BACKUP_BUSY);
  try {
    // The empty progress function fits a route whose caller hears nothing until the final answer.
    return http::Response::json(bring_back(app, copy.path(), mode, {}));
  } catch (...) {
    const auto [status, message] = bring_back_failure(std::current_exception());
    return error_reply(status, message);
  }
}

// ---- the page's additions: the archive list, downloads and jobs -----------------------------------------

http::Response list_archives(http::Request& request) {
  signed_in_id(request);
  return http::Response::json(Json{{"archives", backup::backup_listing_json(backup::list_backups(backups_folder()))}});
}

http::Response download_archive(http::Request& request) {
  signed_in_id(request);
  const auto archive = listed_archive(request.view_arg("name").value_or(""));
  if (!archive) throw http::HttpError(404);
  auto file = http::Response::file(*archive, "application/octet-stream");
  // The archive may vanish between the check and the opening, so a failed open gets the same 404
  // as an unknown name.
  if (!file) throw http::HttpError(404);
  file->as_attachment(archive->filename().string());
  return std::move(*file);
}

http::Response job_started(const std::string& id, const app::App& app) {
  http::MultiMap values;
  values.add("job_id", id);
  // 202 says that the work was accepted, not finished; the outcome has to be fetched from
  // progress_url.
  return http::Response::json(Json{{"job_id", id}, {"progress_url", app.url_for("setting.backup_job", values)}}, 202);
}

http::Response start_create(const app::App& app, http::Request& request) {
  signed_in_id(request);
  auto slot = backup_jobs().try_reserve();
  if (!slot) return error_reply(409, BACKUP_BUSY);
  // Read before the job starts and captured by value, because the request may be gone while the
  // job still runs. Only `app` is captured by reference, so it must outlive the job.
  const backup::CreateOptions options = create_options(request);
  const std::string id = backup_jobs().start(std::move(*slot), "create", [&app, options](const JobProgress& progress) {
    JobOutcome outcome;
    // Failures are turned into outcome.error within the job, since no request is left to catch
    // them; the progress route then reports them.
    try {
      outcome.result = created_reply(app, backup::create_backup_archive(library::library_root(), *app.database, options,
                                                                        forward(progress)));
    } catch (const backup::BackupError& e) {
      outcome.error = e.what();
    } catch (const std::exception& e) {
      spdlog::error("Backup creation failed: {}", e.what());
      outcome.error = std::string(CREATE_FAILED);
    }
    return outcome;
  });
  return job_started(id, app);
}

// A merge or replace of an uploaded archive (file field `backup`) or of a listed one (field `archive`).
http::Response start_restore(const app::App& app, http::Request& request) {
  signed_in_id(request);
  // Shared ownership lets the job's closure be copied while there is still one temporary file. If
  // a check below refuses the request, this is the only owner and the copy goes with it.
  auto archive = std::make_shared<http::TempFile>();
  fs::path path;
  // A non-empty `archive` field wins over an uploaded file. The listed archive is then used where
  // it lies, and the TempFile is never given its path.
  if (const std::string listed = request.form.get_or("archive", ""); !listed.empty()) {
    const auto found = listed_archive(listed);
    if (!found) return error_reply(404, NO_SUCH_ARCHIVE);
    path = *found;
  } else {
    auto checked = restore_upload(request);
    if (auto* refused = std::get_if<http::Response>(&checked)) return std::move(*refused);
    try {
      *archive = save_upload(*std::get<http::UploadedFile*>(checked), "vesperon-upload-");
    } catch (const std::exception& e) {
      spdlog::warn("Backup upload could not be saved: {}", e.what());
      return error_reply(500, RESTORE_FAILED);
    }
    path = archive->path();
  }
  const std::string mode = restore_mode(request);
  if (mode != "merge" && mode != "replace") return error_reply(400, RESTORE_BAD_MODE);
  auto slot = backup_jobs().try_reserve();
  if (!slot) return error_reply(409, BACKUP_BUSY);
  const std::string id = backup_jobs().start(std::move(*slot), mode, [&app, archive, path, mode](const JobProgress& progress) {
    JobOutcome outcome;
    try {
      outcome.result = bring_back(app, path, mode, forward(progress));
    } catch (...) {
      // Only the message is kept: the request that started the job was answered with 202 long
      // before, so the status has no one to go to.
      outcome.error = bring_back_failure(std::current_exception()).second;
    }
    return outcome;  // the uploaded copy goes with the last owner of `archive`
  });
  return job_started(id, app);
}

http::Response job_progress(http::Request& request) {
  signed_in_id(request);
  // An unknown job id, or a missing one passed on as an empty string, gives no snapshot and so the
  // 404 below.
  const auto answer = backup_jobs().snapshot(request.view_arg("job_id").value_or(""));
  if (!answer) return error_reply(404, "Proses backup tidak ditemukan.");
  return http::Response::json(*answer);
}

}  // namespace

void register_setting_backup(app::App& app, http::RouteGroup& group) {
  const app::App& a = app;
  // `page` suits handlers that need the App and `plain` those that take only the request. `fn` is
  // copied into the stored handler, but the App is held by reference and must outlive the routes.
  auto page = [&app, &a](auto&& fn) { return app.login_required([&a, fn](http::Request& r) { return fn(a, r); }); };
  auto plain = [&app](auto&& fn) { return app.login_required([fn](http::Request& r) { return fn(r); }); };
  group.post("/backup/create", "backup_create", page(create_now));
  group.get("/backup/estimate", "backup_estimate", page(estimate));
  // The three routes whose handlers call request.file are wrapped in with_files; a new upload
  // route needs the same wrapping.
  group.post("/backup/analyze", "backup_analyze", http::with_files(plain(analyze_upload)));
  group.post("/backup/restore", "backup_restore", http::with_files(page(restore_now)));
  group.get("/backup/archives", "backup_archives", plain(list_archives));
  // The names "backup_archive" here and "backup_job" below are what created_reply and job_started
  // pass to url_for, so renaming one means changing both places.
  group.get("/backup/archives/<name>", "backup_archive", plain(download_archive));
  group.post("/backup/archives/<name>/analyze", "backup_archive_analyze", plain(analyze_listed));
  group.post("/backup/jobs/create", "backup_job_create", page(start_create));
  group.post("/backup/jobs/restore", "backup_job_restore", http::with_files(page(start_restore)));
  group.get("/backup/jobs/<job_id>", "backup_job", plain(job_progress));
}

}  // namespace vesperon::controllers
