// The song routes: the song pages, the JSON the Library page's dialogs read, the quick edit of one lyric
// block, favourites, deleting, search with paging, the collection and category catalogues, the JSON
// song import and the compact song list the pages keep in the browser.
#include <algorithm>

#include "controllers/controllers.hpp"
#include "controllers/library_payloads.hpp"
#include "controllers/playlist_payload.hpp"
#include "controllers/song_routes.hpp"
#include "controllers/song_list.hpp"
#include "lyrics/text_scan.hpp"
#include "store/playlist_store.hpp"
#include "store/song_service.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using store::SongService;
using util::Json;

namespace {

// Page size that stands for the whole list: search() filters and pages the songs itself and
// delete_songs() walks the playlists, so both ask the store for page 1 of this size. page_size()
// also gives it for "all".
constexpr int EVERY_SONG = 10000;

// Starting values of the create form. The id is null because nothing is stored yet; the other
// members are text, with the same "Default" collection that page_form() falls back to.
Json blank_song() {
  return Json{{"id", nullptr}, {"title", ""},  {"collection", "Default"}, {"category", ""}, {"key", ""},
              {"tempo", ""},   {"note", ""},   {"lyrics", ""},            {"chord", ""}};
}

// The song form of the song pages: the page fields with the title rule and the collection as a label.
Json page_form(const http::Request& request) {
  Json form = song_form_from_fields(request.form);
  form["title"] = song_title_case(form["title"].get<std::string>());
  form["collection"] = user_label(form["collection"].get<std::string>());
  // Tested after user_label(), so a name that it reduces to nothing also ends up as "Default". The
  // category has no such fallback and may stay empty.
  if (form["collection"].get<std::string>().empty()) form["collection"] = "Default";
  form["category"] = user_label(form["category"].get<std::string>());
  // The plain song form carries no style; leaving it out keeps the stored one.
  if (!request.form.contains("text_style")) form.erase("text_style");
  return form;
}

// The song is taken by value and moved into the page values, so callers can hand over a temporary
// view. The collection and category names are read again for each form shown.
Json edit_values(const http::Request& request, std::int64_t owner, Json song) {
  Json values = Json::object();
  values["song"] = std::move(song);
  values["owner"] = owner_view(request);
  values["collections"] = SongService::get_song_collections(owner);
  values["categories"] = SongService::get_song_categories(owner);
  return values;
}

// Shared by the create and edit routes, both for a GET and for the return after an empty title.
// is_new is set only for a new song; on the edit page the key is absent, not false.
http::Response song_form_page(const app::App& app, http::Request& request, std::int64_t owner, Json song,
                              bool is_new) {
  Json values = edit_values(request, owner, std::move(song));
  if (is_new) values["is_new"] = true;
  return app.render(request, "song/edit.html", std::move(values));
}

http::Response create_page(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  if (request.method == "GET") return song_form_page(app, request, owner, blank_song(), true);
  const Json form = page_form(request);
  // The title is tested after page_form() has put it in title case and before the store is called,
  // so a refused form writes nothing.
  if (form["title"].get<std::string>().empty()) {
    app::flash(request, "Judul lagu wajib diisi", "warning");
    return song_form_page(app, request, owner, blank_song(), true);
  }
  const auto song = SongService::create_song(owner, form);
  app::flash(request, "Lagu berhasil ditambahkan", "success");
  if (request.form.get("return_to") == "index" || !song) return http::Response::redirect(library_url(app));
  return http::Response::redirect(url_with(app, "song.edit", "song_id", song->id));
}

std::int64_t path_song_id(const http::Request& request) { return static_cast<std::int64_t>(request.int_arg("song_id")); }

// The tempo from _song_payload() is replaced by the page form of the stored value. song_data() and
// slide_block() use the same conversion, so the pages and the dialogs agree on it.
Json stored_song_view(const store::Song& song) {
  Json view = _song_payload(song);
  view["tempo"] = tempo_for_page(song.tempo);
  return view;
}

// The song is looked up under its owner before the method is tested, so a GET and a POST for an
// unknown id both end at the Library page with a notice. Saving then uses the id of the song just
// read.
http::Response edit_page(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const auto song = SongService::get_song(owner, path_song_id(request));
  if (!song) return notice_to_library(app, request, "Lagu tidak ditemukan", "danger");
  if (request.method == "GET") return song_form_page(app, request, owner, stored_song_view(*song), false);
  const Json form = page_form(request);
  // Nothing is saved without a title, and the form comes back with the values in the store.
  if (form["title"].get<std::string>().empty()) {
    app::flash(request, "Judul lagu wajib diisi", "warning");
    return song_form_page(app, request, owner, stored_song_view(*song), false);
  }
  const auto updated = SongService::update_song(owner, song->id, form);
  if (!updated) return notice_to_library(app, request, "Gagal menyimpan lagu", "danger");
  app::flash(request, "Lagu berhasil diedit", "success");
  // "index" leads back to the Library page; another value, or none, opens the detail page of the
  // saved song.
  if (request.form.get("return_to") == "index") return http::Response::redirect(library_url(app));
  return http::Response::redirect(url_with(app, "song.detail", "song_id", updated->id));
}

http::Response detail_page(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const auto song = SongService::get_song(owner, path_song_id(request));
  if (!song) return notice_to_library(app, request, "Lagu tidak ditemukan", "danger");
  Json values = Json::object();
  values["song"] = stored_song_view(*song);
  values["owner"] = owner_view(request);
  return app.render(request, "song/detail.html", std::move(values));
}

// For answers that give a missing value and an empty text alike as "". optional_text() is the one
// that keeps them apart.
std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(""); }

