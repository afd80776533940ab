#pragma once
// The JSON views of songs and playlists that the "/library" routes answer with: the Library song
// payload (also the song import answers) and the playlist payload with its items. Pure functions over
// store records; any thread. Throw lyrics::LyricsEncodingError for lyrics that are not UTF-8.
#include "store/playlist_store.hpp"
#include "store/song_store.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {

// {id, title, note, collection, category, key, tempo, lyrics, chord, is_favorite, created_at,
// text_style, slides}, every text defaulted ("Tanpa Judul", "Default", ""), tempo "" when empty or 0,
// created_at "" for a song without a file (one made from a snapshot).
util::Json _song_payload(const store::Song& song);

// {id, name, date ("%d %b %Y %H:%M" of the sort date), count, details}; one detail object per item in
// sequence order: {id, sequence, type, content, song, library_status, recoverable, presentation}.
util::Json _playlist_payload(const store::Playlist& playlist);

// The "date" text of a playlist payload: "10 Mar 2024 09:30" (English month, 24-hour time).
std::string playlist_date_text(const store::SongDate& date);

}  // namespace vesperon::controllers
