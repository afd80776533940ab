#pragma once
// The values the Studio and the output pages are built from: public views of song and playlist
// records and the three shapes of a playlist item payload. Pure functions over store records; any
// thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "store/playlist_store.hpp"
#include "store/song_store.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {

inline constexpr std::string_view EMPTY_TEXT_ITEM = "Item belum memiliki konten.";
inline constexpr std::size_t TEXT_ITEM_TITLE_LIMIT = 80;

// The URL of a presentation asset: (presentation id, kind "slides" or "thumbnails", file name) → URL.
using AssetUrl = std::function<std::string(std::string_view presentation_id, std::string_view kind,
                                           std::string_view filename)>;

// "/library/presentations/<id>/asset/<kind>/<file>", each part percent-encoded.
std::string presentation_asset_path(std::string_view presentation_id, std::string_view kind,
                                    std::string_view filename);

// The URL builder of presentation assets through the router's endpoint, or the plain path when the
// endpoint is not registered (tests of the payloads alone).
AssetUrl asset_url_builder(const app::App& app);

// A song record as pages see it (the store's private location left out), appended as script-safe
// JSON text without building a tree: a Studio writes thousands of them per page.
void append_song_record_view(std::string& out, const store::Song& song);
// A playlist as pages see it: id, user_id, name, date, sort_date, filename and the number of items.
util::Json playlist_view(const store::Playlist& playlist);

// One entry of `schedule_items`: the song payload of a song item, the presentation payload, or the
// text payload. Throws lyrics::LyricsEncodingError for lyrics that are not UTF-8.
util::Json playlist_item_payload(const store::PlaylistDetail& detail, const AssetUrl& asset_url);

// The first line of `content`, cut to its first 80 characters (code points, not bytes).
std::string text_item_title(std::string_view content);

}  // namespace vesperon::controllers
