// The song operations of the Library page: create, edit, favourite, delete and the reset of every song
// to the default song style. Answers carry the Library song payload.
#include "controllers/library_payloads.hpp"
#include "controllers/playlist_payload.hpp"
#include "controllers/library_routes.hpp"
#include "store/playlist_store.hpp"
#include "store/song_service.hpp"

namespace vesperon::controllers {
using store::SongService;
using util::Json;

namespace {

// The style members a song that follows the default Song theme does not carry.
constexpr const char* INHERITED_STYLE_KEYS[] = {
    "font_family",     "font_size",      "text_color",     "text_align",     "vertical_align",
    "font_weight",     "font_style",     "text_decoration", "text_transform", "outline_width",
    "outline_color",   "outline_opacity", "shadow_strength", "shadow_blur",    "shadow_color",
    "shadow_opacity",  "shadow_distance", "shadow_angle",    "line_height",    "safe_margin"};

// The name must match the <int:song_id> placeholder in the route patterns registered below.
std::int64_t path_song_id(const http::Request& request) { return static_cast<std::int64_t>(request.int_arg("song_id")); }

// The page gets the song as the store returned it after the change, not the form it sent, so it
// can show the values actually kept.
http::Response song_answer(const char* message, const store::Song& song) {
  return http::Response::json(Json{{"message", message}, {"song", _song_payload(song)}});
}

http::Response create_song(const app::App& app, http::Request& request) {
  const Json form = song_form_payload(json_body(request));
  // song_form_payload has already trimmed the title, so one made of spaces is refused here as
  // well.
  if (form["title"].get<std::string>().empty()) return json_error("Judul lagu wajib diisi", 400);
  const auto song = SongService::create_song(owner_id(app, request), form);
  if (!song) return json_error("Gagal menambahkan lagu", 400);
  return song_answer("Lagu berhasil ditambahkan", *song);
}

// Every field is written, text_style included: the page sends the whole song.
http::Response edit_song(const app::App& app, http::Request& request) {
  // Absent members are filled in rather than left out: a body holding just a title would hand the
  // store empty lyrics, the default collection and a {} style.
  const Json form = song_form_payload(json_body(request));
  if (form["title"].get<std::string>().empty()) return json_error("Judul lagu wajib diisi", 400);
  const auto song = SongService::update_song(owner_id(app, request), path_song_id(request), form);
  if (!song) return json_error("Lagu tidak ditemukan", 404);
  return song_answer("Lagu berhasil diedit", *song);
}

http::Response read_song(const app::App& app, http::Request& request) {
  const auto song = SongService::get_song(owner_id(app, request), path_song_id(request));
  if (!song) return json_error("Lagu tidak ditemukan", 404);
  return http::Response::json(Json{{"song", _song_payload(*song)}});
}

// Moves the song's own style values into `custom_backup` and marks the song as following the
// default. With {"font_size": 40} the result is {"inherit_default": true, "custom_backup":
// {"font_size": 40}}. Style members outside the inherited list stay where they are. Running it
// again changes nothing, since no inherited key is left to move and the existing backup is carried
// over.
Json default_following(const Json& stored) {
  Json style = stored.is_object() ? stored : Json::object();
  const auto backup_it = style.find("custom_backup");
  Json backup = backup_it != style.end() && backup_it->is_object() ? *backup_it : Json::object();
  for (const char* key : INHERITED_STYLE_KEYS) {
    const auto it = style.find(key);
    if (it == style.end()) continue;
    // A value in use replaces an older backup of the same key. It must be copied before the erase,
    // which invalidates the iterator.
    backup[key] = *it;
    style.erase(key);
  }
  style["inherit_default"] = true;
  style["custom_backup"] = std::move(backup);
  return style;
}

http::Response reset_default(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  // Taken before the songs are listed and held until the answer is built, so the styles being
  // rewritten are the ones just read, not ones another holder of this lock has since changed.
  auto guard = store::lock_store_writes();
  int updated = 0;
  // Hands over text_style alone, unlike an edit, which sends all the fields. Songs for which
  // update_song returns nothing are not counted, so the number reported can be lower than the
  // number listed.
  for (const store::Song& song : store::SongService::list_songs(owner))
    if (SongService::update_song(owner, song.id, Json{{"text_style", default_following(song.text_style)}})) ++updated;
  return http::Response::json(
      Json{{"message", std::to_string(updated) + " lagu sekarang mengikuti Default Song"}, {"updated_count", updated}});
}

http::Response favorite(const app::App& app, http::Request& request) {
  const auto song = SongService::toggle_favorite(owner_id(app, request), path_song_id(request));
  if (!song) return json_error("Lagu tidak ditemukan", 404);
  // The flag is read from the returned song, after the toggle, so the message names the new state.
  return song_answer(song->is_favorite ? "Ditambahkan ke favorit" : "Dihapus dari favorit", *song);
}

// Shared by the single and the multiple delete, so both give the same answers: 400 for an empty
// list, 404 when nothing was deleted.
http::Response delete_ids(const app::App& app, http::Request& request, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return json_error("Pilih lagu yang ingin dihapus", 400);
  const std::int64_t owner = owner_id(app, request);
  // Must come before the playlist listing and last through the deletion; otherwise a song could be
  // changed between the refresh of its copies and its removal.
  auto guard = store::lock_store_writes();
  // Listing the playlists refreshes the copies of these songs they hold, so a schedule can restore them.
  store::PlaylistService::get_playlists(owner, 1, 10000);
  // The count comes from the store, not from the length of `ids`. A request in which just some ids
  // match still succeeds and reports the smaller number.
  const int deleted = SongService::delete_songs(owner, ids);
  if (deleted == 0) return json_error("Lagu tidak ditemukan", 404);
  return http::Response::json(
      Json{{"message", std::to_string(deleted) + " lagu berhasil dihapus"}, {"deleted_count", deleted}});
}

http::Response delete_one(const app::App& app, http::Request& request) {
  return delete_ids(app, request, {path_song_id(request)});
}

http::Response delete_several(const app::App& app, http::Request& request) {
  const Json body = json_body(request);
  // The contains test is required, because operator[] on a const Json must not be given a missing
  // key. A missing list and one that id_list rejects both end as an empty list, and so as the 400
  // answer of delete_ids.
  const auto ids = id_list(body.contains("song_ids") ? body["song_ids"] : Json(nullptr));
  return delete_ids(app, request, ids.value_or(std::vector<std::int64_t>{}));
}

}  // namespace

void register_library_song_routes(app::App& app, http::RouteGroup& group) {
  app::App* a = &app;
  // Wraps a handler in the sign-in check. The lambdas copy the pointer and the handler, so they
  // stay valid after this function returns, but the App itself must outlive the routes.
  const auto page = [a](http::Response (*handler)(const app::App&, http::Request&)) {
    return a->login_required([a, handler](http::Request& request) { return handler(*a, request); });
  };
  group.post("/library-song", "create_song", page(create_song));
  group.post("/library-song/reset-default", "reset_default_song_style", page(reset_default));
  group.post("/library-song/delete", "delete_songs", page(delete_several));
  group.route({"GET", "POST"}, "/library-song/<int:song_id>", "edit_song",
              a->login_required([a](http::Request& request) {
                // Reading and editing share one address and one endpoint name, so the method
                // decides here; anything but POST reads.
                return request.method == "POST" ? edit_song(*a, request) : read_song(*a, request);
              }));
  group.post("/library-song/<int:song_id>/favorite", "favorite_song", page(favorite));
  group.post("/library-song/<int:song_id>/delete", "delete_song", page(delete_one));
}

}  // namespace vesperon::controllers