// "%d %B %Y" in English.
std::string long_date(const store::Song& song) {
  static constexpr const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  if (song.filename.empty()) return "-";
  const std::string iso = song.created_at.iso();  // YYYY-MM-DD...
  // The fixed positions rely on zero-padded ISO text: characters 5 and 6 hold the month, so "03"
  // becomes 3 and picks MONTHS[2], "March". The day is copied as text, which keeps its leading
  // zero as "%d" would.
  const int month = std::stoi(iso.substr(5, 2));
  return iso.substr(8, 2) + " " + MONTHS[month - 1] + " " + iso.substr(0, 4);
}

http::Response song_data(const app::App& app, http::Request& request) {
  const auto song = SongService::get_song(owner_id(app, request), path_song_id(request));
  if (!song) return json_error("Lagu tidak ditemukan", 404);
  Json data = Json::object();
  data["id"] = song->id;
  data["title"] = song->title;
  // A song stored without a collection is reported under "Default", the name search() also matches
  // it by.
  data["collection"] = song->collection.empty() ? std::string("Default") : song->collection;
  data["category"] = text_or_empty(song->category);
  data["key"] = text_or_empty(song->key);
  data["tempo"] = tempo_for_page(song->tempo);
  data["note"] = text_or_empty(song->note);
  data["lyrics"] = text_or_empty(song->lyrics);
  data["chord"] = text_or_empty(song->chord);
  data["created_at"] = long_date(*song);
  return http::Response::json(data);
}

// Line ends as the splitter sees them, then trimmed.
std::string normalised_block_text(std::string_view text) {
  // The stripped view points into the text held by `unified`, so it is copied into a string before
  // `unified` goes out of scope.
  const lyrics::detail::UnifiedLineEnds unified(text);
  return std::string(lyrics::detail::strip_view(unified.text()));
}

// The lyric blocks exactly as the splitter numbers them.
std::vector<std::string> lyric_blocks(std::string_view lyrics) {
  // Trimming first keeps blank lines at either end from producing empty blocks. Empty lyrics give
  // an empty list, so slide_block() then refuses every index.
  const std::string text = normalised_block_text(lyrics);
  std::vector<std::string> blocks;
  if (text.empty()) return blocks;
  std::size_t start = 0;
  while (true) {
    // Each separator closes one block and the search goes on from its end; the rest after the last
    // one is the final block. "A\n\nB\n\nC" gives "A", "B" and "C", numbered from 0, and text
    // without a separator gives a single block.
    const auto separator = lyrics::detail::find_block_separator(text, start);
    if (!separator) {
      blocks.push_back(text.substr(start));
      return blocks;
    }
    blocks.push_back(text.substr(start, separator->begin - start));
    start = separator->end;
  }
}

