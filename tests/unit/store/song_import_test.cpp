/*
 * Checks how a batch of songs in JSON is turned into album entries: which fields survive, which
 * entries count as duplicates, which ids are kept, and what reaches the disk. The tests call the
 * import for one owner, then compare its result with the files in a temporary library. A
 * successful import touches up to three files, the album and the catalogues of collections and
 * categories, and these have to change together or not at all. Files planted before the call stand
 * for an earlier library, a damaged file or a write that fails.
 */
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "store/song_service.hpp"
#include "store/song_store.hpp"
#include "unit/store/library_fixture.hpp"

namespace vesperon::store {
namespace {

using Names = std::vector<std::string>;

class SongImport : public testing::LibraryTest {
 protected:
  Names song_titles(std::int64_t owner) {
    Names out;
    for (const Song& song : JsonStore::list_songs(owner)) out.push_back(song.title + "|" + song.collection);
    return out;
  }
};

// The first entry carries what the import has to clean or drop: a padded title, a tempo as text, a
// number as flag, its own collection and owner, and an unknown member. The second has hardly any
// members, so it shows the defaults.
const Json TWO_SONGS = Json::parse(R"({"songs": [
    {"title": " Amazing Grace ", "lyrics": "Amazing grace\n", "category": "Natal", "tempo": "72", "is_favorite": 1,
     "collection": "ignored", "user_id": 9, "extra": "dropped", "created_at": "2020-01-02"},
    {"title": "Bapa", "lyrics": "Bapa engkau", "text_style": {"size": 3}}], "warnings": ["w"]})");

TEST_F(SongImport, WritesEntriesInOrderWithTheTargetCollection) {
  const ImportResult result = SongService::import_songs(1, TWO_SONGS, true, "  Hymns ");
  EXPECT_EQ(result.imported, 2);
  EXPECT_EQ(result.skipped, 0);
  ASSERT_EQ(result.songs.size(), 2u);
  const Json& first = result.songs[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // The exact list proves both the order and that "user_id" and "extra" were left out.
  EXPECT_EQ(keys, (Names{"id", "title", "collection", "category", "key", "tempo", "note", "lyrics", "chord",
                         "is_favorite", "text_style", "created_at"}));
  EXPECT_EQ(first["title"], "Amazing Grace");
  EXPECT_EQ(first["collection"], "Hymns");
  EXPECT_EQ(first["tempo"], 72);
  EXPECT_EQ(first["lyrics"], "Amazing grace\n");
  EXPECT_EQ(first["is_favorite"], true);
  EXPECT_EQ(first["created_at"], "2020-01-02");
  EXPECT_EQ(result.songs[1]["text_style"], Json::parse(R"({"size": 3})"));
  // The second entry brings no date, so this one was supplied by the import.
  EXPECT_TRUE(parse_date(result.songs[1]["created_at"]).has_value());

  EXPECT_EQ(read_json("db_song.json")["songs"], Json(result.songs));
  // "Default" is listed although no song went there. The second song has no category, and no blank
  // one is added for it.
  EXPECT_EQ(read_json("song_collections.json")["collections"], Json::array({"Default", "Hymns"}));
  EXPECT_EQ(read_json("song_categories.json")["categories"], Json::array({"Natal"}));
}

TEST_F(SongImport, DuplicatesAreJudgedWithinTheTargetCollection) {
  ASSERT_EQ(SongService::import_songs(1, TWO_SONGS).imported, 2);
  struct Case {
    std::string what;
    Json data;
    bool skip_duplicates;
    std::string collection;
    bool by_title;
    int imported;
    // The cases share one library and run in order, so each sees what the earlier ones imported.
    // "AMAZING grace?" is skipped by title because matching songs are already in "Default", while
    // "Youth" is still empty and takes the same title. An empty collection name means "Default".
    int skipped;
  } cases[] = {
      {"same file again", TWO_SONGS, true, "Default", false, 0, 2},
      {"title differs only in case and spaces", Json::parse(R"([{"title": "amazing GRACE", "lyrics": " Amazing grace"}])"),
       true, "", false, 0, 1},
      {"other lyrics are no exact duplicate", Json::parse(R"([{"title": "Amazing Grace!", "lyrics": "other"}])"), true,
       "Default", false, 1, 0},
      {"by title the punctuation is ignored", Json::parse(R"([{"title": "AMAZING grace?", "lyrics": "x"}])"), true,
       "Default", true, 0, 1},
      {"another collection is no duplicate", Json::parse(R"([{"title": "Amazing Grace!", "lyrics": "x"}])"), true,
       "Youth", true, 1, 0},
      {"within one input", Json::parse(R"([{"title": "Twice", "lyrics": "l"}, {"title": "Twice", "lyrics": "l "}])"),
       true, "Default", false, 1, 1},
      {"non-Latin titles never match by title", Json::parse(R"([{"title": "主", "lyrics": "1"}, {"title": "神", "lyrics": "2"}])"),
       true, "Default", true, 2, 0},
      {"duplicates allowed", TWO_SONGS, false, "Default", false, 2, 0},
      {"array with a number and a blank title", Json::parse(R"([3, {"title": " "}, {"title": "Solo"}])"), true,
       "Default", false, 1, 2},
      {"songs member drops non-objects uncounted", Json::parse(R"({"songs": [3, {"title": "Solo 2"}]})"), true,
       "Default", false, 1, 0},
      {"a single object", Json::parse(R"({"title": "Lone"})"), true, "Default", false, 1, 0},
      {"a number as title, a list as title", Json::parse(R"([{"title": 123}, {"title": ["x"]}])"), true, "Default",
       false, 1, 1},
      {"no entries", Json("text"), true, "Default", false, 0, 0},
  };
  for (const Case& c : cases) {
    const ImportResult result = SongService::import_songs(1, c.data, c.skip_duplicates, c.collection, c.by_title);
    EXPECT_EQ(result.imported, c.imported) << c.what;
    EXPECT_EQ(result.skipped, c.skipped) << c.what;
    EXPECT_EQ(result.songs.size(), static_cast<size_t>(c.imported)) << c.what;
  }
  // Every id stays unique across the repeated imports.
  std::set<std::int64_t> ids;
  // The import with duplicates allowed stored the same two songs again without ids, so equal
  // titles and lyrics must still end in different ids.
  const std::vector<Song> songs = JsonStore::list_songs(1);
  for (const Song& song : songs) ids.insert(song.id);
  EXPECT_EQ(ids.size(), songs.size());
}

TEST_F(SongImport, AFreeIdIsKeptATakenOneReplaced) {
  // 100 is taken by the stored song, the text "200" is accepted as the number 200, and 0 does not
  // count as an id. The last entry loses 200 because the second one of the same input has just
  // claimed it.
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [{"id": 100, "title": "Existing"}]})"));
  const ImportResult result = SongService::import_songs(
      1, Json::parse(R"([{"id": 100, "title": "Clash"}, {"id": "200", "title": "Free"}, {"id": 0, "title": "Zero"},
                         {"id": 200, "title": "Clash within input"}])"));
  ASSERT_EQ(result.imported, 4);
  EXPECT_NE(result.songs[0]["id"], 100);
  EXPECT_EQ(result.songs[1]["id"], 200);
  EXPECT_NE(result.songs[2]["id"], 0);
  EXPECT_NE(result.songs[3]["id"], 200);
}

