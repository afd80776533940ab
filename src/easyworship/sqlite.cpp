// The SQLite readers: the EasyWorship 6/7 pair and any other song database, found by scoring its
// tables and columns. Databases are opened read-only through the SQLite C API and closed in every case.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <unordered_map>

#include "easyworship/easyworship.hpp"
#include "easyworship/html_entities.hpp"
#include "easyworship/regex.hpp"
#include "easyworship/sqlite_text.hpp"
#include "easyworship/utf8.hpp"
#include "util/text.hpp"

namespace vesperon::easyworship {
namespace {

// A failure of SQLite itself, turned into the reader's own message by the caller.
struct DatabaseFailure {};

// sqlite3_close_v2 accepts null and puts off the real close while statements are still
// unfinalized, so the order in which the owners are destroyed does not matter.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, Closer>;
struct Finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// The handle gets its owner before the result is tested, because SQLite usually hands one out even
// when opening fails, and that one must be closed too.
std::optional<Database> open_read_only(const fs::path& path) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  Database db(handle);
  if (rc != SQLITE_OK) return std::nullopt;
  return db;
}

// Gives an owned statement or throws DatabaseFailure, so a missing table or column shows up here,
// before any row is read.
Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw DatabaseFailure{};
  }
  return Statement(statement);
}

// True means a row is ready and false means the rows are finished. Any other result, a busy or
// damaged database included, throws, so a loop over this never takes an error for the end.
bool step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DatabaseFailure{};
}

std::string column_bytes(sqlite3_stmt* statement, int column) {
  // The blob pointer is fetched before the byte count, the order SQLite recommends. It is null for
  // NULL and for an empty blob, and both become an empty string.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

// A value as text: numbers in their decimal form, text and blobs as UTF-8 with invalid bytes dropped.
std::string value_text(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(statement, column);
      char buffer[64];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
      std::string text(buffer, end);
      // std::to_chars writes 120.0 as "120", so ".0" is added to keep the number recognisable as a
      // float. The letters in the search leave exponents, "inf" and "nan" as they are.
      if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
      return text;
    }
    default:
      return detail::utf8_dropping_invalid(column_bytes(statement, column));
  }
}

// Keeps NULL apart from an empty text, a difference that `clean` then drops by giving an empty
// string for both.
std::optional<std::string> cleaned_value(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return value_text(statement, column);
}

std::string clean(sqlite3_stmt* statement, int column) {
  const auto value = cleaned_value(statement, column);
  return value ? clean_text(*value) : std::string();
}

// Doubles inner quotes, so a"b becomes "a""b". The names come from the database being read and
// cannot be bound as parameters, so they must be quoted before they go into a statement.
std::string quoted_identifier(std::string_view identifier) {
  std::string out = "\"";
  for (const char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// SQLite passes the texts with their lengths and without a promised NUL at the end, so both are
// built from pointer and length. The result follows the collation contract: negative, zero or
// positive.
int compare_lowered(void*, int left_length, const void* left, int right_length, const void* right) {
  const std::string a = util::to_lower(
      detail::utf8_dropping_invalid({static_cast<const char*>(left), static_cast<std::size_t>(left_length)}));
  const std::string b = util::to_lower(
      detail::utf8_dropping_invalid({static_cast<const char*>(right), static_cast<std::size_t>(right_length)}));
  return a < b ? -1 : (a == b ? 0 : 1);
}

// `lower_name` must already be lower case, since only the folder's entries are lowered. An
// unreadable folder gives nothing, just like one without the file.
std::optional<fs::path> entry_named(const fs::path& folder, std::string_view lower_name) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (util::ascii_lower(it->path().filename().string()) == lower_name) return it->path();
  return std::nullopt;
}

// RTF words: blobs are bytes (one character each), text is already UTF-8.
std::string words_text(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_BLOB:
      return rtf_to_text(column_bytes(statement, column));
    default:
      return rtf_text_to_text(value_text(statement, column));
  }
}

// Brings ids of different storage types to one integer, so both databases can be joined on it.
// Text must be a whole number after trimming: " 12 " gives 12, while "12a" or a number too large
// for 64 bits gives nothing.
std::optional<std::int64_t> song_id(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return sqlite3_column_int64(statement, column);
    default: {
      const std::string text = std::string(util::trim(value_text(statement, column)));
      std::int64_t id = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return id;
    }
  }
}

