#pragma once
// Readers of EasyWorship song databases: the 2009 Paradox pair (Songs.DB with its memo file
// Songs.MB), the 6/7 SQLite pair (Songs.db with SongWords.db), any other SQLite song database, and
// the data folder below a folder the user picked. Every reader only reads (databases are opened
// read-only) and answers plain song entries for the song import of the store.
//
// Errors: every failure the user should see is an EasyWorshipImportError carrying its Indonesian
// text. A damaged 2009 file never raises beyond the two "cannot read / no records" messages: bad
// offsets, truncated blocks and broken memo pointers only give fewer songs or songs without lyrics.
// Threads: stateless; every function may run on any thread at the same time.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::easyworship {
namespace fs = std::filesystem;

class EasyWorshipImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SongEntry {
  std::string title;
  std::string lyrics;  // "" when no text passed the song-text test
  std::string chord;
  std::string category;
  std::string key;
  std::optional<std::string> tempo;  // null except from the generic reader, where it is text
  std::string note;
};

struct ReadResult {
  std::vector<SongEntry> songs;
  std::string source = "EasyWorship";
  std::string source_table;
  std::optional<std::vector<std::string>> warnings;  // only the 2009 reader gives them
};

// {"songs": [...], "source", "source_table"[, "warnings"]}, entry members in the import's order.
util::Json to_json(const ReadResult& result);
util::Json to_json(const SongEntry& entry);

// The 2009 reader. The memo file is the "Songs.MB" (any letter case) beside `songs_db`.
ReadResult read_easyworship_paradox(const fs::path& songs_db);
// The 6/7 pair of a data folder.
ReadResult read_easyworship_sqlite_pair(const fs::path& folder);
// Any SQLite file that looks like a song database.
ReadResult read_easyworship_sqlite(const fs::path& file);
// The data folder at or below `path` (a leading "~" is the home folder).
fs::path detect_easyworship_folder_path(const std::string& path);
// The right reader for the data folder at or below `path`.
ReadResult read_easyworship_folder(const std::string& path);

// Lyrics text of an RTF document: `bytes` are taken one character per byte (ISO 8859-1).
std::string rtf_to_text(std::string_view bytes);
// The same for RTF that is already UTF-8 text (the words column of the 6/7 databases).
std::string rtf_text_to_text(std::string_view utf8);
// True when the UTF-8 text plausibly is song lyrics (not a media name, an address or binary junk).
bool is_song_text(std::string_view text);
// The title's match key: lower-cased, only a-z and 0-9 kept.
std::string match_key(std::string_view text);
// 0 to 100: how well `title` is found in `memo_text`.
int title_match_score(std::string_view title, std::string_view memo_text);

}  // namespace vesperon::easyworship
