#pragma once
// The song list the pages keep in the browser: every song of the owner once, in listing order, as
// compact rows, with a validator cheap enough to poll. The validator is built from the file facts
// (name, size, modification time, inode) of the song and playlist folders, not from their content, so
// checking it reads no song file.
//
// Errors: listing the songs throws as the song store does. Threads: any request thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "store/song_store.hpp"

namespace vesperon::controllers {

// The column names of every row, in order.
inline constexpr const char* SONG_LIST_FIELDS[] = {"id",   "title",       "collection", "category", "key",
                                                   "note", "is_favorite", "lyrics",     "text_style"};

// {"fields": [...], "songs": [[id, title, collection, category, key, note, is_favorite, lyrics,
// text_style], ...]}. The text style is the song's own display style (an object, {} when it has none),
// which the Studio puts on air with the song.
std::string song_list_body(const std::vector<store::Song>& songs);

// A quoted validator of the owner's songs folder, and one of the playlists folder.
std::string songs_version(std::int64_t owner);
std::string playlists_version(std::int64_t owner);

// The body as an answer: 304 when the request's If-None-Match names `etag`, gzip when the client takes
// it; never cached without asking again.
http::Response validated_json(const http::Request& request, const std::string& etag, const std::string& body);

// gzip of the bytes (deflate level 6).
std::string gzip_bytes(std::string_view bytes);

}  // namespace vesperon::controllers