// Joins in memory, because the words and the songs live in two separate databases: first a map
// from song id to text, then one entry for each song row. Songs without words stay with empty
// lyrics, songs without a title are dropped, and if several word rows name one song the last one
// read stays.
std::vector<SongEntry> read_pair(sqlite3* songs, sqlite3* words) {
  std::unordered_map<std::int64_t, std::string> words_by_song;
  // Both statements are prepared before either is stepped, so a database with a different
  // structure fails before any RTF is converted.
  auto word_rows = prepare(words, "SELECT song_id, words FROM word");
  auto song_rows = prepare(songs, "SELECT rowid, title, author, copyright, tags FROM song ORDER BY title");
  while (step(word_rows.get()))
    if (const auto id = song_id(word_rows.get(), 0)) words_by_song[*id] = words_text(word_rows.get(), 1);
  std::vector<SongEntry> entries;
  while (step(song_rows.get())) {
    SongEntry entry;
    entry.title = clean(song_rows.get(), 1);
    if (entry.title.empty()) continue;
    if (const auto it = words_by_song.find(sqlite3_column_int64(song_rows.get(), 0)); it != words_by_song.end())
      entry.lyrics = it->second;
    entry.category = clean(song_rows.get(), 4);
    const std::string author = clean(song_rows.get(), 2);
    const std::string copyright = clean(song_rows.get(), 3);
    entry.note = author.empty() ? copyright : (copyright.empty() ? author : author + " | " + copyright);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

ReadResult read_easyworship_sqlite_pair(const fs::path& folder) {
  const auto songs_path = entry_named(folder, "songs.db");
  const auto words_path = entry_named(folder, "songwords.db");
  if (!songs_path || !words_path) throw EasyWorshipImportError("Folder EasyWorship 6/7 harus berisi Songs.db dan SongWords.db");
  auto songs = open_read_only(*songs_path);
  auto words = open_read_only(*words_path);
  // The collation has to be registered before read_pair prepares its query: if the title column is
  // declared with it, SQLite refuses the ORDER BY while the name is unknown. The checks on the
  // left keep an unopened database from being dereferenced.
  if (!songs || !words ||
      sqlite3_create_collation((*songs).get(), "UTF8_U_CI", SQLITE_UTF8, nullptr, compare_lowered) != SQLITE_OK)
    throw EasyWorshipImportError("Database EasyWorship 6/7 tidak bisa dibaca");
  ReadResult result;
  try {
    result.songs = read_pair(songs->get(), words->get());
  } catch (const DatabaseFailure&) {
    throw EasyWorshipImportError("Struktur database EasyWorship 6/7 belum cocok");
  }
  if (result.songs.empty()) throw EasyWorshipImportError("Tidak ada lagu EasyWorship 6/7 yang bisa diimport");
  result.source_table = "Songs.db + SongWords.db";
  return result;
}

namespace {

struct Candidates {
  const char* field;
  std::vector<std::string> names;
};

// The order of the rows is part of the contract: choose_columns stores its results by position,
// and table_score and read_best_table read them back through TITLE, LYRICS and the other index
// constants. Within a row, earlier names win on an exact match.
const std::vector<Candidates>& field_candidates() {
  static const std::vector<Candidates> fields = {
      {"title", {"title", "songtitle", "song_title", "name"}},
      {"lyrics", {"lyrics", "lyric", "words", "songtext", "song_text", "text", "content"}},
      {"chord", {"chord", "chords"}},
      {"category", {"category", "theme", "type"}},
      {"key", {"key", "songkey", "song_key", "defaultkey", "default_key"}},
      {"tempo", {"tempo", "bpm"}},
      {"note", {"note", "notes", "comment", "comments", "memo"}},
  };
  return fields;
}

const std::vector<std::string> SECTION_WORDS = {"verse", "chorus", "bridge", "prechorus", "pre_chorus", "ending", "tag"};

// "Song_Title", "song title" and "SONGTITLE" all become "songtitle", so column, table and
// candidate names are compared without regard to case or separators.
std::string normal_form(std::string_view name) { return match_key(name); }

}  // namespace

namespace sqlite_detail {

// Tries exact names first, in candidate order, and only then names that contain a candidate, in
// column order. An exact "name" therefore beats a column "SongTitle2" that merely contains
// "title". If two columns share a normal form, the exact pass gives the later one.
std::optional<std::string> find_column(const std::vector<std::string>& columns, const std::vector<std::string>& candidates) {
  std::map<std::string, std::string> by_normal;
  for (const auto& column : columns) by_normal[normal_form(column)] = column;
  for (const auto& candidate : candidates)
    if (const auto it = by_normal.find(normal_form(candidate)); it != by_normal.end()) return it->second;
  for (const auto& column : columns) {
    const std::string normal = normal_form(column);
    for (const auto& candidate : candidates)
      if (normal.find(normal_form(candidate)) != std::string::npos) return column;
  }
  return std::nullopt;
}

// Each field is looked up on its own, so one column can serve two fields: "SongTitleText" contains
// both "title" and "text". Section columns such as "verse1" or "chorus" are collected only from
// columns that no field took, and keep their table order.
TableColumns choose_columns(const std::vector<std::string>& columns) {
  TableColumns chosen;
  for (std::size_t i = 0; i < field_candidates().size(); ++i) chosen.fields[i] = find_column(columns, field_candidates()[i].names);
  for (const auto& column : columns) {
    const bool taken = std::any_of(chosen.fields.begin(), chosen.fields.end(), [&](const auto& f) { return f == column; });
    if (taken) continue;
    const std::string normal = normal_form(column);
    if (std::any_of(SECTION_WORDS.begin(), SECTION_WORDS.end(),
                    [&](const std::string& word) { return normal.find(normal_form(word)) != std::string::npos; }))
      chosen.sections.push_back(column);
  }
  return chosen;
}

// Rates how much a table looks like a song list, from 0 to 19. A table "songs" with title and
// lyrics columns gets 4 + 5 + 5 = 14. A table without rows gets 0 whatever its columns, and
// scored_tables then leaves it out.
int table_score(std::string_view name, std::int64_t rows, const TableColumns& columns) {
  if (rows <= 0) return 0;
  const std::string normal = normal_form(name);
  int score = 0;
  if (normal.find("song") != std::string::npos || normal.find("lyric") != std::string::npos) score += 4;
  if (columns.fields[TITLE]) score += 5;
  if (columns.fields[LYRICS]) score += 5;
  if (!columns.sections.empty()) score += 3;
  if (columns.fields[CHORD]) score += 2;
  return score;
}

}  // namespace sqlite_detail

namespace {
using namespace sqlite_detail;

struct Table {
  std::string name;
  std::vector<std::string> columns;
  std::int64_t rows = 0;
  int score = 0;
};

// Reads the table names to the end before it opens a query on any of them, then keeps the tables
// with a score above zero.
std::vector<Table> scored_tables(sqlite3* db) {
  std::vector<std::string> names;
  auto list = prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (step(list.get())) names.push_back(value_text(list.get(), 0));
  std::vector<Table> tables;
  for (auto& name : names) {
    Table table;
    table.name = name;
    // Column 1 of each table_info row is the column's name.
    auto info = prepare(db, "PRAGMA table_info(" + quoted_identifier(name) + ")");
    while (step(info.get())) table.columns.push_back(value_text(info.get(), 1));
    // A table that cannot be counted is treated as empty and so drops out, while the other tables
    // are still considered.
    try {
      auto count = prepare(db, "SELECT COUNT(*) FROM " + quoted_identifier(name));
      if (step(count.get())) table.rows = sqlite3_column_int64(count.get(), 0);
    } catch (const DatabaseFailure&) {
      table.rows = 0;
    }
    table.score = table_score(name, table.rows, choose_columns(table.columns));
    if (table.score > 0) tables.push_back(std::move(table));
  }
  return tables;
}

// Picks the table with the highest score, selects just the columns it needs, and makes one entry
// for each titled row. Equal scores are settled by row count, then by name and columns, so the
// choice does not depend on the order in which SQLite lists the tables.
ReadResult read_best_table(sqlite3* db) {
  auto tables = scored_tables(db);
  if (tables.empty()) throw EasyWorshipImportError("Tidak menemukan tabel lagu di database EasyWorship");
  const Table& best = *std::max_element(tables.begin(), tables.end(), [](const Table& a, const Table& b) {
    return std::tie(a.score, a.rows, a.name, a.columns) < std::tie(b.score, b.rows, b.name, b.columns);
  });
  const TableColumns chosen = choose_columns(best.columns);
  // A table can get this far on its name, lyrics or sections alone, but without a title no entry
  // could be kept.
  if (!chosen.fields[TITLE]) throw EasyWorshipImportError("Database terbaca, tapi kolom judul lagu tidak ditemukan");
  std::vector<std::string> selected;
  // Gives a column's place in the SELECT list and adds the column on first use. A column shared by
  // two fields is selected once and read twice, and the place doubles as the result column number,
  // so `selected` must keep its order until the SQL is built.
  auto index_of = [&selected](const std::string& column) {
    const auto it = std::find(selected.begin(), selected.end(), column);
    if (it != selected.end()) return static_cast<int>(it - selected.begin());
    selected.push_back(column);
    return static_cast<int>(selected.size() - 1);
  };
  std::array<int, FIELD_COUNT> field_at{};
  // -1 marks a field the table does not have; `field` turns it into an empty string without asking
  // SQLite.
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) field_at[i] = chosen.fields[i] ? index_of(*chosen.fields[i]) : -1;
  std::vector<int> section_at;
  for (const auto& column : chosen.sections) section_at.push_back(index_of(column));
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < selected.size(); ++i) sql += (i ? ", " : "") + quoted_identifier(selected[i]);
  sql += " FROM " + quoted_identifier(best.name);
  auto rows = prepare(db, sql);
  ReadResult result;
  const auto field = [&](sqlite3_stmt* row, std::size_t which) {
    return field_at[which] < 0 ? std::string() : clean(row, field_at[which]);
  };
  while (step(rows.get())) {
    SongEntry entry;
    entry.title = field(rows.get(), TITLE);
    if (entry.title.empty()) continue;
    entry.lyrics = field(rows.get(), LYRICS);
    // Sections are used only when the lyrics column is absent or empty, so text is not doubled.
    // They are joined in table order with a blank line between them: "A", an empty one and "B"
    // give "A", a blank line and "B".
    if (entry.lyrics.empty() && !section_at.empty()) {
      for (const int at : section_at)
        if (std::string part = clean(rows.get(), at); !part.empty())
          entry.lyrics += (entry.lyrics.empty() ? "" : "\n\n") + part;
    }
    entry.chord = field(rows.get(), CHORD);
    entry.category = field(rows.get(), CATEGORY);
    entry.key = field(rows.get(), KEY);
    entry.tempo = field(rows.get(), TEMPO);
    entry.note = field(rows.get(), NOTE);
    result.songs.push_back(std::move(entry));
  }
  if (result.songs.empty()) throw EasyWorshipImportError("Database terbaca, tapi tidak ada lagu yang bisa diimport");
  result.source_table = best.name;
  return result;
}

}  // namespace

