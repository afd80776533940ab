// The Library page: service orders, the song library with its collections and categories, and the
// media the song style editor offers. Every value reaches the page's script through the JSON island;
// the two song lists, the bulk of the page, are written as island text one song at a time.
#include <map>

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
  std::string records = "[";
  std::string payloads = "[";
  records.reserve(songs.size() * 1024);
  payloads.reserve(songs.size() * 1536);
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const store::Song& song = songs[i];
    ++per_collection[song.collection.empty() ? std::string(store::DEFAULT_SONG_COLLECTION) : song.collection];
    if (song.category && !song.category->empty()) ++per_category[*song.category];
    if (i > 0) {
      records.push_back(',');
      payloads.push_back(',');
    }
    append_song_record_view(records, song);
    append_song_payload(payloads, song);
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
  values["song_collections"] = store::SongService::get_song_collections(owner, &songs);
  values["collection_song_counts"] = per_collection;
  values["song_categories"] = store::SongService::get_song_categories(owner, &songs);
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
