/*
 * Adds and edits text items directly in a playlist's stored JSON document. Each change takes the
 * write lock, reads the playlist, alters a copy of its document and writes that copy back to the
 * same path. An unknown playlist or item returns before the write, leaving the file untouched.
 */
#include "controllers/playlist_text.hpp"

#include "store/store_io.hpp"
#include "util/iso_time.hpp"
#include "util/stable_id.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

// Returns a reference into the document, so pushes land in what is written. An absent or non-array
// "items" is replaced by an empty array.
Json& items_of(Json& document) {
  Json& items = document["items"];
  if (!items.is_array()) items = Json::array();
  return items;
}

}  // namespace

std::optional<std::int64_t> add_text_item(std::int64_t owner, std::int64_t playlist_id, std::string_view content) {
  auto guard = store::lock_store_writes();
  const std::optional<store::Playlist> playlist = store::PlaylistStore::get_playlist(owner, playlist_id);
  if (!playlist) return std::nullopt;
  Json document = playlist->location.document;
  Json& items = items_of(document);
  // The time in the seed separates two additions made at the same item count, for instance after a
  // removal.
  const std::int64_t item_id =
      util::stable_id(std::to_string(playlist_id) + "/text/" + std::to_string(items.size()) + "/" + util::iso_utc_micro());
  Json item = Json::object();
  item["id"] = item_id;
  // Sequences count from 1: with 3 items present, the new one gets 4.
  item["sequence"] = static_cast<std::int64_t>(items.size()) + 1;
  item["type"] = "text";
  item["content"] = std::string(content);
  items.push_back(std::move(item));
  store::write_json(playlist->location.path, document);
  return item_id;
}

TextItemResult update_text_item(std::int64_t owner, std::int64_t playlist_id, std::int64_t detail_id,
                                std::string_view content) {
  auto guard = store::lock_store_writes();
  const std::optional<store::Playlist> playlist = store::PlaylistStore::get_playlist(owner, playlist_id);
  if (!playlist) return TextItemResult::NoPlaylist;
  Json document = playlist->location.document;
  Json& items = items_of(document);
  for (const store::PlaylistDetail& detail : playlist->details) {
    if (detail.id != detail_id) continue;
    // The position indexes the raw array, so it is bounds-checked before use.
    if (detail.type != "text" || detail.position >= items.size() || !items[detail.position].is_object())
      return TextItemResult::NoItem;
    items[detail.position]["content"] = std::string(content);
    store::write_json(playlist->location.path, document);
    return TextItemResult::Done;
  }
  return TextItemResult::NoItem;
}

}  // namespace vesperon::controllers
