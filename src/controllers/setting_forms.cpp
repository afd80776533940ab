// The settings page and its form routes: the user's settings and workspace name with its logo, the
// quick language switch, and moving the Library to another folder (with a status route the page polls
// while a large Library is copied). A request from a page script (AJAX, or a JSON body) is answered
// with JSON, `error` on failure; a plain form post gets the same text as a notice and the redirect to
// the settings page.
#include <chrono>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app/workspace_signin.hpp"
#include "controllers/setting_routes.hpp"
#include "db/services.hpp"
#include "db/views.hpp"
#include "i18n/translations.hpp"
#include "library/library.hpp"
#include "store/song_store.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;
namespace fs = std::filesystem;

namespace {

// Shows the settings page and applies its forms: settings, name and logo, the language switch, and
// the move of the Library folder. Input arrives as JSON or form fields and is brought into one
// Json object by input_of, and most answers leave through refuse or succeed, which pick JSON or a
// notice with a redirect. The Library move runs inside its own request; its state lives in
// library_move, where begin_move and end_move bracket the work and library_status reads it from
// other requests. Settings and user records are reached through the request's database session.
constexpr std::string_view PICK_FOLDER_ERROR =
    "Dialog folder hanya tersedia di aplikasi desktop. Masukkan path folder secara manual.";
constexpr std::string_view MOVE_FAILED = "Gagal mengganti lokasi library. Periksa path dan izin akses folder.";
constexpr std::string_view MOVE_BUSY = "Pemindahan folder library sedang berjalan. Tunggu hingga selesai.";

// One Library move at a time, process-wide; the status route reads the fields while a move runs.
struct LibraryMove {
  // Two locks, because a move may take long: this one keeps a second move out, while fields_mutex
  // is held only for moments, so a status request never waits for the copying.
  std::mutex running;                          // held for the whole move
  std::mutex fields_mutex;                     // guards the fields below
  // The fields below mean something only while this is true; end_move clears this flag and leaves
  // the rest stale.
  bool active = false;                         // fields_mutex
  fs::path target;                             // fields_mutex
  std::uintmax_t total_bytes = 0;              // fields_mutex
  // What the target folder held before the move, so that files already there aren't counted as
  // progress.
  std::uintmax_t target_bytes_before = 0;      // fields_mutex
  std::chrono::steady_clock::time_point started;  // fields_mutex
};
LibraryMove library_move;

bool wants_json(http::Request& request) {
  if (request.is_ajax()) return true;
  // Reading the body as JSON recognises a script that sends an object without marking itself as
  // AJAX. The Accept header is the last resort.
  if (auto body = request.json(); body && body->is_object()) return true;
  const std::string accept = request.header("Accept").value_or("");
  return accept.find("application/json") != std::string::npos;
}

// The JSON body when it parses to a non-empty object, otherwise the form fields (one value a name).
Json input_of(http::Request& request) {
  // An empty object falls through to the form fields, so a request with "{}" as its body is read
  // like a form post.
  if (auto body = request.json(); body && body->is_object() && !body->empty()) return *body;
  Json fields = Json::object();
  for (const auto& [name, value] : request.form.entries())
    if (!fields.contains(name)) fields[name] = value;
  return fields;
}

http::Response to_page(const app::App& app) { return http::Response::redirect(app.url_for("setting.index")); }

http::Response refuse(const app::App& app, http::Request& request, int status, std::string_view message) {
  // The status code reaches only JSON callers; a browser form gets the redirect, with the text
  // kept as a notice for the next page.
  if (wants_json(request)) return http::Response::json(Json{{"error", message}}, status);
  app::flash(request, std::string(message), "danger");
  return to_page(app);
}

http::Response succeed(const app::App& app, http::Request& request, Json body) {
  if (wants_json(request)) return http::Response::json(body);
  // The notice is taken from the body's "message" member, so a body without one gives an empty
  // notice.
  app::flash(request, body.value("message", std::string()), "success");
  return to_page(app);
}

std::int64_t signed_in_id(const http::Request& request) {
  const db::User* user = app::loaded_user(request);
  if (!user) throw http::HttpError(401);
  return user->id;
}

// Missing and null both become the empty string, and other types their JSON text, so 5 becomes
// "5". Callers can't tell a missing member from an empty one and use contains() where that
// matters.
std::string text_member(const Json& input, const char* key) {
  auto it = input.find(key);
  if (it == input.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

db::Value column_value(const Json& value) {
  // Null stays a database null here, unlike in text_member, so a JSON caller can send null for a
  // column and not just an empty string.
  if (value.is_null()) return nullptr;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string language_or_id(const std::optional<std::string>& language) {
  // An empty stored language counts as none, so the result always names a language to translate
  // into.
  return language && !language->empty() ? *language : std::string(i18n::DEFAULT_LANGUAGE);
}

Json settings_reply(const db::Setting& setting, const db::User& user) {
  // An unset column is sent as null rather than "", so the page can tell the two apart. The name
  // is the one member taken from the user record.
  auto text = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  return Json{{"font", text(setting.font)},         {"theme", text(setting.theme)},
              {"language", text(setting.language)}, {"timezone", text(setting.timezone)},
              {"primary_color", text(setting.primary_color)}, {"name", user.name},
              {"logo", text(setting.logo)}};
}

// The logo upload's extension when it is allowed; nullopt otherwise.
std::optional<std::string> logo_extension(const app::App& app, const http::UploadedFile& file) {
  const std::string name = util::safe_file_name(file.filename);
  const auto dot = name.rfind('.');
  // Only the part after the last dot counts, in lower case: "logo.old.PNG" gives "png". A name
  // without a dot gives an empty extension, which is then looked up like any other.
  const std::string extension = dot == std::string::npos ? std::string() : util::ascii_lower(name.substr(dot + 1));
  if (!app.config.ALLOWED_EXTENSIONS.contains(extension)) return std::nullopt;
  return extension;
}

std::string store_logo(http::UploadedFile& upload, std::int64_t user_id, const std::string& extension) {
  const fs::path icons = library::media_dir("icons");
  fs::create_directories(icons);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  // User 7 uploading a PNG at second 1700000000 gets "user_7_1700000000.png". The changing number
  // gives a later logo a new name, so a browser won't show the old one from its cache.
  const std::string name = "user_" + std::to_string(user_id) + "_" + std::to_string(seconds) + "." + extension;
  // Written beside its final name and renamed, so a half-received logo never shows.
  const fs::path partial = icons / ("." + name + ".partial");
  upload.save(partial);
  // Both names lie in the same folder, so this is a plain rename within one file system. It must
  // come after save has finished.
  fs::rename(partial, icons / name);
  return name;
}

http::Response update(const app::App& app, http::Request& request) {
  const std::int64_t user_id = signed_in_id(request);
  Json input = input_of(request);
  // Checked before anything is written, so a bad theme changes no setting. A request without the
  // member skips the check and keeps the stored theme.
  if (input.contains("theme")) {
    const std::string theme = text_member(input, "theme");
    if (theme != "light" && theme != "dark" && theme != "system")
      return refuse(app, request, 400, "Mode tampilan tidak valid.");
  }
  const bool name_given = input.contains("name") || input.contains("workspace_name");
  // "name" wins over "workspace_name" when both are sent, even if it is blank.
  const std::string name = util::strip(input.contains("name") ? text_member(input, "name") : text_member(input, "workspace_name"));
  // The name belongs to the user record, so both spellings are taken out before the remaining
  // input is matched against the settings columns.
  input.erase("name");
  input.erase("workspace_name");

  db::DbSession& session = app::request_db(request, *app.database);
  db::SettingService settings(session);
  db::Setting stored = settings.get_settings(user_id);
  // The language being chosen in this very request is used for an error below; the stored one
  // serves when none was sent.
  std::string language = input.contains("language") ? text_member(input, "language") : language_or_id(stored.language);
  if (language.empty()) language = i18n::DEFAULT_LANGUAGE;
  // Leaving the name out is fine and keeps the old one, but a name sent as blanks strips to
  // nothing and is refused, still before the first write.
  if (name_given && name.empty()) return refuse(app, request, 400, i18n::translate("church_name_required", language));

  db::Fields fields;
  // Walking the editable columns instead of the input means that unknown members are dropped and
  // can't reach the database.
  for (std::string_view column : db::SettingService::EDITABLE_COLUMNS)
    if (auto it = input.find(std::string(column)); it != input.end()) fields.emplace_back(std::string(column), column_value(*it));
  stored = settings.update_settings(user_id, fields);
  // Read again from the saved record, so the success message appears in the language the user has
  // just switched to.
  language = language_or_id(stored.language);

  db::UserRepository users(session);
  std::optional<db::User> user = users.get_by_id(user_id);
  if (!user) throw http::HttpError(401);
  // An empty name at this point means that none was sent, so the user record is left as it was.
  if (!name.empty()) user = users.update(user_id, {{"name", name}});

  if (http::UploadedFile* file = request.file("logo"); file && !file->filename.empty()) {
    const auto extension = logo_extension(app, *file);
    if (!extension) return refuse(app, request, 400, i18n::translate("error_occurred", language));
    // The file is in place before its name is recorded, so a failed save leaves no record pointing
    // at a missing logo.
    const std::string stored_name = store_logo(*file, user_id, *extension);
    user = users.update(user_id, {{"logo", stored_name}});
    // The logo name is kept in both the user record and the settings; the reply is built from the
    // settings copy, so both have to be updated.
    stored = settings.update_settings(user_id, {{"logo", stored_name}});
  }
  return succeed(app, request, Json{{"message", i18n::translate("settings_saved", language)},
                                    {"settings", settings_reply(stored, *user)}});
}

// The path part of a Referer of this same host, so that the switch never sends anyone elsewhere.
std::optional<std::string> local_referer(const http::Request& request) {
  const std::string referer = request.header("Referer").value_or("");
  const std::string host = request.header("Host").value_or("");
  if (referer.empty()) return std::nullopt;
  // A Referer that is already a path is taken as it stands. Two leading slashes would name another
  // host to a browser, so that form isn't accepted here.
  if (referer.starts_with("/") && !referer.starts_with("//")) return referer;
  const auto scheme_end = referer.find("://");
  if (scheme_end == std::string::npos || host.empty()) return std::nullopt;
  const auto host_start = scheme_end + 3;
  const auto path_start = referer.find('/', host_start);
  const std::string referer_host = referer.substr(host_start, path_start == std::string::npos ? std::string::npos : path_start - host_start);
  if (util::ascii_lower(referer_host) != util::ascii_lower(host)) return std::nullopt;
  return path_start == std::string::npos ? std::string("/") : referer.substr(path_start);
}

http::Response switch_language(const app::App& app, http::Request& request) {
  const std::int64_t user_id = signed_in_id(request);
  std::string language = request.form.get_or("language", "id");
  // Anything but the two known codes becomes "id" instead of an error.
  if (language != "id" && language != "en") language = "id";
  db::DbSession& session = app::request_db(request, *app.database);
  db::SettingService(session).update_settings(user_id, {{"language", language}});
  return http::Response::redirect(local_referer(request).value_or(app.url_for("dashboard.index")));
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  // A missing or empty folder path sets the error code and counts as 0. An error during the walk
  // ends it with the sum so far, so the result serves as a progress figure, not an exact size.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      // A file that disappears or can't be read between the two calls is left out, without ending
      // the walk.
      if (!size_ec) total += size;
    }
  }
  return total;
}

void begin_move(const fs::path& old_root, const fs::path& target) {
  // Both folders are measured before the lock is taken, since walking a large Library under it
  // would hold up status requests. It must also happen before the move, which changes both sums.
  const std::uintmax_t total = folder_bytes(old_root);
  const std::uintmax_t before = folder_bytes(target);
  std::lock_guard lock(library_move.fields_mutex);
  library_move.active = true;
  library_move.target = target;
  library_move.total_bytes = total;
  library_move.target_bytes_before = before;
  library_move.started = std::chrono::steady_clock::now();
}

void end_move() {
  std::lock_guard lock(library_move.fields_mutex);
  library_move.active = false;
}

std::string shown_library_path(const fs::path& root) {
  // "/data/Vesperon/Library" is shown as "/data/Vesperon", whereas "/data/media" is shown
  // unchanged.
  return util::ascii_lower(root.filename().string()) == "library" ? root.parent_path().string() : root.string();
}

http::Response change_library(const app::App& app, http::Request& request) {
  signed_in_id(request);
  const Json input = input_of(request);
  const std::string wanted = util::strip(text_member(input, "library_path"));
  if (wanted.empty()) return refuse(app, request, 400, "Pilih lokasi library terlebih dahulu.");
  // Trying instead of waiting gives a second request its 409 at once. The lock is released when
  // the handler returns, whichever way that is.
  std::unique_lock running(library_move.running, std::try_to_lock);
  if (!running.owns_lock()) return refuse(app, request, 409, MOVE_BUSY);
  fs::path new_root;
  try {
    const auto target = library::library_root_from_selection(wanted);
    // The target is worked out beforehand only to measure it for the progress figures;
    // change_library_root is given the user's text and resolves it itself. With no target the path
    // is empty and counts as 0 bytes.
    begin_move(library::library_root(), target.value_or(fs::path()));
    new_root = library::change_library_root(wanted);
    end_move();
    // Comes after the root has changed, because the store's folders have to follow the new
    // location.
    store::refresh_storage_dirs();
  } catch (const library::LibraryPathError& failure) {
    // Each way out of the try block must clear the active flag, or the status route would report a
    // running move for good. Clearing it twice, as when the refresh above throws, does no harm.
    end_move();
    return refuse(app, request, 400, failure.what());
  } catch (const std::exception& failure) {  // util::IoError and the file system's own errors
    end_move();
    spdlog::warn("Library move to {} failed: {}", wanted, failure.what());
    return refuse(app, request, 400, MOVE_FAILED);
  }
  return succeed(app, request, Json{{"message", "Folder Data Vesperon berhasil diperbarui."},
                                    {"library_path", shown_library_path(new_root)},
                                    {"active_library_path", new_root.string()}});
}

http::Response library_status(http::Request& request) {
  signed_in_id(request);
  fs::path target;
  std::uintmax_t total = 0, before = 0;
  double elapsed = 0;
  {
    // The fields are copied under the lock and the lock is dropped before the target is walked, so
    // that slow walk can't block the end of the move.
    std::lock_guard lock(library_move.fields_mutex);
    if (!library_move.active)
      return http::Response::json(Json{{"running", false}, {"active_library_path", library::library_root().string()}});
    target = library_move.target;
    total = library_move.total_bytes;
    before = library_move.target_bytes_before;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - library_move.started).count();
  }
  const std::uintmax_t now = folder_bytes(target);
  // With 200 bytes there before, 700 now and a total of 400, the growth of 500 is capped to 400. A
  // folder that shrank gives 0, since the unsigned subtraction would otherwise wrap to a huge
  // number.
  const std::uintmax_t moved = std::min(total, now > before ? now - before : 0);
  return http::Response::json(Json{{"running", true},
                                   {"target", target.string()},
                                   {"total_bytes", total},
                                   {"moved_bytes", moved},
                                   {"elapsed_seconds", elapsed}});
}

http::Response index_page(const app::App& app, http::Request& request) {
  const std::int64_t user_id = signed_in_id(request);
  db::DbSession& session = app::request_db(request, *app.database);
  const db::Setting setting = db::SettingService(session).get_settings(user_id);
  const std::optional<db::User> owner = db::UserRepository(session).get_by_id(user_id);
  // Both records are held by value by now, and nothing below reads through the session.
  session.release_idle();
  if (!owner) throw http::HttpError(401);
  Json values = Json::object();
  values["title"] = i18n::translate("settings", language_or_id(setting.language));
  values["settings"] = db::public_view(setting);
  values["owner"] = db::public_view(*owner);
  values["library_path"] = library::display_data_root().string();
  values["active_library_path"] = library::library_root().string();
  values["cloud_connected"] = false;
  // Flat copies for the form shown without scripts (the template sees no nested records).
  values["workspace_name"] = owner->name;
  // Unset values become empty strings here, as the flat copies go straight into form fields.
  values["primary_color"] = setting.primary_color.value_or("");
  values["timezone"] = setting.timezone.value_or("");
  return app.render(request, "setting/index.html", std::move(values));
}

}  // namespace

void register_setting_forms(app::App& app, http::RouteGroup& group) {
  const app::App& a = app;
  auto page = [&app, &a](auto&& fn) { return app.login_required([&a, fn](http::Request& r) { return fn(a, r); }); };
  group.get("/", "index", page(index_page));
  // Wrapped in with_files because of the logo; the other forms carry no upload.
  group.post("/update", "update", http::with_files(page(update)));
  group.post("/library", "library", page(change_library));
  group.get("/library/status", "library_status", app.login_required([](http::Request& r) { return library_status(r); }));
  // This route refuses each call with 400 and the text that asks for the path to be typed in.
  group.post("/library/pick-folder", "pick_folder", page([](const app::App& owner, http::Request& r) {
               return refuse(owner, r, 400, PICK_FOLDER_ERROR);
             }));
  group.post("/language", "language", page(switch_language));
}

}  // namespace vesperon::controllers