// Replaces one block of the stored lyrics and saves the whole text. The index must come from the
// same splitting as lyric_blocks(), or the wrong block would be overwritten.
http::Response slide_block(const app::App& app, http::Request& request) {
  const Json body = json_body(request);
  const auto index_it = body.find("block_index");
  const auto block_index = index_it != body.end() ? whole_number(*index_it) : std::nullopt;
  if (!block_index) return json_error("Slide ini belum bisa diedit langsung.", 400);
  const std::int64_t owner = owner_id(app, request);
  const auto song = SongService::get_song(owner, path_song_id(request));
  if (!song) return json_error("Lagu tidak ditemukan", 404);
  std::vector<std::string> blocks = lyric_blocks(song->lyrics.value_or(""));
  // Both ends are tested while the index is still signed: with three blocks 0 to 2 pass, and -1 is
  // refused here instead of turning into a huge std::size_t below.
  if (*block_index < 0 || *block_index >= static_cast<std::int64_t>(blocks.size()))
    return json_error("Bagian lirik tidak ditemukan.", 400);
  const auto text_it = body.find("text");
  const std::string given = text_it != body.end() && text_it->is_string() ? text_it->get<std::string>() : "";
  // Brought to the same line ends and trimming as the stored blocks before the test for empty
  // text, so a text of blanks alone is refused too. A text that is missing or not a string counts
  // as empty.
  const std::string replacement = normalised_block_text(given);
  if (replacement.empty()) return json_error("Isi lirik tidak boleh kosong untuk edit cepat.", 400);
  blocks[static_cast<std::size_t>(*block_index)] = replacement;
  std::string joined;
  // The blocks are rejoined with exactly one blank line, whatever stood between them before. If
  // the replacement itself contains a separator, the next split finds more blocks and the numbers
  // of the later ones move up.
  for (std::size_t i = 0; i < blocks.size(); ++i) joined += (i ? "\n\n" : "") + blocks[i];
  // Only the lyrics are passed on, so no other field of the song is sent back from a copy that may
  // be out of date.
  const auto saved = SongService::update_song(owner, song->id, Json{{"lyrics", joined}});
  if (!saved) return json_error("Gagal menyimpan perubahan lirik.", 500);
  // The view is built from the song the store returned, not from the request, so the page gets the
  // saved state.
  Json view = Json::object();
  view["id"] = saved->id;
  view["title"] = saved->title;
  view["collection"] = saved->collection.empty() ? std::string("Default") : saved->collection;
  view["category"] = text_or_empty(saved->category);
  view["key"] = text_or_empty(saved->key);
  view["tempo"] = tempo_for_page(saved->tempo);
  view["note"] = text_or_empty(saved->note);
  view["lyrics"] = text_or_empty(saved->lyrics);
  return http::Response::json(Json{{"message", "Lirik berhasil diperbarui."}, {"song", view}});
}

// The request carries no wanted state: each call flips the stored one, and the answer is read from
// the song after the flip.
http::Response favorite(const app::App& app, http::Request& request) {
  const auto song = SongService::toggle_favorite(owner_id(app, request), path_song_id(request));
  if (!song) return json_error("Song not found", 404);
  return http::Response::json(Json{{"is_favorite", song->is_favorite},
                                   {"message", song->is_favorite ? "Ditambahkan ke favorit" : "Dihapus dari favorit"}});
}

http::Response delete_songs(const app::App& app, http::Request& request) {
  const Json body = json_body(request);
  const auto given = id_list(body.contains("song_ids") ? body["song_ids"] : Json(nullptr));
  // An unusable list and an empty one are refused alike, before the lock is taken.
  if (!given || given->empty()) return json_error("Pilih lagu yang ingin dihapus", 400);
  const std::int64_t owner = owner_id(app, request);
  // Held until the function returns, so no other holder of this lock can write between the
  // playlist refresh and the deletion.
  auto guard = store::lock_store_writes();
  // Listing every playlist first refreshes the song copies they hold, so a scheduled song can come back.
  store::PlaylistService::get_playlists(owner, 1, EVERY_SONG);
  const int deleted = SongService::delete_songs(owner, *given);
  return http::Response::json(
      Json{{"message", std::to_string(deleted) + " lagu berhasil dihapus"}, {"deleted_count", deleted}});
}

// Only these texts are accepted as sizes; anything else, such as "75", falls back to 50. The
// result is never zero, which the page division in search() depends on.
int page_size(const std::string& text) {
  if (text == "all") return EVERY_SONG;
  if (text == "200") return 200;
  if (text == "500") return 500;
  return 50;
}

// The range is tested before the cast to int, which would otherwise change a larger number. What
// cannot be used counts as page 1; zero and negative numbers pass through and are clamped in
// search().
int page_number(const std::string& text) {
  const auto number = whole_number(Json(text));
  return number && *number >= INT32_MIN && *number <= INT32_MAX ? static_cast<int>(*number) : 1;
}

// A missing value becomes JSON null, while an empty text stays "".
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

