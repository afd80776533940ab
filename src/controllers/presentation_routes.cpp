/*
 * Serves the presentation decks of the Library: listing, importing with progress, deleting,
 * sending slide images and adding a deck to a playlist. Handlers work on the signed-in owner's id,
 * and the image route also accepts an output token in place of a login. Import and progress
 * requests meet in one shared progress table, keyed by owner and a key the page supplies. Deleting
 * and adding to a playlist both hold the store's write lock, because a deck that a playlist uses
 * is hidden instead of removed.
 */
#include "controllers/presentation_routes.hpp"

#include <spdlog/spdlog.h>

#include <memory>

#include "controllers/playlist_payload.hpp"
#include "controllers/studio_payloads.hpp"
#include "library/library.hpp"
#include "presentations/import_progress.hpp"
#include "presentations/presentation_import.hpp"
#include "security/output_token.hpp"
#include "store/playlist_store.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;
namespace pres = presentations;

namespace {

constexpr const char* NOT_FOUND = "Presentasi tidak ditemukan.";

http::Response error(std::string_view message, int status) {
  return http::Response::json(Json{{"error", std::string(message)}}, status);
}

// Converts the session's user id from text to the number the stores use. Nothing is returned when
// nobody is signed in or when the id is not a whole number.
std::optional<std::int64_t> signed_in_owner(const app::App& app, http::Request& request) {
  const auto id = app.current_user_id(request);
  if (!id) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*id, &used);
    // stoll stops at the first character it cannot read, so the used length is compared too:
    // "12abc" gives 12 with 2 of 5 characters used and is refused. Empty or out-of-range text
    // throws and is caught below.
    if (used == id->size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// login_required has let the request through, so a user is signed in.
std::int64_t owner_of(const app::App& app, http::Request& request) { return signed_in_owner(app, request).value_or(0); }

// Reads a member as text whatever its JSON type: a string comes back as is, a number such as 42 as
// "42", and an absent or null member as "". Ids can then be compared as strings without checking
// their stored type.
std::string member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : util::dump_compact(*it);
}

// True when an item of one of the owner's playlists shows this deck.
bool used_by_a_playlist(std::int64_t owner, std::string_view presentation_id) {
  for (const auto& playlist : store::PlaylistService::get_playlists(owner, 1, 10000).items) {
    for (const auto& detail : playlist.details) {
      if (detail.type != "presentation") continue;
      // The id in the item's snapshot takes precedence; the item's content is consulted only when
      // the snapshot is absent or has no id.
      std::string refers_to = detail.presentation_snapshot ? member_text(*detail.presentation_snapshot, "id") : "";
      if (refers_to.empty()) refers_to = detail.content.value_or("");
      if (refers_to == presentation_id) return true;
    }
  }
  return false;
}

http::Response list(const app::App& app, http::Request& request) {
  Json payloads = Json::array();
  for (const auto& record : pres::list_presentations(owner_of(app, request)))
    payloads.push_back(_presentation_payload(app, record));
  return http::Response::json(Json{{"presentations", std::move(payloads)}});
}

http::Response import(const app::App& app, http::Request& request, pres::ImportProgressTable& progress) {
  http::UploadedFile* file = request.file("presentation_file");
  if (!file || file->filename.empty()) return error("Pilih file PPT, PPTX, atau PDF terlebih dahulu.", 400);
  std::optional<std::string> title;
  // A title of spaces is treated as not given, and the import then receives an empty optional
  // instead of a blank title.
  if (auto given = request.form.get("title"); given && !util::strip(*given).empty()) title = util::strip(*given);
  const std::int64_t owner = owner_of(app, request);

  // Ties this import to the owner and the key sent with the form. The page polls import_progress
  // with the same key, and the owner part keeps equal keys of different users apart.
  const auto tracker = progress.track(owner, request.form.get_or("import_key", ""));
  pres::ImportOptions options;
  // The callback holds the tracker by reference, so the tracker has to stay declared outside the
  // try block and live until import_presentation returns.
  options.progress = [&tracker](const pres::ImportProgress& state) { tracker.update(state); };
  // Saving is passed as a function, so the importer chooses the target path and the moment of
  // writing. The file belongs to the request, which outlives this call.
  const pres::UploadedPresentation upload{file->filename, [file](const std::filesystem::path& target) { file->save(target); }};
  try {
    const auto record = pres::import_presentation(owner, upload, title, options);
    return http::Response::json(
        Json{{"message", "Presentasi berhasil diimpor"}, {"presentation", _presentation_payload(app, record)}});
  } catch (const pres::PresentationError& e) {
    // Handled ahead of the general case, since handlers are tried in order. The message of a
    // PresentationError is shown to the user with 422, while other failures are logged with their
    // detail and answered with a fixed text and 500.
    return error(e.what(), 422);
  } catch (const std::exception& e) {
    spdlog::error("Presentation import of {} failed: {}", upload.filename, e.what());
    return error("Presentasi belum dapat diimpor.", 500);
  }
}

http::Response import_progress(const app::App& app, http::Request& request, const pres::ImportProgressTable& progress) {
  const auto state = progress.get(owner_of(app, request), request.query.get_or("key", ""));
  // No entry for this owner and key is a normal answer, not an error, so a page may poll before
  // its import has begun or after it has ended.
  if (!state) return http::Response::json(Json{{"active", false}});
  return http::Response::json(
      Json{{"active", true}, {"phase", state->phase}, {"done", state->done}, {"total", state->total}});
}

// A deck whose files another program holds open (or that cannot be rewritten) stays as it was.
http::Response in_use(const std::string& id, const std::exception& failure) {
  spdlog::error("Gagal menghapus presentasi {}: {}", id, failure.what());
  return error("File presentasi sedang digunakan atau belum dapat dihapus.", 409);
}

// Deletes a deck, or hides it when a playlist item still refers to it. File errors from either
// path are turned into a 409 by in_use.
http::Response remove(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_of(app, request);
  const std::string id = request.view_arg("presentation_id").value_or("");
  // Held from the playlist check to the removal, so a deck cannot be added to a schedule in between.
  auto guard = store::lock_store_writes();
  try {
    if (used_by_a_playlist(owner, id)) {
      // Hiding takes the deck out of the Library while the schedules that show it keep working;
      // the flag in the answer tells the page which of the two happened.
      if (!pres::hide_presentation(owner, id)) return error(NOT_FOUND, 404);
      return http::Response::json(Json{{"message", "Presentasi dihapus dari Library dan tetap tersedia pada Jadwal."},
                                       {"preserved_for_schedule", true}});
    }
    if (!pres::delete_presentation(owner, id)) return error(NOT_FOUND, 404);
    return http::Response::json(Json{{"message", "Presentasi berhasil dihapus."}});
  } catch (const util::IoError& e) {
    return in_use(id, e);
  } catch (const std::filesystem::filesystem_error& e) {
    return in_use(id, e);
  }
}

// Does its own access check because it is registered without login_required. The owner comes from
// the session or from a token, and the file is looked up among that owner's decks.
http::Response asset(const app::App& app, http::Request& request) {
  std::optional<std::int64_t> owner = signed_in_owner(app, request);
  // The token is tried only when there is no session owner, and only if the app has a token
  // verifier at all. A missing token is not sent to verify and leads to the 401 below.
  if (!owner && app.output_tokens) {
    const std::string token = request.query.get_or("token", "");
    if (!token.empty()) owner = app.output_tokens->verify(token);
  }
  if (!owner) return http::Response::json(Json{{"error", "Unauthorized"}}, 401);
  const auto path = pres::presentation_file(*owner, request.view_arg("presentation_id").value_or(""),
                                            request.view_arg("kind").value_or(""),
                                            request.view_arg("filename").value_or(""));
  if (!path) return http::Response(404, "", "text/plain; charset=utf-8");
  auto response = http::Response::file(*path);
  // A path was found, but opening the file can still fail, for example if it was removed in the
  // meantime; that is answered like an unknown file.
  if (!response) return http::Response(404, "", "text/plain; charset=utf-8");
  response->set_header("Cache-Control", "public, max-age=86400");
  return std::move(*response);
}

http::Response add_to_playlist(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_of(app, request);
  const auto playlist_id = static_cast<std::int64_t>(request.int_arg("playlist_id"));
  // A request without a readable JSON body is treated as an empty object, which makes the id ""
  // and leaves the lookup below to decide.
  const Json body = request.json().value_or(Json::object());
  const std::string id = member_text(body, "presentation_id");
  // One lock over the lookup and the addition: a delete in between would otherwise remove the deck
  // instead of hiding it.
  auto guard = store::lock_store_writes();
  const auto record = pres::get_presentation(owner, id);
  if (!record) return error(NOT_FOUND, 404);
  // The store gets the plain deck payload, without the image addresses that _presentation_payload
  // adds for the page.
  const auto added = store::PlaylistService::add_presentation_to_playlist(owner, playlist_id, pres::presentation_payload(*record));
  if (!added) return error("Presentasi belum dapat dimasukkan ke jadwal.", 400);
  // Read again after the addition so the answer contains the new item; the lock is still held.
  const auto playlist = store::PlaylistService::get_playlist(owner, playlist_id);
  if (!playlist) return error("Presentasi belum dapat dimasukkan ke jadwal.", 400);
  return http::Response::json(Json{{"message", "Presentasi dimasukkan ke jadwal."}, {"playlist", _playlist_payload(*playlist)}});
}

// Import folders a crash left behind; younger ones may be another running import's.
void remove_stale_imports_at_start() {
  // Runs while routes are being registered, so a failure is logged and swallowed: leftover folders
  // must not stop the program from starting.
  try {
    const std::filesystem::path folder = library::presentations_dir();
    std::error_code ec;
    // The error_code form returns false for a missing or unreadable folder instead of throwing,
    // and there is then nothing to clear.
    if (!std::filesystem::is_directory(folder, ec)) return;
    if (const int removed = pres::remove_stale_imports(folder)) spdlog::info("Removed {} unfinished presentation imports", removed);
  } catch (const std::exception& e) {
    spdlog::warn("Could not look for unfinished presentation imports: {}", e.what());
  }
}

}  // namespace

