#pragma once
// The playlist payload of the Library page and of every playlist answer of its routes: id, name, date,
// count and one object per item. Pure functions over store records; any thread.
#include "store/playlist_store.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {

// {id, name, date ("10 Mar 2024 09:30" of the sort date, else the date), count, details}. An item:
// {id, sequence, type, content, song, library_status, recoverable, presentation}. Throws
// lyrics::LyricsEncodingError for song lyrics that are not UTF-8.
util::Json _playlist_payload(const store::Playlist& playlist);

// "%d %b %Y %H:%M" with English month names.
std::string playlist_date_text(const store::SongDate& date);

}  // namespace vesperon::controllers