http::Response search(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  const std::string q = request.query.get_or("q", "");
  const std::string collection = request.query.get_or("collection", "");
  const std::string category = request.query.get_or("category", "");
  // The whole list is fetched because the filters below run here: paging in the store first would
  // leave gaps in the pages and a wrong total.
  std::vector<store::Song> songs = q.empty() ? SongService::get_songs(owner, 1, EVERY_SONG).items
                                             : SongService::search_songs(owner, q, 1, EVERY_SONG).items;
  // The filters are exact matches and both must hold; an empty filter lets everything pass. A song
  // without a collection is found under "Default", and one without a category fails any category
  // filter.
  std::erase_if(songs, [&](const store::Song& song) {
    const std::string own = song.collection.empty() ? std::string("Default") : song.collection;
    if (!collection.empty() && own != collection) return true;
    return !category.empty() && song.category.value_or("") != category;
  });
  const int size = page_size(request.query.get_or("per_page", "50"));
  const int total = static_cast<int>(songs.size());
  // Rounds up: 101 songs at 50 a page give (101 + 49) / 50 = 3 pages. An empty result has 0 pages.
  const int pages = total == 0 ? 0 : (total + size - 1) / size;
  // The upper bound is at least 1, since std::clamp needs low <= high. With 3 pages a request for
  // page 9 gets page 3, and an empty result reports page 1.
  const int page = std::clamp(page_number(request.query.get_or("page", "1")), 1, std::max(pages, 1));
  Json items = Json::array();
  Json all_ids = Json::array();
  // The loop runs past the end of the page on purpose: all_ids takes every match, items only the
  // current page. On page 3 of 101 songs at 50 a page, that is index 100 alone.
  for (int i = 0; i < total; ++i) {
    const store::Song& song = songs[static_cast<std::size_t>(i)];
    all_ids.push_back(song.id);
    if (i < (page - 1) * size || i >= page * size) continue;
    Json item = Json::object();
    item["id"] = song.id;
    item["title"] = song.title;
    item["key"] = optional_text(song.key);
    item["tempo"] = song.tempo ? *song.tempo : Json(nullptr);
    item["collection"] = song.collection;
    item["category"] = optional_text(song.category);
    item["note"] = optional_text(song.note);
    item["lyrics"] = text_or_empty(song.lyrics);
    // A style that is not an object is sent as {}, so the receiver can read members without
    // testing the type.
    item["text_style"] = song.text_style.is_object() ? song.text_style : Json::object();
    item["is_favorite"] = song.is_favorite;
    items.push_back(std::move(item));
  }
  return http::Response::json(Json{
      {"items", items}, {"all_ids", all_ids}, {"total", total}, {"pages", pages}, {"current_page", page}});
}

http::Response song_list(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  // The version is read before the songs. A write in between then pairs the older tag with newer
  // songs, which costs one more download; the reverse order could leave a browser holding an old
  // list under the new tag.
  const std::string etag = songs_version(owner);
  // On an exact match the body stays empty and the list is not built. Any other header value, or
  // none, takes the full path.
  if (request.header("If-None-Match") == etag) return validated_json(request, etag, "");
  // The pointer from shared_songs() is a temporary that lasts until the end of this statement, so
  // the body has to be built inside the same expression.
  return validated_json(request, etag, song_list_body(store::SongService::shared_songs(owner)->songs));
}

}  // namespace

void register_song(app::App& app, http::RouteGroup& group) {
  // The handlers run long after this function has returned, so they copy this pointer instead of
  // referring to the parameter. The app must outlive the route group.
  app::App* a = &app;
  // Puts the login check around a plain handler and supplies the app. It takes a function pointer,
  // so a lambda given to it, like the one for "/", may not capture anything.
  const auto page = [a](http::Response (*handler)(const app::App&, http::Request&)) {
    return a->login_required([a, handler](http::Request& request) { return handler(*a, request); });
  };
  group.get("/", "index", page([](const app::App& owner, http::Request&) {
              return http::Response::redirect(library_url(owner));
            }));
  group.route({"GET", "POST"}, "/create", "create", page(create_page));
  group.get("/search", "search", page(search));
  group.get("/list", "song_list", page(song_list));
  group.post("/delete", "delete_songs", page(delete_songs));
  group.get("/<int:song_id>", "detail", page(detail_page));
  group.get("/<int:song_id>/data", "data", page(song_data));
  group.post("/<int:song_id>/slide-block", "slide_block", page(slide_block));
  group.route({"GET", "POST"}, "/<int:song_id>/edit", "edit", page(edit_page));
  group.post("/<int:song_id>/favorite", "favorite", page(favorite));
  register_song_catalogue_routes(app, group);
  register_song_import_route(app, group);
  register_easyworship_routes(app, group);
}

}  // namespace vesperon::controllers