TEST_F(SongImport, NothingImportedWritesNothingButTheAlbum) {
  const ImportResult result = SongService::import_songs(1, Json::parse(R"([{"title": ""}, 5])"));
  EXPECT_EQ(result.imported, 0);
  EXPECT_EQ(result.skipped, 2);
  EXPECT_TRUE(exists("db_song.json"));
  EXPECT_FALSE(exists("song_collections.json"));
  EXPECT_FALSE(exists("song_categories.json"));
}

TEST_F(SongImport, AnUnreadableSongFileStopsTheImportBeforeAnyWrite) {
  // A damaged file does not tell whose songs it holds, so it stops the import for owner 2 as well.
  write("broken.json", "{");
  EXPECT_THROW(SongService::import_songs(2, TWO_SONGS), DamagedFileError);
  EXPECT_FALSE(exists("db_song.json"));
  EXPECT_FALSE(exists("song_collections.json"));
}

TEST_F(SongImport, AFailedTransactionLeavesAlbumAndCataloguesAsTheyWere) {
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [{"id": 1, "title": "Old"}]})"));
  write_json("song_collections.json", Json{{"collections", {"Default"}}});
  write_json("song_categories.json", Json{{"categories", {"Lama"}}});
  // The raw bytes are kept, so a rewrite with equal content but other formatting would fail too.
  const std::string album = read("db_song.json");
  const std::string collections = read("song_collections.json");
  const std::string categories = read("song_categories.json");
  {
    // The last of the three files cannot be replaced.
    const int fd = ::open((songs() / "song_categories.json").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Needs a file system that has these flags, and setting the immutable one needs the matching
    // privilege; without them the test fails here rather than passing for nothing.
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    // EXPECT and not ASSERT: the flag must be cleared below even after a failure, or the file
    // could not be deleted with the temporary library.
    EXPECT_THROW(SongService::import_songs(1, TWO_SONGS, true, "Baru"), util::IoError);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  }
  EXPECT_EQ(read("db_song.json"), album);
  EXPECT_EQ(read("song_collections.json"), collections);
  EXPECT_EQ(read("song_categories.json"), categories);
  // No staged or backup file may stay behind after the rollback.
  for (const auto& entry : fs::directory_iterator(songs()))
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

}  // namespace
}  // namespace vesperon::store
