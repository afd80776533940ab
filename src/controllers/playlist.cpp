// The Library routes: the Library page and the playlist (service order) operations its script calls.
// The song operations of the page live in library_song.cpp, the presentation routes in their own file.
#include <algorithm>
#include <unordered_set>

#include "controllers/controllers.hpp"
#include "controllers/library_payloads.hpp"
#include "controllers/library_routes.hpp"
#include "controllers/playlist_payload.hpp"
#include "controllers/presentation_routes.hpp"
#include "controllers/song_list.hpp"
#include "store/playlist_store.hpp"
#include "util/stable_id.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using store::PlaylistService;
using util::Json;

namespace {

// Page size that playlist_list pairs with page 1, so that a single call stands for the whole list.
// used_by_a_playlist in presentation_routes.cpp passes the same number as a literal.
constexpr int EVERY_PLAYLIST = 10000;

// Reads the id that the route pattern captured and widens it to the 64-bit type the store calls
// take. It proves nothing about the playlist's existence or owner; that comes from passing it to
// the store together with owner_id.
std::int64_t path_playlist_id(const http::Request& request) {
  return static_cast<std::int64_t>(request.int_arg("playlist_id"));
}

// Serves the page's form and its script alike. Both end in the same store call; is_ajax then
// decides whether the caller gets JSON or a flash message with a redirect.
http::Response create_playlist(const app::App& app, http::Request& request) {
  if (request.method == "GET") return http::Response::redirect(library_url(app));
  std::string name = util::strip(request.form.get_or("name", ""));
  // The JSON body is tried whenever the form gives no usable name, which includes a form name made
  // of spaces: "   " strips to "" and falls through to here. A JSON name that is not a string is
  // ignored, so it ends in the empty-name answer below.
  if (name.empty()) {
    const Json body = json_body(request);
    if (const auto it = body.find("name"); it != body.end() && it->is_string()) name = util::strip(it->get<std::string>());
  }
  if (name.empty()) {
    if (request.is_ajax()) return json_error("Nama jadwal tidak boleh kosong", 400);
    app::flash(request, "Nama playlist tidak boleh kosong", "warning");
    // This lands on the GET branch at the top of this handler, which redirects once more to the
    // Library, where the flashed warning can be shown.
    return http::Response::redirect(app.url_for("playlist.create"));
  }
  const store::Playlist playlist = PlaylistService::create_playlist(owner_id(app, request), name);
  if (request.is_ajax())
    return http::Response::json(Json{{"message", "Jadwal berhasil dibuat"}, {"playlist", _playlist_payload(playlist)}});
  app::flash(request, "Playlist \"" + name + "\" berhasil dibuat", "success");
  // Passing the new id makes the Library address point at the playlist just created.
  return http::Response::redirect(library_url(app, playlist.id));
}

// Answers both the "detail" and the "edit" route: it renders no page of its own and forwards to
// the Library address of that playlist. The lookup comes first so that an unknown id gives a
// notice instead of an address naming a playlist that cannot be opened.
http::Response old_address(const app::App& app, http::Request& request) {
  const auto playlist = PlaylistService::get_playlist(owner_id(app, request), path_playlist_id(request));
  if (!playlist) return notice_to_library(app, request, "Playlist tidak ditemukan", "danger");
  return http::Response::redirect(library_url(app, playlist->id));
}

http::Response add_song(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const std::int64_t playlist_id = path_playlist_id(request);
  // Taken before the lookup and held until the answer is built, so the playlist found below is
  // still the one that add_to_playlist changes.
  auto guard = store::lock_store_writes();
  // Checked separately because add_to_playlist reports failure with nothing but an empty result.
  // With the playlist known to exist, an empty result further down can be answered as a missing
  // song.
  if (!PlaylistService::get_playlist(owner, playlist_id)) return json_error("Playlist tidak ditemukan", 404);
  const Json body = json_body(request);
  // The body is const, so indexing cannot create a missing key; contains has to be asked first. A
  // missing song_id and one that whole_number rejects both become an empty optional, skip the
  // store call and end in the same 404 as an unknown song.
  const auto song_id = body.contains("song_id") ? whole_number(body["song_id"]) : std::nullopt;
  const auto detail = song_id ? PlaylistService::add_to_playlist(owner, playlist_id, *song_id) : std::nullopt;
  if (!detail) return json_error("Lagu tidak ditemukan", 404);
  return http::Response::json(
      Json{{"id", detail->id}, {"sequence", detail->sequence}, {"message", "Lagu berhasil ditambahkan ke playlist"}});
}

http::Response remove_item(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const std::int64_t playlist_id = path_playlist_id(request);
  // Covers the lookup and the removal together, so the two different 404 texts describe one state
  // of the store: first the playlist is absent, then the item is.
  auto guard = store::lock_store_writes();
  if (!PlaylistService::get_playlist(owner, playlist_id)) return json_error("Playlist tidak ditemukan", 404);
  const auto detail_id = static_cast<std::int64_t>(request.int_arg("detail_id"));
  // The playlist id goes along with the item id, so the removal is tied to the playlist named in
  // the address. A false result is worded as "not found or already changed" because another page
  // may have removed the item first.
  if (!PlaylistService::remove_from_playlist(owner, detail_id, playlist_id))
    return json_error("Item jadwal tidak ditemukan atau sudah berubah", 404);
  return http::Response::json(Json{{"message", "Item berhasil dihapus"}});
}

http::Response rename_playlist(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const std::int64_t playlist_id = path_playlist_id(request);
  // Held across lookup, validation and rename, so a playlist that passes the check cannot be
  // deleted by another holder of this lock before its name is written.
  auto guard = store::lock_store_writes();
  if (!PlaylistService::get_playlist(owner, playlist_id)) return json_error("Playlist tidak ditemukan", 404);
  const Json body = json_body(request);
  const auto it = body.find("name");
  // A missing name, a name that is not a string and a name of spaces all become the empty string,
  // so the single test below rejects the three cases with 400.
  const std::string name = it != body.end() && it->is_string() ? util::strip(it->get<std::string>()) : std::string();
  if (name.empty()) return json_error("Nama jadwal tidak boleh kosong", 400);
  // The answer is built from the record the store returns, not from the text received, so the page
  // shows the name as the store reports it.
  const auto renamed = PlaylistService::update_playlist_name(owner, playlist_id, name);
  if (!renamed) return json_error("Gagal mengganti nama jadwal", 400);
  return http::Response::json(Json{{"id", renamed->id}, {"name", renamed->name}, {"message", "Nama jadwal berhasil diganti"}});
}

// The reorder is checked and applied under the store's write lock, so an item added or removed by
// another page in between cannot be lost or doubled: the ids must name exactly the current items.
http::Response reorder(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const std::int64_t playlist_id = path_playlist_id(request);
  auto guard = store::lock_store_writes();
  // The whole playlist is kept, not just its existence, because its current items are what the
  // submitted ids are compared with.
  const auto playlist = PlaylistService::get_playlist(owner, playlist_id);
  if (!playlist) return json_error("Playlist tidak ditemukan", 404);
  const Json body = json_body(request);
  // A missing "sequence" is handed on as null, which leaves id_list as the one place that decides
  // whether the value is a usable list.
  const auto ids = id_list(body.contains("sequence") ? body["sequence"] : Json(nullptr));
  if (!ids) return json_error("Urutan jadwal tidak valid", 400);
  // The set serves two checks: its size exposes duplicates, and it gives quick membership tests
  // below. For [5, 5, 7] it holds 2 ids against 3 submitted, so the request ends with 400.
  const std::unordered_set<std::int64_t> unique(ids->begin(), ids->end());
  if (unique.size() != ids->size()) return json_error("Urutan jadwal mengandung item duplikat", 400);
  // With no duplicates among the ids, equal counts plus every current item being found mean that
  // both sides name the same items. With current items 5, 7, 9 and ids [9, 5, 8], the counts agree
  // at 3 but 7 is not found, so the result is false. An empty list for an empty playlist passes.
  const bool same_items =
      ids->size() == playlist->details.size() &&
      std::all_of(playlist->details.begin(), playlist->details.end(),
                  [&unique](const store::PlaylistDetail& detail) { return unique.contains(detail.id); });
  // 409 rather than 400: the list is well formed but describes an earlier state of the playlist,
  // so the page has to reload before trying again.
  if (!same_items) return json_error("Isi jadwal telah berubah. Silakan coba kembali", 409);
  if (!PlaylistService::reorder_playlist(owner, playlist_id, *ids)) return json_error("Urutan jadwal belum dapat disimpan", 400);
  // The copy read earlier still has the old order, so the playlist is read again for the answer.
  // The lock is still held, which keeps other changes made under it out of the payload.
  const auto reread = PlaylistService::get_playlist(owner, playlist_id);
  return http::Response::json(
      Json{{"message", "Urutan berhasil diubah"}, {"playlist", reread ? _playlist_payload(*reread) : Json(nullptr)}});
}

// Reports which song items have lost their Library song, and changes nothing itself. The detail_id
// values it lists are the kind of ids that song_sync_restore accepts as "detail_ids".
http::Response song_sync(const app::App& app, http::Request& request) {
  const auto playlist = PlaylistService::get_playlist(owner_id(app, request), path_playlist_id(request));
  if (!playlist) return json_error("Jadwal tidak ditemukan", 404);
  Json missing = Json::array();
  for (const auto& detail : playlist->details) {
    // Text and presentation items have no Library song to lose, so they are passed over. A song
    // item counts as missing in two cases: no song is attached, or one is attached but
    // song_missing is set.
    if (detail.type != "song" || (detail.song && !detail.song_missing)) continue;
    // A restore needs stored song data to work from, so an absent, non-object or empty snapshot
    // marks the item as not recoverable.
    const bool recoverable = detail.song_snapshot && detail.song_snapshot->is_object() && !detail.song_snapshot->empty();
    // An item with song_missing set may still carry a song record, and then its real title and
    // collection are shown; the placeholder title is for items with no record at all.
    missing.push_back(Json{{"detail_id", detail.id},
                           {"title", detail.song ? detail.song->title : std::string("Lagu tidak ditemukan")},
                           {"collection", detail.song ? detail.song->collection : std::string()},
                           {"recoverable", recoverable}});
  }
  return http::Response::json(Json{{"playlist", _playlist_payload(*playlist)}, {"missing", missing}});
}

// The id list is judged before the playlist is looked up, so a malformed list gives 400 even when
// the playlist is unknown. There is no separate lookup: the store call returns the updated
// playlist, and its absence is the 404 case.
http::Response song_sync_restore(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const std::int64_t playlist_id = path_playlist_id(request);
  const Json body = json_body(request);
  const auto ids = id_list(body.contains("detail_ids") ? body["detail_ids"] : Json(nullptr));
  if (!ids) return json_error("Pilihan lagu tidak valid", 400);
  const auto result = PlaylistService::restore_playlist_songs(owner, playlist_id, *ids);
  if (!result.playlist) return json_error("Jadwal tidak ditemukan", 404);
  // "restored" is the store's own count and may differ from the number of ids sent, so the message
  // is built from it.
  return http::Response::json(Json{{"message", std::to_string(result.restored) + " lagu dimasukkan kembali ke Library"},
                                   {"restored", result.restored},
                                   {"playlist", _playlist_payload(*result.playlist)}});
}

http::Response delete_playlist(const app::App& app, http::Request& request) {
  const std::int64_t playlist_id = path_playlist_id(request);
  // The store call is lookup and removal in one: a false result is answered as an unknown
  // playlist, in JSON for either kind of caller.
  if (!PlaylistService::delete_playlist(owner_id(app, request), playlist_id))
    return json_error("Playlist tidak ditemukan", 404);
  if (request.is_ajax()) return http::Response::json(Json{{"message", "Jadwal berhasil dihapus"}, {"playlist_id", playlist_id}});
  return notice_to_library(app, request, "Playlist berhasil dihapus", "success");
}

// Returns the text exactly as sent, or "" when "content" is missing or not a string. Callers strip
// a copy only to test for emptiness and store the original, so leading spaces and line breaks
// typed by the user survive.
std::string content_of(const http::Request& request) {
  const Json body = json_body(request);
  const auto it = body.find("content");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Completes the answer of a text change with the playlist as it stands after the write. Both
// callers still hold the store's write lock here, so the payload matches the change they just
// made. The answer is taken by value because the "playlist" member is added to it.
http::Response playlist_answer(std::int64_t owner, std::int64_t playlist_id, Json answer) {
  const auto playlist = PlaylistService::get_playlist(owner, playlist_id);
  answer["playlist"] = playlist ? _playlist_payload(*playlist) : Json(nullptr);
  return http::Response::json(answer);
}

http::Response add_text(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const std::int64_t playlist_id = path_playlist_id(request);
  const std::string content = content_of(request);
  // Tested before the lock is taken, so a request with nothing to store does not hold up other
  // writers.
  if (util::strip(content).empty()) return json_error("Isi teks tidak boleh kosong", 400);
  auto guard = store::lock_store_writes();
  const auto detail_id = store::PlaylistService::add_text_to_playlist(owner, playlist_id, content);
  // Since empty text was already refused, an empty result is answered as an unknown playlist.
  if (!detail_id) return json_error("Playlist tidak ditemukan", 404);
  return playlist_answer(owner, playlist_id, Json{{"message", "Teks dimasukkan ke jadwal."}, {"id", *detail_id}});
}

http::Response edit_text(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const std::int64_t playlist_id = path_playlist_id(request);
  const std::string content = content_of(request);
  if (util::strip(content).empty()) return json_error("Isi teks tidak boleh kosong", 400);
  // Spans the update and the re-read in playlist_answer, so the returned playlist cannot include a
  // later change made under the same lock.
  auto guard = store::lock_store_writes();
  const auto detail_id = static_cast<std::int64_t>(request.int_arg("detail_id"));
  // Both failures leave the function inside the switch; Done is the one case that goes on to the
  // success answer. A new TextItemResult value needs a case here, or it would fall through to
  // success.
  switch (store::PlaylistService::update_playlist_text(owner, playlist_id, detail_id, content)) {
    case store::TextItemResult::NoPlaylist: return json_error("Playlist tidak ditemukan", 404);
    case store::TextItemResult::NoItem: return json_error("Item jadwal tidak ditemukan atau sudah berubah", 404);
    case store::TextItemResult::Done: break;
  }
  return playlist_answer(owner, playlist_id, Json{{"message", "Teks jadwal berhasil diperbarui."}, {"id", detail_id}});
}

// Every playlist payload, newest first: what the Library page reloads when another page changed one.
http::Response playlist_list(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  // Both versions are joined because a playlist payload embeds the payloads of its songs: editing
  // a song changes this answer even when no playlist was touched.
  const std::string etag = playlists_version(owner) + songs_version(owner);
  Json payloads = Json::array();
  if (request.header("If-None-Match") != etag)
    for (const auto& playlist : PlaylistService::get_playlists(owner, 1, EVERY_PLAYLIST).items)
      payloads.push_back(_playlist_payload(playlist));
  return validated_json(request, "\"" + std::to_string(util::stable_id(etag)) + "\"",
                        util::dump_compact(Json{{"playlists", payloads}}));
}

// The validators of the owner's songs and playlists, polled by open pages to notice changes made in
// another page without reading any song.
http::Response library_version(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  http::Response answer = http::Response::json(Json{{"songs", songs_version(owner)}, {"playlists", playlists_version(owner)}});
  // Pages poll this address to notice changes, and a stored copy would keep showing them the old
  // versions.
  answer.set_header("Cache-Control", "no-store");
  return answer;
}

}  // namespace

// Binds the handlers above to the group's paths and then lets the song and presentation modules
// add theirs to the same group. The routes keep a pointer to the app, so it must outlive the
// router.
void register_playlist(app::App& app, http::RouteGroup& group) {
  app::App* a = &app;
  // Turns a plain handler function into a route callback and puts login_required in front of it.
  // The handlers therefore rely on a signed-in user and do not check for one themselves.
  const auto page = [a](http::Response (*handler)(const app::App&, http::Request&)) {
    return a->login_required([a, handler](http::Request& request) { return handler(*a, request); });
  };
  // The prefix itself is the page's address, without a trailing slash.
  app.router.route({"GET"}, group.prefix(), group.name() + ".index", page(library_page));
  group.route({"GET", "POST"}, "/create", "create", page(create_playlist));
  group.get("/playlists", "playlist_list", page(playlist_list));
  group.get("/version", "library_version", page(library_version));
  // Both addresses share one handler, which forwards to the Library page.
  group.get("/<int:playlist_id>", "detail", page(old_address));
  group.get("/<int:playlist_id>/edit", "edit", page(old_address));
  group.post("/<int:playlist_id>/add-song", "add_song", page(add_song));
  group.post("/<int:playlist_id>/add-text", "add_text", page(add_text));
  group.post("/<int:playlist_id>/text/<int:detail_id>", "edit_text", page(edit_text));
  group.post("/<int:playlist_id>/remove/<int:detail_id>", "remove_item", page(remove_item));
  group.post("/<int:playlist_id>/rename", "rename", page(rename_playlist));
  group.post("/<int:playlist_id>/reorder", "reorder", page(reorder));
  group.post("/<int:playlist_id>/song-sync", "song_sync", page(song_sync));
  group.post("/<int:playlist_id>/song-sync/restore", "song_sync_restore", page(song_sync_restore));
  group.post("/<int:playlist_id>/delete", "delete", page(delete_playlist));
  register_library_song_routes(app, group);
  // Besides adding routes, this call clears unfinished presentation imports from disk, so
  // registration also does start-up work.
  register_presentation_routes(app, group);
}

}  // namespace vesperon::controllers
