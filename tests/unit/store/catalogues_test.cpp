/*
 * Checks how the lists of song collections and categories are normalised, read, created, renamed
 * and deleted, both in the returned values and in the JSON files on disk. Each fixture test starts
 * from an empty temporary songs folder, writes song or catalogue files, calls JsonStore or
 * SongService, then reads the files back. Names come from two places, the catalogue file and the
 * songs themselves, so a test often has to set up or inspect both. Within one test the calls build
 * on each other's files, so their order matters.
 */
#include <gtest/gtest.h>

#include "store/song_service.hpp"
#include "store/song_store.hpp"
#include "unit/store/library_fixture.hpp"

namespace vesperon::store {
namespace {

using Names = std::vector<std::string>;

// The two file helpers read the stored JSON directly instead of asking JsonStore, whose getters
// can themselves write the catalogue. If the list is absent or is not made of strings, get throws
// and gtest reports a failure.
class Catalogues : public testing::LibraryTest {
 protected:
  Names collections_file() { return read_json("song_collections.json")["collections"].get<Names>(); }
  Names categories_file() { return read_json("song_categories.json")["categories"].get<Names>(); }
  Names song_titles(std::int64_t owner) {
    Names out;
    for (const Song& song : JsonStore::list_songs(owner)) out.push_back(song.title);
    return out;
  }
};

// Both functions trim names, drop blanks and keep the first spelling of names that differ only in
// case. Collections keep the given order behind Default; categories are sorted by byte value, so
// capitals come before small letters: Hymns, Youth, default. Default has no special place among
// categories.
TEST(CatalogueNormalisation, DefaultFirstCaseDuplicatesDroppedCategoriesSorted) {
  struct Case {
    Names given;
    Names collections;
    Names categories;
  } cases[] = {
      {{}, {"Default"}, {}},
      {{" Hymns ", "hymns", "", "default", "Youth"}, {"Default", "Hymns", "Youth"}, {"Hymns", "Youth", "default"}},
      {{"advent", "Easter", "Advent"}, {"Default", "advent", "Easter"}, {"Easter", "advent"}},
      {{"Zebra", "advent"}, {"Default", "Zebra", "advent"}, {"Zebra", "advent"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_collections(c.given), c.collections);
    EXPECT_EQ(normalize_categories(c.given), c.categories);
  }
}

TEST_F(Catalogues, ListingJoinsTheSongsNamesAndWritesThemBack) {
  // Song e carries its own user_id, which overrides the album's, so its collection stays out of
  // owner 1's list. Song c uses the older song_collection member and still counts.
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [
      {"title": "a", "collection": "hymns", "category": "advent"}, {"title": "b", "collection": "Hymns"},
      {"title": "c", "song_collection": "Anak", "category": "Advent"}, {"title": "d", "category": "  "},
      {"title": "e", "collection": "Other Owner", "user_id": 2}]})"));
  // The names do not follow song order: Anak comes before Hymns, and the spelling Hymns wins
  // although song a says hymns.
  EXPECT_EQ(JsonStore::get_song_collections(1), (Names{"Default", "Anak", "Hymns"}));
  EXPECT_EQ(collections_file(), (Names{"Default", "Anak", "Hymns"}));
  const std::vector<Song> songs = JsonStore::list_songs(1);
  // advent and Advent count as one category and the blank one of song d is dropped, which leaves
  // one. Only the size is checked, not which spelling survives.
  EXPECT_EQ(JsonStore::get_song_categories(1, &songs).size(), 1u);
  EXPECT_EQ(categories_file().size(), 1u);
}

TEST_F(Catalogues, BrokenOrWronglyShapedFilesReadAsTheirDefault) {
  struct Case {
    std::string bytes;
  } cases[] = {{"not json"}, {"\xEF\xBB\xBF{\"collections\": [\"X\"]}"}, {"[\"X\"]"}, {"{\"collections\": \"X\"}"}};
  for (const Case& c : cases) {
    // There are no songs here, so a surviving X could only have come from the file. The second
    // case would be valid JSON but for its byte-order mark, and its X is discarded too.
    write("song_collections.json", c.bytes);
    EXPECT_EQ(JsonStore::get_song_collections(1), Names{"Default"}) << c.bytes;
    // Reading also repairs the file: the unusable bytes are replaced by the default list.
    EXPECT_EQ(collections_file(), Names{"Default"}) << c.bytes;
  }
  write("song_categories.json", "{\"categories\": [\"advent\", \"Easter\", \"Advent\"]}");
  EXPECT_EQ(JsonStore::get_song_categories(1), (Names{"Easter", "advent"}));
  EXPECT_EQ(categories_file(), (Names{"Easter", "advent"}));
}

TEST_F(Catalogues, AnUnchangedCatalogueIsNotRewritten) {
  write("song_collections.json", "{\"collections\":[\"Default\",\"Youth\"]}");
  EXPECT_EQ(JsonStore::get_song_collections(1), (Names{"Default", "Youth"}));
  // Compares raw bytes rather than parsed names, so a rewrite that changed only the layout would
  // fail as well.
  EXPECT_EQ(read("song_collections.json"), "{\"collections\":[\"Default\",\"Youth\"]}");
}

TEST_F(Catalogues, CreatingKeepsTheFirstSpelling) {
  EXPECT_EQ(SongService::create_song_collection(1, "  Youth "), "Youth");
  const std::string before = read("song_collections.json");
  // Creating an existing name in another case is not an error: it returns the stored spelling and
  // leaves the file as it was.
  EXPECT_EQ(SongService::create_song_collection(1, "youth"), "Youth");
  EXPECT_EQ(read("song_collections.json"), before);
  EXPECT_EQ(SongService::create_song_collection(1, "   "), std::nullopt);
  EXPECT_EQ(SongService::create_song_category(1, "Natal"), "Natal");
  EXPECT_EQ(SongService::create_song_category(1, "NATAL"), "Natal");
  EXPECT_EQ(categories_file(), Names{"Natal"});
}

TEST_F(Catalogues, RenamingACollectionRefusalsAndMessages) {
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [
      {"title": "a", "collection": "Youth"}, {"title": "b", "song_collection": "youth"},
      {"title": "c", "collection": "Youth", "user_id": 2}]})"));
  // No song uses Empty, so it exists only in the catalogue file. The cases below need it twice: as
  // a name already taken, and as a rename that touches no song.
  SongService::create_song_collection(1, "Empty");
  struct Case {
    std::string old_name, new_name;
    bool success;
    std::string message;
  } cases[] = {
      {"", "x", false, "Nama koleksi tidak valid"},
      {"Youth", "  ", false, "Nama koleksi tidak valid"},
      {"DEFAULT", "x", false, "Koleksi Default tidak bisa diedit"},
      {"Missing", "x", false, "Koleksi tidak ditemukan"},
      {"Youth", "Default", false, "Nama koleksi sudah ada"},
      {"Youth", "empty", false, "Nama koleksi sudah ada"},
      {" Youth ", "youth", true, "Koleksi Youth berhasil diubah menjadi youth untuk 2 lagu."},
      {"Empty", "Kosong", true, "Koleksi Empty berhasil diubah menjadi Kosong"},
  };
  // The cases run in order on the same files, so the two successful renames must stay last. Youth
  // to youth is allowed because the only match is the name being renamed. It counts songs a and b
  // but not c, which belongs to owner 2; with no songs, the message leaves out the count.
  for (const Case& c : cases) {
    const CatalogueResult result = SongService::update_song_collection(1, c.old_name, c.new_name);
    EXPECT_EQ(result.success, c.success) << c.old_name << " -> " << c.new_name;
    EXPECT_EQ(result.message, c.message);
  }
  const Json album = read_json("db_song.json");
  EXPECT_EQ(album["songs"][0]["collection"], "youth");
  // The legacy member stays; the new member takes precedence on reading.
  EXPECT_EQ(album["songs"][1]["song_collection"], "youth");
  EXPECT_EQ(album["songs"][1]["collection"], "youth");
  EXPECT_EQ(album["songs"][2]["collection"], "Youth");  // another owner's song
  EXPECT_EQ(collections_file(), (Names{"Default", "Kosong", "youth"}));
}

