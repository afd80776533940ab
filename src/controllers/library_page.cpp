// The Library page: service orders, the song library with its collections and categories, and the
// media the song style editor offers. Every value reaches the page's script through the JSON island;
// the song list, the bulk of the page, is written as island text one song at a time. The song payloads
// of the island leave their slides to the page, which cuts them with the browser's splitter (held to
// the server's by the golden cases): slides of 20,000 songs would more than double the page.
#include <map>
#include <set>

#include "controllers/library_payloads.hpp"
#include "controllers/library_routes.hpp"
#include "controllers/playlist_payload.hpp"
#include "controllers/studio_payloads.hpp"
#include "library/library.hpp"
#include "lyrics/song_payload.hpp"
#include "media/sources_payload.hpp"
#include "store/playlist_store.hpp"
#include "store/song_service.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

std::optional<std::int64_t> selected_of(const http::Request& request) {
  const auto text = request.query.get("selected");
  if (!text) return std::nullopt;
  return whole_number(Json(*text));
}

// One song per distinct collection and category name, in first-appearance order: the catalogue lists
// depend only on those names, and merging 20,000 copies of the same few names costs more than the rest
// of the catalogue work.
std::vector<store::Song> name_carriers(const std::vector<store::Song>& songs) {
  std::vector<store::Song> carriers;
  std::set<std::pair<std::string, std::string>> seen;
  for (const store::Song& song : songs) {
    if (!seen.emplace(song.collection, song.category.value_or("\x01")).second) continue;
    store::Song carrier;
    carrier.collection = song.collection;
    carrier.category = song.category;
    carriers.push_back(std::move(carrier));
  }
  return carriers;
}

Json pagination_view(const store::JsonPagination<store::Playlist>& page) {
  Json items = Json::array();
  for (const auto& playlist : page.items) items.push_back(playlist_view(playlist));
  return Json{{"page", page.page}, {"per_page", page.per_page}, {"total", page.total}, {"pages", page.pages},
              {"items", std::move(items)}};
}

}  // namespace

http::Response library_page(const app::App& app, http::Request& request) {
  const std::int64_t owner = owner_id(app, request);
  // A song or playlist file that cannot be read is left out and named in `library_warnings`.
  const store::SongListing listing = store::SongService::read_songs(owner);
  const std::vector<store::Song>& songs = listing.songs;
  store::PlaylistListing playlist_listing = store::PlaylistService::read_playlists(owner, &listing);
  const auto playlists = store::JsonPagination<store::Playlist>::make(std::move(playlist_listing.playlists), 1, 10000);
  Json warnings = store::warnings_json(listing.warnings);
  for (const store::LibraryWarning& warning : playlist_listing.warnings) warnings.push_back(store::warning_json(warning));

  std::map<std::string, int> per_collection;
  std::map<std::string, int> per_category;
  // `available_songs` names the songs by id in listing order: every member a page may show is in their
  // payloads already, and writing each song twice would double the largest part of the page.
  std::string records = "[";
  std::string payloads = "[";
  records.reserve(songs.size() * 12);
  payloads.reserve(songs.size() * 1536);
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const store::Song& song = songs[i];
    ++per_collection[song.collection.empty() ? std::string(store::DEFAULT_SONG_COLLECTION) : song.collection];
    if (song.category && !song.category->empty()) ++per_category[*song.category];
    if (i > 0) {
      records.push_back(',');
      payloads.push_back(',');
    }
    records += std::to_string(song.id);
    append_song_payload(payloads, song, nullptr);
  }
  records.push_back(']');
  payloads.push_back(']');

  Json playlist_payloads = Json::array();
  for (const auto& playlist : playlists.items) playlist_payloads.push_back(_playlist_payload(playlist));

  Json values = Json::object();
  values["library_warnings"] = std::move(warnings);
  values["playlists"] = pagination_view(playlists);
  values["playlist_payloads"] = std::move(playlist_payloads);
  values["lyric_section_model"] = lyrics::build_lyric_section_model(songs);
  const std::vector<store::Song> carriers = name_carriers(songs);
  values["song_collections"] = store::SongService::get_song_collections(owner, &carriers);
  values["collection_song_counts"] = per_collection;
  values["song_categories"] = store::SongService::get_song_categories(owner, &carriers);
  values["category_song_counts"] = per_category;
  values["media_assets"] = media::media_sources_payload(library::media_dir());
  const auto selected = selected_of(request);
  values["selected_playlist_id"] = selected ? Json(*selected) : Json(nullptr);
  values["owner"] = owner_view(request);
  const app::App::RawIslandMembers raw = {{"available_songs", std::move(records)},
                                          {"available_song_payloads", std::move(payloads)}};
  return app.render(request, "playlist/index.html", std::move(values), 200, raw);
}

}  // namespace vesperon::controllers
