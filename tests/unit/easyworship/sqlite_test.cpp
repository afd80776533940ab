// The EasyWorship 6/7 pair reader and the generic SQLite song reader, over files made with the C API.
#include <gtest/gtest.h>

#include "easyworship/easyworship.hpp"
#include "easyworship/sqlite_text.hpp"
#include "fixtures/easyworship/paradox_writer.hpp"
#include "unit/easyworship/sqlite_fixture.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::easyworship {
namespace {
using testing::ew::make_pair;
using testing::ew::make_sqlite;

// Returns the message of the import error that read raises. Another exception type passes through
// and fails the test, and a read that succeeds gives "<no error>", which matches none of the
// expected messages.
template <typename Read>
std::string error_of(Read read) {
  try {
    read();
  } catch (const EasyWorshipImportError& error) {
    return error.what();
  }
  return "<no error>";
}

// Words are joined to songs by song_id against the song's rowid. Song 3 has a blank title and is
// dropped, which leaves 4 of 5 songs. The words rows with a NULL id and with '9x' belong to no
// song, and they raise neither an error nor a warning.
TEST(SqlitePair, SongsInTitleOrderWithTheirWordsCategoryAndNote) {
  TempDir dir;
  make_pair(dir.path(),
            "(1, 'zebra Song', 'Ana', '', 'Natal'), (2, 'Amazing <b>Grace</b>', 'John', '1779 Public', NULL), "
            "(3, '   ', 'x', 'y', 'z'), (4, 'bapa Kami', NULL, 'CCLI 1', ''), (5, 'Damai', '', '', '')",
            "(1, '{\\rtf1 Zebra words go here\\par line two}'), (2, X'7B5C72746631204772E2636520E9207D'), "
            "(4, 'old words'), (4, '{\\rtf1 Bapa kami}'), (NULL, 'lost'), ('9x', 'bad id')");
  const auto result = read_easyworship_sqlite_pair(dir.path());
  EXPECT_EQ(result.source_table, "Songs.db + SongWords.db");
  EXPECT_FALSE(result.warnings.has_value());
  ASSERT_EQ(result.songs.size(), 4u);
  EXPECT_EQ(result.songs[0].title, "Amazing Grace");
  // The literal is split because c and e are hex digits, which the escape \xA2 would otherwise
  // take in. In the blob the bytes E2 and E9 stand for one accented letter each and come out as
  // two UTF-8 bytes each.
  EXPECT_EQ(result.songs[0].lyrics, "Gr\xC3\xA2" "ce \xC3\xA9") << "blob words are bytes, one character each";
  EXPECT_EQ(result.songs[0].note, "John | 1779 Public");
  // The fixture's collation compares bytes, which would put "Damai" before "bapa Kami" because D
  // is 0x44 and b is 0x62. The expected order therefore has to come from the reader's side.
  EXPECT_EQ(result.songs[1].title, "bapa Kami") << "the collation sorts without regard to case";
  EXPECT_EQ(result.songs[1].lyrics, "Bapa kami") << "a later words row replaces an earlier one";
  EXPECT_EQ(result.songs[1].note, "CCLI 1");
  EXPECT_EQ(result.songs[2].title, "Damai");
  // A song without words is still imported, with empty lyrics.
  EXPECT_EQ(result.songs[2].lyrics, "") << "no words row";
  // \par becomes a line break, and the space after it ends the RTF control word, so it does not
  // show up in the text.
  EXPECT_EQ(result.songs[3].lyrics, "Zebra words go here\nline two");
  EXPECT_EQ(result.songs[3].category, "Natal");
  // Comparing the dumped text fixes the order of the fields too, and shows that empty fields are
  // written out, with an unset tempo as null.
  EXPECT_EQ(to_json(result.songs[3]).dump(), R"({"title":"zebra Song","lyrics":"Zebra words go here\nline two","chord":"","category":"Natal","key":"","tempo":null,"note":"Ana"})");
}

TEST(SqlitePair, EveryFailureHasItsMessage) {
  TempDir missing;
  make_sqlite(missing.path() / "Songs.db", "CREATE TABLE song (title TEXT);");
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite_pair(missing.path()); }),
            "Folder EasyWorship 6/7 harus berisi Songs.db dan SongWords.db");
  TempDir wrong;
  make_sqlite(wrong.path() / "SONGS.DB", "CREATE TABLE song (title TEXT);");
  make_sqlite(wrong.path() / "songwords.db", "CREATE TABLE word (song_id INTEGER, words TEXT);");
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite_pair(wrong.path()); }), "Struktur database EasyWorship 6/7 belum cocok");
  TempDir junk;
  // SQLite does not read the header when it opens a file, so junk is noticed at the first query
  // and reported as a wrong structure, not as a file that cannot be opened.
  testing::ew::write_file(junk.path() / "Songs.db", std::string(4096, 'j'));
  testing::ew::write_file(junk.path() / "SongWords.db", std::string(4096, 'j'));
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite_pair(junk.path()); }), "Struktur database EasyWorship 6/7 belum cocok");
  TempDir unopenable;
  // Folders with the database names pass the check that both names exist, but SQLite cannot open
  // them, which gives the separate message.
  std::filesystem::create_directories(unopenable.path() / "Songs.db");
  std::filesystem::create_directories(unopenable.path() / "SongWords.db");
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite_pair(unopenable.path()); }), "Database EasyWorship 6/7 tidak bisa dibaca");
  TempDir empty;
  // The structure is right here, but the one song has an empty title and is skipped, and a result
  // without songs counts as a failure.
  make_pair(empty.path(), "(1, '', 'a', 'b', 'c')", "");
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite_pair(empty.path()); }), "Tidak ada lagu EasyWorship 6/7 yang bisa diimport");
}

