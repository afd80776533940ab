#pragma once
// Views of the store's song records with their slides: the Studio song payload that the Studio,
// presenter and output pages use, and the section model over a song list. Pure functions; any thread.
#include <vector>

#include "lyrics/split.hpp"
#include "store/song_store.hpp"
#include "util/json_io.hpp"

namespace vesperon::lyrics {

inline constexpr std::string_view UNTITLED_SONG = "Tanpa Judul";

// {id, title, artist, key, tempo, category, collection, note, lyrics, slides, text_style} in that order;
// the placeholder slide when the lyrics give none. Throws LyricsEncodingError for invalid UTF-8 lyrics.
util::Json build_studio_song_payload(const store::Song& song);
util::Json build_studio_song_payload(const store::Song& song, LyricsSplitter& splitter);

// The payloads of a whole song list, in order, as a JSON array (one splitter shared by all songs).
util::Json build_studio_song_payloads(const std::vector<store::Song>& songs);
// The same payload appended as script-safe JSON text (util::append_script_safe_json) without building
// the tree: the Studio writes one per song of the Library on every load.
void append_studio_song_payload(std::string& out, const store::Song& song, LyricsSplitter& splitter);

// build_lyric_section_model over the songs' lyrics (absent lyrics count as "").
util::Json build_lyric_section_model(const std::vector<store::Song>& songs);

}  // namespace vesperon::lyrics