// Extends the stored deck description with addresses the page can load. The parts of each address,
// deck id, kind and file name, are those the asset route reads back.
Json _presentation_payload(const app::App& app, const pres::PresentationRecord& record) {
  Json payload = pres::presentation_payload(record);
  const std::string id = member_text(payload, "id");
  const AssetUrl asset_url = asset_url_builder(app);
  // Indexing creates a null "slides" when the member is absent, and looping over null does
  // nothing, so such a deck passes through without addresses.
  for (Json& slide : payload["slides"]) {
    if (!slide.is_object()) continue;
    slide["image_url"] = asset_url(id, "slides", member_text(slide, "image"));
    slide["thumbnail_url"] = asset_url(id, "thumbnails", member_text(slide, "thumbnail"));
  }
  return payload;
}

void register_presentation_routes(app::App& app, http::RouteGroup& group) {
  remove_stale_imports_at_start();
  const app::App* a = &app;
  // Shared by the import and progress routes. Each callback keeps its own shared pointer, so the
  // table lives as long as either route does.
  auto progress = std::make_shared<pres::ImportProgressTable>();
  group.get("/presentations", "presentations", app.login_required([a](http::Request& r) { return list(*a, r); }));
  // The handler reads an uploaded file from the request, hence the with_files wrapper around the
  // login check.
  group.post("/presentations/import", "presentation_import",
             http::with_files(app.login_required([a, progress](http::Request& r) { return import(*a, r, *progress); })));
  group.get("/presentations/import/progress", "presentation_import_progress",
            app.login_required([a, progress](http::Request& r) { return import_progress(*a, r, *progress); }));
  group.post("/presentations/<presentation_id>/delete", "presentation_delete",
             app.login_required([a](http::Request& r) { return remove(*a, r); }));
  // Registered without login_required so that a viewer holding only an output token can load
  // slides; asset itself refuses requests that have neither a session nor a valid token.
  group.get("/presentations/<presentation_id>/asset/<kind>/<path:filename>", "presentation_asset",
            [a](http::Request& r) { return asset(*a, r); });
  group.post("/<int:playlist_id>/add-presentation", "add_presentation",
             app.login_required([a](http::Request& r) { return add_to_playlist(*a, r); }));
}

}  // namespace vesperon::controllers
