#pragma once
// Text items of a playlist (an announcement, a scripture passage typed by hand): stored as
// {"id", "sequence", "type": "text", "content"} and nothing that names a song, so the listing never
// links an announcement to a song of the same title.
//
// Errors: as the playlist store (IoError, JsonParseError). Threads: any request thread; each change
// holds the store-wide write lock for its whole read-change-write, like every store change.
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/playlist_store.hpp"

namespace vesperon::controllers {

enum class TextItemResult { Done, NoPlaylist, NoItem };

// Appends a text item; its detail id, or nothing when the playlist is unknown.
std::optional<std::int64_t> add_text_item(std::int64_t owner, std::int64_t playlist_id, std::string_view content);
// Replaces the content of the playlist's text item `detail_id`; NoItem when the id names no text item.
TextItemResult update_text_item(std::int64_t owner, std::int64_t playlist_id, std::int64_t detail_id,
                                std::string_view content);

}  // namespace vesperon::controllers