// Turns SQLite failures into the import error that callers expect; the more specific import errors
// thrown by read_best_table pass through unchanged.
ReadResult read_easyworship_sqlite(const fs::path& file) {
  auto db = open_read_only(file);
  if (!db) throw EasyWorshipImportError("File database tidak bisa dibaca");
  try {
    return read_best_table(db->get());
  } catch (const DatabaseFailure&) {
    throw EasyWorshipImportError("Format database EasyWorship belum cocok dengan importer");
  }
}

std::string clean_text(std::string_view value) {
  static const detail::Regex line_tags(R"(<br\s*/?>|</p\s*>)", true);
  static const detail::Regex tags("<[^>]+>");
  static const detail::Regex paragraph(R"(\\par[d]?)");
  static const detail::Regex control_word(R"(\\[a-z]+-?\d* ?)");
  static const detail::Regex brace("[{}]");
  static const detail::Regex crlf("\r\n?");
  static const detail::Regex blank_runs("\n{3,}");
  std::string text = detail::utf8_dropping_invalid(value);
  std::erase(text, '\0');
  // Line-breaking tags become line ends before the other tags are deleted; the other way round,
  // "One<br>Two" would end up as "OneTwo".
  text = tags.replace(line_tags.replace(text, "\n"), "");
  // The same order matters here: the general control-word pattern also matches paragraph marks and
  // would delete them without leaving a line end.
  text = brace.replace(control_word.replace(paragraph.replace(text, "\n"), ""), "");
  // Entities are decoded after the tags are gone, so an escaped "&lt;b&gt;" stays in the text as
  // "<b>" instead of being removed as a tag.
  text = detail::unescape_html(text);
  // Line ends are unified first, because the blank-line pattern counts consecutive LFs and would
  // miss a run of CR LF pairs.
  return detail::strip_text(blank_runs.replace(crlf.replace(text, "\n"), "\n\n"));
}

}  // namespace vesperon::easyworship