TEST_F(Catalogues, RenamingACategory) {
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [
      {"title": "a", "category": " Natal "}, {"title": "b", "category": "Paskah"}]})"));
  // The stored value " Natal " is matched after trimming and ignoring case, while the message
  // repeats the caller's spelling, natal.
  EXPECT_EQ(SongService::update_song_category(1, "natal", "Christmas").message,
            "Kategori natal berhasil diubah menjadi Christmas untuk 1 lagu.");
  EXPECT_EQ(SongService::update_song_category(1, "Christmas", "paskah").message, "Nama kategori sudah ada");
  EXPECT_EQ(SongService::update_song_category(1, "Nope", "x").message, "Kategori tidak ditemukan");
  EXPECT_EQ(SongService::update_song_category(1, "", "x").message, "Nama kategori tidak valid");
  EXPECT_EQ(read_json("db_song.json")["songs"][0]["category"], "Christmas");
  EXPECT_EQ(categories_file(), (Names{"Christmas", "Paskah"}));
}

TEST_F(Catalogues, DeletingACollectionDeletesItsSongs) {
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [
      {"title": "a", "collection": "Youth"}, {"title": "keep", "collection": "Hymns"}, {"title": "b", "collection": "youth"}]})"));
  // This file has no user_id, yet its song counts as owner 1's: a and b from the album plus c make
  // the 3 in the message. Song d names owner 2 and must survive.
  write_json("single.json", Json{{"title", "c"}, {"collection", "Youth"}});
  write_json("other.json", Json{{"title", "d"}, {"collection", "Youth"}, {"user_id", 2}});
  struct Case {
    std::string name;
    bool success;
    std::string message;
  } cases[] = {
      {" ", false, "Nama koleksi tidak valid"},
      {"default", false, "Koleksi Default tidak bisa dihapus"},
      {"Nope", false, "Koleksi tidak ditemukan"},
      {"Youth", true, "Koleksi Youth berhasil dihapus bersama 3 lagu."},
  };
  for (const Case& c : cases) {
    const CatalogueResult result = SongService::delete_song_collection(1, c.name);
    EXPECT_EQ(result.success, c.success) << c.name;
    EXPECT_EQ(result.message, c.message);
  }
  EXPECT_EQ(song_titles(1), Names{"keep"});
  // A file holding a single song is removed as a whole, whereas the album stays with its remaining
  // song.
  EXPECT_FALSE(exists("single.json"));
  EXPECT_EQ(song_titles(2), Names{"d"});
  SongService::create_song_collection(1, "Spare");
  EXPECT_EQ(SongService::delete_song_collection(1, "spare").message, "Koleksi spare berhasil dihapus");
  EXPECT_EQ(collections_file(), (Names{"Default", "Hymns"}));
}