// The table "other" comes first and has a title column, yet the table with the song columns is
// chosen. Its name contains quotes, doubled in SQL, so the reader has to quote names properly to
// query it.
TEST(GenericSqlite, SectionColumnsFillEmptyLyricsInTableOrder) {
  TempDir dir;
  make_sqlite(dir.path() / "lagu.sqlite",
              "CREATE TABLE other (title TEXT, x TEXT); INSERT INTO other VALUES ('not this', 'x');"
              "CREATE TABLE \"my \"\"songs\"\"\" (SongTitle TEXT, Lyrics TEXT, Verse1 TEXT, Verse2 TEXT, Chorus TEXT, BPM INTEGER);"
              "INSERT INTO \"my \"\"songs\"\"\" VALUES ('Kasih', '', 'Bait satu', '', 'Reff <br>dua', 120),"
              "('Setia', 'Lirik &amp; isi', 'tidak dipakai', NULL, NULL, NULL), ('  ', 'tanpa judul', '', '', '', 1);");
  const auto result = read_easyworship_sqlite(dir.path() / "lagu.sqlite");
  EXPECT_EQ(result.source_table, "my \"songs\"");
  ASSERT_EQ(result.songs.size(), 2u);
  // Lyrics is empty, so the sections are joined with a blank line between them. The empty Verse2
  // is skipped and leaves no extra gap, and <br> turns into a line break while the space before it
  // stays.
  EXPECT_EQ(result.songs[0].lyrics, "Bait satu\n\nReff \ndua");
  EXPECT_EQ(result.songs[0].tempo, "120");
  // This row has lyrics of its own, so its Verse1 text is ignored.
  EXPECT_EQ(result.songs[1].lyrics, "Lirik & isi");
  EXPECT_EQ(result.songs[1].tempo, "");
}

TEST(GenericSqlite, TablesAreScoredAndColumnsFound) {
  using namespace sqlite_detail;
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::int64_t rows;
    int score;
  };
  // The first two cases differ only in the row count: a table named songs scores 9 with 3 rows and
  // 0 with none, so an empty table cannot win by its name.
  const std::vector<Case> cases = {
      {"songs", {"name"}, 3, 9},
      {"songs", {"name"}, 0, 0},
      {"items", {"SongTitle", "Lyrics", "Verse1", "Chorus", "Chords"}, 1, 15},
      {"lyric_store", {"text"}, 1, 9},
      {"misc", {"id", "value"}, 5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(table_score(c.name, c.rows, choose_columns(c.columns)), c.score) << c.name;
  // Names are compared without regard to case. Name is the first column, but the candidate
  // song_title stands before name in the list, so SONG_TITLE is found.
  EXPECT_EQ(find_column({"Name", "SONG_TITLE"}, {"title", "songtitle", "song_title", "name"}), "SONG_TITLE")
      << "candidates are tried in order before columns";
  EXPECT_EQ(find_column({"Title", "title"}, {"title"}), "title") << "the later of two alike columns stands";
  EXPECT_EQ(find_column({"id", "MainLyricsText"}, {"lyrics", "lyric"}), "MainLyricsText") << "contained candidate";
  EXPECT_EQ(find_column({"id"}, {"lyrics"}), std::nullopt);
  const auto chosen = choose_columns({"Title", "Verse", "Tag", "Category", "Chorus2"});
  // Tag counts as a lyric section, while Title and Category do not. The sections keep the order of
  // the columns.
  EXPECT_EQ(chosen.sections, (std::vector<std::string>{"Verse", "Tag", "Chorus2"}));
}

TEST(GenericSqlite, EveryFailureHasItsMessage) {
  TempDir dir;
  testing::ew::write_file(dir.path() / "junk.db", std::string(2048, 'z'));
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite(dir.path() / "junk.db"); }),
            "Format database EasyWorship belum cocok dengan importer");
  std::filesystem::create_directories(dir.path() / "folder.db");
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite(dir.path() / "folder.db"); }), "File database tidak bisa dibaca");
  make_sqlite(dir.path() / "none.db", "CREATE TABLE misc (id INTEGER); INSERT INTO misc VALUES (1);");
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite(dir.path() / "none.db"); }), "Tidak menemukan tabel lagu di database EasyWorship");
  // The table is accepted by its name and its lyrics column, so the failure comes one step later,
  // at the missing title, and has a different message from a database without a song table.
  make_sqlite(dir.path() / "notitle.db", "CREATE TABLE songs (lyrics TEXT); INSERT INTO songs VALUES ('x');");
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite(dir.path() / "notitle.db"); }),
            "Database terbaca, tapi kolom judul lagu tidak ditemukan");
  // A title of spaces and a NULL title are treated alike: both rows are skipped and no song is
  // left.
  make_sqlite(dir.path() / "blank.db", "CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('  '), (NULL);");
  EXPECT_EQ(error_of([&] { read_easyworship_sqlite(dir.path() / "blank.db"); }),
            "Database terbaca, tapi tidak ada lagu yang bisa diimport");
}

}  // namespace
}  // namespace vesperon::easyworship
