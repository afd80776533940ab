// The "/media" routes: the media page, colours, logos, overlay placements, uploads and deletes. Every
// route needs a signed-in user; AJAX requests get {ok, message…}, plain form posts a notice and the
// redirect to the media page.
#include <spdlog/spdlog.h>

#include "controllers/controllers.hpp"
#include "library/library.hpp"
#include "media/feeds.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/registry.hpp"
#include "media/sources_payload.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;
namespace fs = std::filesystem;

namespace {

// Turns media requests into calls on the media:: functions and their results into replies.
// Handlers take input from the path, the form or a JSON body, pass it on with the media root, and
// hand the outcome to a shared helper that picks the kind of reply. No handler keeps state between
// requests: the page rereads settings and folders on each load, after the cleanup and repair
// steps, so that its lists reflect them. register_media ties handlers to paths behind the login
// check and then lets further route sets join the same group.
fs::path media_root() { return library::media_dir(); }

// A missing path argument becomes an empty string, so the media functions receive "" and have to
// reject it themselves.
std::string arg(const http::Request& request, std::string_view name) { return request.view_arg(name).value_or(""); }

// The endpoint name is the group's "index" route from register_media; renaming that route breaks
// this redirect.
http::Response back_to_page(const app::App& app) { return http::Response::redirect(app.url_for("media.index")); }

// A failure: JSON for AJAX, otherwise a notice of `category` and the redirect.
http::Response refuse(const app::App& app, http::Request& request, int status, const std::string& message,
                      const char* category = "warning") {
  // The status reaches AJAX callers alone. A plain form post gets the redirect whatever the
  // status, with the message carried by the notice.
  if (request.is_ajax()) return http::Response::json(Json{{"ok", false}, {"message", message}}, status);
  app::flash(request, message, category);
  return back_to_page(app);
}

// The success body is built by the caller before the outcome is known and is dropped here on
// failure, so callers need not test ok() first. A successful plain form post is redirected without
// a notice.
http::Response answer(const app::App& app, http::Request& request, const media::Outcome& outcome, Json success) {
  if (!outcome.ok()) return refuse(app, request, outcome.status, outcome.message);
  if (!request.is_ajax()) return back_to_page(app);
  return http::Response::json(success);
}

// The body parsed as JSON when that gives a non-empty object, otherwise the form fields.
Json input_of(http::Request& request) {
  // An empty object counts as no body, so a request with "{}" and form fields still delivers the
  // fields. The two sources are never merged.
  if (auto body = request.json(); body && body->is_object() && !body->empty()) return *body;
  Json fields = Json::object();
  // Form values arrive as strings, unlike JSON members, which keep their types. When a name is
  // repeated, the last value replaces the earlier ones.
  for (const auto& [name, value] : request.form.entries()) fields[name] = value;
  return fields;
}

// Reads a string member without throwing: a non-object record, a missing key and a value of
// another type all give "". An id stored as the number 5 therefore reads as empty, not as "5".
std::string text_of(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

http::Response add_color(const app::App& app, http::Request& request) {
  const fs::path root = media_root();
  const auto outcome = media::add_color(root, request.form.get_or("name", ""), request.form.get("color"));
  Json item = outcome.data;
  // The id is encoded because it becomes a path segment. The address is written out by hand and
  // has to stay in step with the "/color/<color_id>/delete" route below.
  item["delete_url"] = "/media/color/" + media::encode_url_path(text_of(item, "id")) + "/delete";
  // Gives the new colour the same flag that mark_logo puts on the colours of the page.
  item["is_logo"] = false;
  return answer(app, request, outcome, Json{{"ok", true}, {"item", item}});
}

http::Response delete_color(const app::App& app, http::Request& request) {
  const auto outcome = media::delete_color(media_root(), arg(request, "color_id"));
  return answer(app, request, outcome, Json{{"ok", true}, {"message", outcome.message}});
}

http::Response select_logo(const app::App& app, http::Request& request) {
  const auto outcome = media::select_logo(media_root(), arg(request, "logo_id"));
  return answer(app, request, outcome, Json{{"ok", true}, {"selected_logo_id", outcome.data.value("selected_logo_id", Json())}});
}

http::Response delete_logo(const app::App& app, http::Request& request) {
  const auto outcome = media::delete_logo(media_root(), arg(request, "logo_id"));
  return answer(app, request, outcome, Json{{"ok", true}, {"message", outcome.message}});
}

// The counterpart of answer for routes that reply with JSON whether or not the request is AJAX; it
// neither redirects nor leaves a notice.
http::Response json_outcome(const media::Outcome& outcome, Json success) {
  if (!outcome.ok()) return http::Response::json(Json{{"ok", false}, {"message", outcome.message}}, outcome.status);
  return http::Response::json(success);
}

http::Response logo_from_media(http::Request& request) {
  const auto outcome = media::logo_from_media(media_root(), input_of(request));
  Json reply = Json{{"ok", true}};
  // The outcome's members are laid over the reply, so one named "ok" would replace the value set
  // above.
  for (const auto& [key, value] : outcome.data.items()) reply[key] = value;
  return json_outcome(outcome, std::move(reply));
}

http::Response clear_logo() {
  const auto outcome = media::clear_logo(media_root());
  return json_outcome(outcome, Json{{"ok", true}, {"message", outcome.message}});
}

http::Response overlay_settings(http::Request& request) {
  // Unlike input_of, this takes JSON alone: form fields are ignored, and a body that gives no JSON
  // becomes an empty object. The filename argument is not part of the route pattern; with_action
  // adds it before this runs.
  const Json body = request.json().value_or(Json::object());
  const auto outcome = media::save_overlay_settings(media_root(), arg(request, "filename"), body);
  return json_outcome(outcome, Json{{"ok", true}, {"config", outcome.data.value("config", Json::object())}});
}

media::Upload upload_of(http::UploadedFile& file) {
  // The upload carries a callback instead of the bytes, so the media code chooses the target path
  // and the moment of saving. The callback refers to the request's file, so the Upload must not
  // outlive the request.
  return media::Upload{file.filename, [&file](const fs::path& target) { file.save(target); }};
}

// A file without a payload gives JSON null, so the "item" member is present in the reply either
// way.
Json item_or_null(const fs::path& root, std::string_view type, std::string_view name) {
  auto item = media::uploaded_media_payload(root, type, name);
  return item ? *item : Json(nullptr);
}

http::Response upload(const app::App& app, http::Request& request) {
  const fs::path root = media_root();
  media::cleanup_pending_deletes(root);
  std::string type = request.form.get_or("media_type", "");
  if (type.empty()) type = "images";
  http::UploadedFile* file = request.file("media_file");
  // A form sent with no file chosen can still contain the field with an empty file name, so both
  // cases are tested.
  if (!file || file->filename.empty()) return refuse(app, request, 400, "Pilih file media terlebih dahulu.");
  const media::Upload given = upload_of(*file);
  Json item = nullptr, logo = nullptr;
  // The save functions return either a result or a message as a string_view. Gathering the message
  // here lets the three branches share one failure reply.
  std::optional<std::string_view> failure;
  if (type == "videos") {
    auto saved = media::save_video_upload(root, given);
    if (auto* f = std::get_if<std::string_view>(&saved)) failure = *f;
    else item = item_or_null(root, "videos", std::get<0>(saved).first);
  } else if (type == "logos") {
    auto saved = media::save_logo_upload(root, given);
    if (auto* f = std::get_if<std::string_view>(&saved)) failure = *f;
    else logo = std::get<Json>(saved);
  } else {
    // An unknown type is treated as images. This also keeps the dereference of extensions_of
    // valid, since just "images" and "overlays" can reach it: a media_type of "fonts" is saved as
    // an image and checked against the image extensions.
    if (type != "overlays") type = "images";
    auto saved = media::save_upload(root, given, type, *media::extensions_of(type));
    if (auto* f = std::get_if<std::string_view>(&saved)) failure = *f;
    else item = item_or_null(root, type, std::get<std::string>(saved));
  }
  // The branches leave either a failure or a result, so this has to come before the success
  // replies. The message is copied into a string for refuse.
  if (failure) return refuse(app, request, 422, std::string(*failure), "danger");
  if (!request.is_ajax()) return back_to_page(app);
  return http::Response::json(Json{{"ok", true}, {"item", item}, {"logo", logo}});
}

http::Response overlay_upload(const app::App& app, http::Request& request) {
  const fs::path root = media_root();
  media::cleanup_pending_deletes(root);
  http::UploadedFile* file = request.file("media_file");
  if (!file || file->filename.empty()) return refuse(app, request, 400, "Pilih file overlay terlebih dahulu.");
  // The type and the extension list are fixed here, so a media_type field in the form has no
  // effect on this route, unlike on "/upload".
  auto saved = media::save_upload(root, upload_of(*file), "overlays", media::OVERLAY_EXTENSIONS());
  if (auto* f = std::get_if<std::string_view>(&saved)) return refuse(app, request, 422, std::string(*f), "danger");
  if (!request.is_ajax()) return back_to_page(app);
  return http::Response::json(Json{{"ok", true}, {"item", item_or_null(root, "overlays", std::get<std::string>(saved))}});
}

http::Response delete_file(const app::App& app, http::Request& request) {
  const auto result = media::delete_media_file(media_root(), arg(request, "media_type"), arg(request, "filename"));
  // Invalid is the one result that ends the request here; the other three go on to the shared
  // reply below. A pending file stays in place for now, and cleanup_pending_deletes runs at the
  // next upload or page load.
  switch (result) {
    case media::DeleteResult::Invalid: return refuse(app, request, 400, "Media tidak valid.");
    case media::DeleteResult::NotFound: app::flash(request, "Media tidak ditemukan.", "warning"); break;
    case media::DeleteResult::Pending:
      app::flash(request, "Media sedang dipakai. Akan dihapus setelah tidak digunakan lagi.", "warning");
      break;
    case media::DeleteResult::Deleted: break;
  }
  if (!request.is_ajax()) return back_to_page(app);
  return http::Response::json(Json{{"ok", true}, {"message", "Media berhasil dihapus."}});
}

// Marks `is_logo` on the items of the selected logo's kind.
void mark_logo(Json& items, const Json& logo, std::string_view kind, const char* key, bool by_color) {
  // A logo of another kind leaves the items untouched, without an is_logo member. For the matching
  // kind the flag is written on each object, true or false.
  if (text_of(logo, "media_type") != kind) return;
  for (auto& item : items) {
    if (!item.is_object()) continue;
    // Colours are compared with the logo's source, ignoring case, so "#FFAA00" matches "#ffaa00".
    // Files are compared with the logo's filename exactly.
    item["is_logo"] = by_color ? util::ascii_lower(text_of(item, key)) == util::ascii_lower(text_of(logo, "source"))
                               : text_of(item, key) == text_of(logo, "filename");
  }
}

http::Response index_page(const app::App& app, http::Request& request) {
  const fs::path root = media_root();
  // Cleanup and repair run before the settings and folders are read; the other way round, the page
  // could show entries that these calls have just changed.
  media::cleanup_pending_deletes(root);
  media::repair_missing_cameras(root);
  const Json registry = media::read_settings(root);
  Json images = media::media_files(root, "images");
  Json videos = media::media_files(root, "videos");
  Json overlays = media::media_files(root, "overlays");
  for (auto& overlay : overlays) {
    // Starts from the default placement, which a saved record with the same file name replaces.
    // The loop has no break, so with duplicate records the last one wins. Records without a name
    // are skipped, since they would otherwise match an overlay whose own name is missing.
    Json config = media::default_overlay_placement(text_of(overlay, "name"));
    for (const auto& record : registry["overlay_settings"])
      if (!text_of(record, "filename").empty() && text_of(record, "filename") == text_of(overlay, "name")) config = record;
    overlay["config"] = std::move(config);
  }
  Json colors = Json::array();
  for (const auto& record : registry["colors"])
    if (record.is_object()) colors.push_back(record);
  Json logos = Json::array();
  Json selected = Json(nullptr);
  for (const auto& record : registry["logos"]) {
    // Works on a copy because the registry is const and file_path is meant for the page alone. A
    // record that is not an object becomes an empty object, so the list keeps its length.
    Json copy = record.is_object() ? record : Json::object();
    const std::string type = text_of(copy, "media_type"), name = text_of(copy, "filename");
    // The type is used as a folder name under the root, so it is limited to the two known folders.
    // Other logos, such as colours, get no file_path.
    if ((type == "images" || type == "videos") && !name.empty())
      copy["file_path"] = util::resolved(fs::absolute(root / type / util::safe_file_name(name))).string();
    // The first record with the selected id wins. It is the stored record, without the added
    // file_path, which is enough for mark_logo.
    if (selected.is_null() && record.is_object() && record.contains("id") && record["id"] == registry["selected_logo_id"])
      selected = record;
    logos.push_back(std::move(copy));
  }
  // The marks must be set before the lists are moved into the page values below. With no selected
  // logo the items carry no is_logo member.
  if (selected.is_object()) {
    mark_logo(images, selected, "images", "name", false);
    mark_logo(videos, selected, "videos", "name", false);
    mark_logo(colors, selected, "color", "color", true);
  }
  Json values = Json::object();
  values["images"] = std::move(images);
  values["videos"] = std::move(videos);
  values["overlays"] = std::move(overlays);
  values["colors"] = std::move(colors);
  values["feeds"] = registry["feeds"];
  values["ip_cameras"] = registry["ip_cameras"];
  values["logos"] = std::move(logos);
  values["selected_logo_id"] = registry["selected_logo_id"];
  values["ffmpeg_available"] = media::ffmpeg_executable().has_value();
  return app.render(request, "media/index.html", std::move(values));
}

// Splits "<filename…>/<action>" into the `filename` argument; 404 for another action.
template <typename Handler>
http::Response with_action(http::Request& request, std::string_view action, Handler&& handler) {
  const std::string target = arg(request, "target");
  const std::string suffix = "/" + std::string(action);
  // A target no longer than the suffix has no file name in it, so "/settings" alone is a 404 as
  // well. For "a/b.png/settings" the suffix has 9 characters and the filename becomes "a/b.png".
  if (target.size() <= suffix.size() || !target.ends_with(suffix)) throw http::HttpError(404);
  // The handler finds the name through arg just as if the route had captured it, so it must be
  // called after this line.
  request.view_args.emplace_back("filename", target.substr(0, target.size() - suffix.size()));
  return handler(request);
}

}  // namespace

void register_media(app::App& app, http::RouteGroup& group) {
  const app::App& a = app;
  // Adapts handlers that need the app for redirects, notices or rendering. The closures hold a
  // reference to the app, so it must outlive the registered routes.
  auto page = [&app, &a](auto&& fn) { return app.login_required([&a, fn](http::Request& r) { return fn(a, r); }); };
  // Adapts handlers that take the request alone and always answer JSON.
  auto json = [&app](auto&& fn) { return app.login_required([fn](http::Request& r) { return fn(r); }); };
  group.get("/", "index", page(index_page));
  group.post("/color", "add_color", page(add_color));
  group.post("/color/<color_id>/delete", "delete_color", page(delete_color));
  group.post("/logo/<logo_id>/select", "select_logo", page(select_logo));
  group.post("/logo/from-media", "logo_from_media", json(logo_from_media));
  group.post("/logo/clear", "clear_logo", json([](http::Request&) { return clear_logo(); }));
  group.post("/logo/<logo_id>/delete", "delete_logo", page(delete_logo));
  group.post("/overlay/upload", "upload_overlay", http::with_files(page(overlay_upload)));
  // A file name may arrive with slashes, and a path parameter must come last: these two routes take the
  // rest of the path and expect their action as its last segment.
  group.post("/overlay/<path:target>", "overlay_settings",
             json([](http::Request& r) { return with_action(r, "settings", overlay_settings); }));
  group.post("/upload", "upload", http::with_files(page(upload)));
  group.post("/file/<media_type>/<path:target>", "delete_file",
             page([](const app::App& owner, http::Request& r) {
               // with_action passes on the request alone, so the inner lambda brings the app along
               // for delete_file.
               return with_action(r, "delete", [&owner](http::Request& q) { return delete_file(owner, q); });
             }));
  // These add their routes to the same group, so their paths and endpoint names share one space
  // with those above and must not clash with them.
  register_capture(app, group);
  register_background_library(app, group);
  register_media_feeds(app, group);
  register_orbicast(app, group);
}

}  // namespace vesperon::controllers