TEST_F(Catalogues, DeletingACategoryKeepsItsSongs) {
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [
      {"title": "a", "category": "Natal"}, {"title": "b", "category": "natal "}, {"title": "c", "category": "Paskah"}]})"));
  EXPECT_EQ(SongService::delete_song_category(1, "Natal").message, "Kategori Natal berhasil dihapus dari 2 lagu.");
  EXPECT_EQ(song_titles(1), (Names{"a", "b", "c"}));
  const Json album = read_json("db_song.json");
  // The category is blanked, not removed from the song. Song b's "natal " matches too, which gives
  // the count of 2.
  EXPECT_EQ(album["songs"][0]["category"], "");
  EXPECT_EQ(album["songs"][1]["category"], "");
  EXPECT_EQ(categories_file(), Names{"Paskah"});
  SongService::create_song_category(1, "Unused");
  EXPECT_EQ(SongService::delete_song_category(1, "Unused").message, "Kategori Unused berhasil dihapus");
  // The second delete finds the name neither in the file nor in a song, so it is refused as
  // unknown.
  EXPECT_EQ(SongService::delete_song_category(1, "Unused").message, "Kategori tidak ditemukan");
  EXPECT_EQ(SongService::delete_song_category(1, "").message, "Nama kategori tidak valid");
}

}  // namespace
}  // namespace vesperon::store
