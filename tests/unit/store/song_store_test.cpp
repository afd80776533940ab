/*
 * Exercises the song store on real JSON files in a temporary library: listing, searching, paging,
 * creating, editing and deleting songs, and resetting the storage. Most tests plant files of
 * different shapes (an album object, a bare array or a single song), call the store, and compare
 * both the returned songs and the files afterwards. Two rules run through them: a song belongs to
 * the owner its entry or album names, and its id is either written in the entry or derived from
 * file, position and title. The small conversion rules for dates, tempo, flags, ids and slugs are
 * checked by tables, without a library.
 */
#include "store/song_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/store_files.hpp"
#include "unit/store/library_fixture.hpp"
#include "store/song_service.hpp"
#include "util/stable_id.hpp"
#include "util/text.hpp"

namespace vesperon::store {
namespace {

using testing::LibraryTest;

// Keeps the order of the listing, so comparing the result also checks the sorting.
std::vector<std::string> titles(const std::vector<Song>& songs) {
  std::vector<std::string> out;
  for (const Song& song : songs) out.push_back(song.title);
  return out;
}

// The pointer leads into the given vector and is good only while that vector lives; it is null
// when no title matches exactly. With equal titles the first one wins.
const Song* by_title(const std::vector<Song>& songs, std::string_view title) {
  for (const Song& song : songs)
    if (song.title == title) return &song;
  return nullptr;
}

// Shares its name with a type of the store, which is why the lambda in the shared listing test has
// to spell out vesperon::store::SongListing.
class SongListing : public LibraryTest {};

TEST_F(SongListing, OwnersComeFromTheEntryThenTheAlbumThenDefaultToOne) {
  // "Own Owner" goes to 7 although its album says 5. A "workspace_id" names an owner as "user_id"
  // does, and a 0 is passed over, which leaves that song to album owner 5.
  write_json("album5.json", Json::parse(R"({"user_id": 5, "songs": [
      {"title": "Album Owner"}, {"title": "Own Owner", "user_id": 7}, {"title": "Workspace", "workspace_id": 9},
      {"title": "Zero Means Absent", "user_id": 0}]})"));
  write_json("ws.json", Json::parse(R"({"workspace_id": "3", "songs": [{"title": "Workspace Album"}]})"));
  // The array has no album around it, so "Array Song" falls through to owner 1. The text "7" is
  // converted and joins the songs of owner 7.
  write_json("plain.json", Json::parse(R"([{"title": "Array Song"}, {"title": "Text Owner", "user_id": "7"}])"));

  struct Case {
    std::int64_t owner;
    std::vector<std::string> titles;
  } cases[] = {
      {1, {"Array Song"}},
      {3, {"Workspace Album"}},
      {5, {"Album Owner", "Zero Means Absent"}},
      {7, {"Own Owner", "Text Owner"}},
      {9, {"Workspace"}},
      {2, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Song> songs = JsonStore::list_songs(c.owner);
    std::vector<std::string> got = titles(songs);
    std::vector<std::string> want = c.titles;
    // Both sides are sorted because only membership matters here; the order has a test of its own.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "owner " << c.owner;
    for (const Song& song : songs) EXPECT_EQ(song.user_id, c.owner);
  }
}

// The shared listing is kept only while it is provably what listing again would give.
TEST_F(SongListing, TheSharedListingStandsWhileEveryFileIsUnchanged) {
  write_json("album.json", Json::parse(R"({"user_id": 1, "songs": [{"id": 1, "title": "Satu"}, {"id": 2, "title": "Dua"}]})"));
  write_json("lain.json", Json::parse(R"({"user_id": 2, "songs": [{"id": 3, "title": "Tiga"}]})"));
  const auto titles = [](const vesperon::store::SongListing& listing) {
    std::vector<std::string> out;
    for (const Song& song : listing.songs) out.push_back(song.title);
    return out;
  };
  const auto first = JsonStore::shared_songs(1);
  EXPECT_EQ(titles(*first), (std::vector<std::string>{"Dua", "Satu"}));
  // The same pointer means that the listing was kept and not built again with equal content.
  EXPECT_EQ(JsonStore::shared_songs(1).get(), first.get());
  EXPECT_EQ(titles(*JsonStore::shared_songs(2)), std::vector<std::string>{"Tiga"});  // another owner: its own

  // A write through the store, a change by another writer of the same size, a damaged file: each is seen.
  ASSERT_TRUE(JsonStore::create_song(1, Json{{"title", "Baru"}}));
  const auto written = JsonStore::shared_songs(1);
  EXPECT_EQ(titles(*written), (std::vector<std::string>{"Baru", "Dua", "Satu"}));
  EXPECT_EQ(titles(*first), (std::vector<std::string>{"Dua", "Satu"}));  // a listing handed out never changes
  // This also moves the song from owner 2 to owner 1, so the kept listing of owner 1 is out of
  // date although none of its own songs changed.
  write("lain.json", R"({"user_id": 1, "songs": [{"id": 3, "title": "Lima"}]})");
  EXPECT_EQ(titles(*JsonStore::shared_songs(1)), (std::vector<std::string>{"Baru", "Dua", "Lima", "Satu"}));
  write("rusak.json", "{\"songs\": [");
  // The second round makes sure the warning is still there, once and not twice, when the listing
  // is asked for again with the same damaged file.
  for (int round = 0; round < 2; ++round) {
    const auto damaged = JsonStore::shared_songs(1);
    ASSERT_EQ(damaged->warnings.size(), 1u) << round;
    EXPECT_EQ(damaged->warnings[0].file, "songs/rusak.json");
  }
  fs::remove(songs() / "rusak.json");
  EXPECT_TRUE(JsonStore::shared_songs(1)->warnings.empty());

  // A file gone from the end of the folder, and one added after the last: the same files up to there
  // do not keep the listing.
  EXPECT_EQ(titles(*JsonStore::shared_songs(1)), (std::vector<std::string>{"Baru", "Dua", "Lima", "Satu"}));
  fs::remove(songs() / "lain.json");
  EXPECT_EQ(titles(*JsonStore::shared_songs(1)), (std::vector<std::string>{"Baru", "Dua", "Satu"}));
  write_json("zz.json", Json::parse(R"({"user_id": 1, "songs": [{"id": 9, "title": "Akhir"}]})"));
  EXPECT_EQ(titles(*JsonStore::shared_songs(1)), (std::vector<std::string>{"Akhir", "Baru", "Dua", "Satu"}));
}

TEST_F(SongListing, AnOwnerThatIsNotANumberFailsTheListing) {
  // The listing fails as a whole instead of giving the song to the default owner.
  write_json("bad.json", Json::parse(R"({"songs": [{"title": "x", "user_id": "someone"}]})"));
  EXPECT_THROW(JsonStore::list_songs(1), ConversionError);
}

TEST_F(SongListing, DefaultsOfAnEntryWithoutMembers) {
  // With no title the file name without its extension stands in, and both the slug and the derived
  // id build on it.
  write_json("amazing_grace.json", Json::parse(R"({"lyrics": "Amazing grace, how sweet the sound"})"));
  // "song_collection" is the older name of the member and is read when "collection" is absent. A
  // style that is not an object becomes an empty one, and "yes" counts as true because it is not
  // empty.
  write_json("legacy.json", Json::parse(R"({"title": "Old", "song_collection": "  Hymns ", "is_favorite": "yes",
                                           "text_style": "bold", "created_at": "March 2024"})"));
  // A collection of blanks trims to nothing and ends as "Default", while a slug given in the entry
  // is used as it is.
  write_json("spaces.json", Json::parse(R"({"title": "Blank", "collection": "   ", "slug": "own-slug"})"));
  const std::vector<Song> songs = JsonStore::list_songs(1);
  ASSERT_EQ(songs.size(), 3u);

  const Song* grace = by_title(songs, "amazing_grace");
  ASSERT_NE(grace, nullptr);
  EXPECT_EQ(grace->collection, "Default");
  EXPECT_EQ(grace->slug, "amazing_grace");
  EXPECT_FALSE(grace->is_favorite);
  // The hashed text is the path below the library, the position of the entry in its file and its
  // title. Moving or renaming the song would change the id as long as none is written in the
  // entry.
  EXPECT_EQ(grace->id, util::stable_id("songs/amazing_grace.json/0/amazing_grace"));
  EXPECT_EQ(grace->filename, "amazing_grace.json");
  EXPECT_FALSE(grace->artist.has_value());

  const Song* old = by_title(songs, "Old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->collection, "Hymns");
  EXPECT_TRUE(old->is_favorite);
  EXPECT_EQ(old->text_style, Json::object());
  // An unreadable date falls back to the file's modification time.
  EXPECT_EQ(old->created_at, files::modification_time(library() / "songs" / "legacy.json"));

  const Song* blank = by_title(songs, "Blank");
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->collection, "Default");
  EXPECT_EQ(blank->slug, "own-slug");
}

TEST_F(SongListing, EveryMemberReachesItsOwnField) {
  // The values differ from member to member, so two fields swapped in the reader could not go
  // unnoticed.
  write_json("full.json", Json::parse(R"({"id": 7, "title": "Full", "artist": "A", "lyrics": "L", "chord": "C",
      "key": 5, "tempo": "fast", "collection": "", "song_collection": "Old Book", "category": ["x"],
      "note": null, "is_favorite": 1, "text_style": {"size": 3}, "created_at": "2024-03-12", "slug": "full-slug"})"));
  const std::vector<Song> songs = JsonStore::list_songs(1);
  ASSERT_EQ(songs.size(), 1u);
  const Song& song = songs[0];
  EXPECT_EQ(song.id, 7);
  EXPECT_EQ(song.artist, "A");
  EXPECT_EQ(song.lyrics, "L");
  EXPECT_EQ(song.chord, "C");
  EXPECT_EQ(song.key, "5");  // a non-text value as its compact JSON
  // Reading leaves an unusable tempo as it stands in the file; it becomes null only when a song is
  // created with it.
  EXPECT_EQ(song.tempo, Json("fast"));
  EXPECT_EQ(song.collection, "Old Book");  // an empty collection falls back to the old member
  EXPECT_EQ(song.category, "[\"x\"]");
  // A null note is the same as none and does not turn into the text "null".
  EXPECT_FALSE(song.note.has_value());
  EXPECT_TRUE(song.is_favorite);
  EXPECT_EQ(song.text_style, Json({{"size", 3}}));
  // A date without a time stands for midnight.
  EXPECT_EQ(song.created_at.iso(), "2024-03-12T00:00:00");
  EXPECT_EQ(song.slug, "full-slug");
  EXPECT_EQ(JsonStore::get_song(1, 7)->chord, "C");
}

TEST_F(SongListing, SortedByFoldedTitleThenId) {
  // The order in the file differs from the expected one, so the test cannot pass without sorting.
  // "beta" with id 30 is written before "BETA" with id 10, but both fold to "beta" and the smaller
  // id goes first.
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [
      {"id": 30, "title": "beta"}, {"id": 20, "title": "Alpha"}, {"id": 10, "title": "BETA"},
      {"id": 40, "title": "Ärger"}, {"id": 50, "title": "STRASSE"}, {"id": 5, "title": "straße"}]})"));
  const std::vector<Song> songs = JsonStore::list_songs(1);
  std::vector<std::int64_t> ids;
  for (const Song& song : songs) ids.push_back(song.id);
  // "ß" folds to "ss", so the two spellings tie and the id decides; "ä" sorts after every ASCII letter.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{20, 10, 30, 5, 50, 40}));
}

TEST_F(SongListing, IdsAreExplicitOrDerivedWithOneSetPerPass) {
  // The first file claims 12, and the text "13" is accepted as a number.
  write_json("a.json", Json::parse(R"({"songs": [{"id": 12, "title": "First"}, {"id": "13", "title": "Text Id"}]})"));
  // "Second" asks for 12, which is already used in the other file, so it gets a derived id. 0 and
  // "x" are no ids at all. The position in the hashed text counts from 0 within each file.
  write_json("b.json", Json::parse(R"({"songs": [{"title": "Pad"}, {"id": 12, "title": "Second"},
                                                 {"id": 0, "title": "Zero"}, {"id": "x", "title": "Word"}]})"));
  const std::vector<Song> songs = JsonStore::list_songs(1);
  struct Case {
    std::string title;
    std::int64_t id;
  } cases[] = {
      {"First", 12},
      {"Text Id", 13},
      {"Pad", util::stable_id("songs/b.json/0/Pad")},
      {"Second", util::stable_id("songs/b.json/1/Second")},
      {"Zero", util::stable_id("songs/b.json/2/Zero")},
      {"Word", util::stable_id("songs/b.json/3/Word")},
  };
  for (const Case& c : cases) {
    const Song* song = by_title(songs, c.title);
    ASSERT_NE(song, nullptr) << c.title;
    EXPECT_EQ(song->id, c.id) << c.title;
  }
}

TEST(SongEntryId, ACollisionOfDerivedIdsIsResolvedByRehashing) {
  const Json entry = Json::object();
  std::unordered_set<std::int64_t> used{util::stable_id("songs/db_song.json/0/abc")};
  const std::int64_t first = util::stable_id("songs/db_song.json/0/abc");
  // Pinned as a literal because ids are written into song files: another hash would give every
  // entry that has none a new id. The editing test below relies on the same number.
  EXPECT_EQ(first, 794742447);
  // On a collision the first id takes the place of "songs" in the hashed text, and the hash is
  // taken again.
  const std::int64_t expected = util::stable_id(std::to_string(first) + "/db_song.json/0/abc");
  EXPECT_EQ(song_entry_id(entry, "db_song.json", 0, "abc", used), expected);
  // The function records the id it gave out, so the next call with the same set cannot return it
  // again.
  EXPECT_TRUE(used.contains(expected));
}

class SongFailures : public LibraryTest {};

// The full table of damaged files is damaged_files_test.cpp; here the operations of this file.
TEST_F(SongFailures, UnreadableSongFilesAreLeftOutAndNeverRewritten) {
  // One file starts with a byte order mark, one breaks off and one is empty. The last also has its
  // extension in capitals, which does not hide it from the store.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"bom.json", "\xEF\xBB\xBF{\"title\": \"x\"}"},
      {"broken.json", "{\"title\": "},
      {"empty.JSON", ""},
  };
  write_json("good.json", Json{{"id", 1}, {"title", "Good"}});
  for (const Case& c : cases) {
    write(c.name, c.bytes);
    EXPECT_EQ(titles(JsonStore::list_songs(1)), std::vector<std::string>{"Good"}) << c.name;
    EXPECT_EQ(JsonStore::read_songs(1).warnings.size(), 1u) << c.name;
    EXPECT_TRUE(JsonStore::get_song(1, 1)) << c.name;
    EXPECT_FALSE(JsonStore::get_song(1, 2)) << c.name;
    // Looking up song 2 simply finds nothing, but changing it throws: the song could be in the
    // file that cannot be read. Deleting an unknown id reports 0 instead.
    EXPECT_THROW(JsonStore::update_song(1, 2, Json{{"title", "y"}}), DamagedFileError) << c.name;
    EXPECT_EQ(JsonStore::delete_songs(1, {2}), 0) << c.name;
    EXPECT_EQ(read(c.name), c.bytes) << c.name;
    // Each case is cleared away, or the next one would find two warnings instead of one.
    fs::remove(songs() / c.name);
  }
}

TEST_F(SongFailures, AMissingSongsFolderIsEmptyAndCreateMakesIt) {
  // Reading, searching and deleting treat a missing folder as an empty library; only creating a
  // song brings it back.
  fs::remove_all(songs());
  EXPECT_TRUE(JsonStore::list_songs(1).empty());
  EXPECT_EQ(JsonStore::search_songs(1, "x").total, 0);
  EXPECT_EQ(JsonStore::delete_songs(1, {1}), 0);
  EXPECT_FALSE(JsonStore::get_song(1, 1));
  EXPECT_TRUE(JsonStore::create_song(1, Json{{"title", "New"}}).has_value());
  EXPECT_TRUE(exists("db_song.json"));
}

TEST_F(SongFailures, CatalogueFilesAreNotSongFiles) {
  write_json("song_collections.json", Json{{"collections", {"Default"}}});
  // It has a title and would pass for a single song, so its name alone keeps it out.
  write_json("song_categories.json", Json{{"title", "looks like a song"}});
  // The name is compared with its case, so this is an ordinary song file. The test needs a file
  // system that tells the two names apart.
  write_json("Song_Categories.json", Json{{"title", "but this is one"}});
  EXPECT_EQ(titles(JsonStore::list_songs(1)), std::vector<std::string>{"but this is one"});
}

TEST(ParseDate, PatternsAndFallbacks) {
  // Beyond the ISO forms, a date may lack leading zeros or put the day first, so "5-1-2024" is the
  // fifth of January. A fraction needs 3 or 6 digits and is written out with 6; "Z" becomes
  // "+00:00". Dates and hours that do not exist are refused and not moved to the next valid one.
  struct Case {
    std::string text;
    std::optional<std::string> iso;
  } cases[] = {
      {"2024-03-12", "2024-03-12T00:00:00"},
      {"2024-03-12T08:30:00", "2024-03-12T08:30:00"},
      {"2024-03-12 08:30:00.123", "2024-03-12T08:30:00.123000"},
      {"2024-03-12T08:30:00.123456+07:00", "2024-03-12T08:30:00.123456+07:00"},
      {"2024-03-12T08:30Z", "2024-03-12T08:30:00+00:00"},
      {"20240312", "2024-03-12T00:00:00"},
      {"12-03-2024", "2024-03-12T00:00:00"},
      {"5-1-2024", "2024-01-05T00:00:00"},
      {"2024-3-5", "2024-03-05T00:00:00"},
      {"2024-3-5T8:5:7", "2024-03-05T08:05:07"},
      {"March 2024", std::nullopt},
      {"", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-03-12T25:00:00", std::nullopt},
      {"2024-03-12T08:30:00.12", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SongDate> date = parse_date(Json(c.text));
    // An ASSERT, because the next lines read both values and need them to be present together.
    ASSERT_EQ(date.has_value(), c.iso.has_value()) << c.text;
    if (date) {
      EXPECT_EQ(date->iso(), *c.iso) << c.text;
    }
  }
  // The same digits as text are a date, but a number is not.
  EXPECT_FALSE(parse_date(Json(20240312)));
  EXPECT_FALSE(parse_date(Json(nullptr)));
}

TEST(TempoRule, IntegersOrNull) {
  // Numbers lose their fraction, so 120.9 gives 120, while a text has to be a whole number: "12.5"
  // gives null and not 12. Blanks around it and a sign are allowed.
  struct Case {
    Json given;
    Json stored;
  } cases[] = {
      {"120", 120},       {120, 120},          {" -5 ", -5},     {"+7", 7},    {120.9, 120},
      {"fast", nullptr},  {"", nullptr},       {nullptr, nullptr}, {"12.5", nullptr},
      {Json::array(), nullptr}, {Json::object(), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(tempo_value(c.given), c.stored) << c.given.dump();
}

TEST(FlagTruth, NonBooleansCountByEmptiness) {
  // The text "no" is true because only its emptiness counts, and an array holding a 0 is true
  // because it has an element.
  struct Case {
    Json value;
    bool truth;
  } cases[] = {
      {true, true},  {false, false},        {1, true},           {0, false},        {0.5, true},
      {0.0, false},  {"no", true},          {"", false},         {Json::array({0}), true},
      {Json::array(), false}, {Json{{"a", 1}}, true}, {Json::object(), false}, {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(flag_truth(c.value), c.truth) << c.value.dump();
}

class SongSearch : public LibraryTest {};

TEST_F(SongSearch, MatchesTitleCollectionCategoryAndNoteButNotLyrics) {
  // The songs sort by title as 5, 3, 2, 1, 4, 6. Each of 5, 3, 1 and 4 has the word in a different
  // member, and 2 has it only in its lyrics.
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [
      {"id": 1, "title": "Noted", "note": "Sing Grace softly"},
      {"id": 2, "title": "Lyrics Only", "lyrics": "grace grace grace"},
      {"id": 3, "title": "In Book", "collection": "GRACE Hymns"},
      {"id": 4, "title": "Tagged", "category": "Graceful"},
      {"id": 5, "title": "Amazing Grace"},
      {"id": 6, "title": "ÉLAN"}]})"));
  // A search keeps the order of the listing, so "grace" gives that row without 2 and 6. Case is
  // folded for "É" as well, and an empty query matches everything.
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"grace", {5, 3, 1, 4}},
      {"GRACE", {5, 3, 1, 4}},
      {"élan", {6}},
      {"", {5, 3, 2, 1, 4, 6}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    const JsonPagination<Song> page = JsonStore::search_songs(1, c.query, 1, 100);
    std::vector<std::int64_t> got;
    for (const Song& song : page) got.push_back(song.id);
    EXPECT_EQ(got, c.ids) << c.query;
  }
}

TEST_F(SongListing, StorePagesAreSlicesOfTheWholeListing) {
  // Two files, equal folded titles (ordered by id) and one title that sorts between files.
  write_json("a.json", Json::parse(R"({"user_id": 1, "songs": [
      {"id": 9, "title": "beta", "lyrics": "b9"}, {"id": 4, "title": "Beta", "lyrics": "b4"},
      {"id": 7, "title": "Delta", "note": "grace"}, {"id": 2, "title": "Zeta"}]})"));
  write_json("b.json", Json::parse(R"([{"id": 5, "title": "Alpha", "note": "grace"}, {"id": 8, "title": "Gamma"},
      {"id": 3, "title": "epsilon", "note": "grace"}])"));
  std::vector<std::int64_t> listing;
  for (const Song& song : JsonStore::list_songs(1)) listing.push_back(song.id);
  // 4 comes before 9 because both titles fold to "beta". "epsilon" and "Gamma" from the second
  // file fall between titles of the first, so pages cannot be cut file by file.
  ASSERT_EQ(listing, (std::vector<std::int64_t>{5, 4, 9, 7, 3, 8, 2}));

  // Seven songs at three a page make three pages, the last with one song. A page past the end is
  // empty and keeps the true totals; zeros fall back to the defaults, which here fit everything on
  // one page.
  struct Case {
    int page;
    int per_page;
    std::vector<std::int64_t> ids;
    int pages;
    bool has_next;
  } cases[] = {
      {1, 3, {5, 4, 9}, 3, true},
      {2, 3, {7, 3, 8}, 3, true},
      {3, 3, {2}, 3, false},
      {4, 3, {}, 3, false},
      {0, 0, {5, 4, 9, 7, 3, 8, 2}, 1, false},
  };
  for (const Case& c : cases) {
    const JsonPagination<Song> page = JsonStore::get_songs(1, c.page, c.per_page);
    std::vector<std::int64_t> got;
    for (const Song& song : page) got.push_back(song.id);
    EXPECT_EQ(got, c.ids) << c.page;
    EXPECT_EQ(page.total, 7);
    EXPECT_EQ(page.pages, c.pages) << c.page;
    EXPECT_EQ(page.has_next, c.has_next) << c.page;
  }
  // A song on a page is the song the whole listing gives.
  const Song paged = JsonStore::get_songs(1, 1, 3).items.at(2);
  // Position 2 is the song with id 9, which comes from a.json.
  const Song listed = JsonStore::list_songs(1).at(2);
  EXPECT_EQ(paged.lyrics, listed.lyrics);
  EXPECT_EQ(paged.filename, "a.json");
  EXPECT_EQ(paged.slug, listed.slug);

  // The matches in order are 5, 7 and 3, so page 2 with two a page holds only 3. The total counts
  // the matches, not the seven songs.
  const JsonPagination<Song> found = JsonStore::search_songs(1, "grace", 2, 2);
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(found.items[0].id, 3);
  EXPECT_EQ(found.total, 3);
  EXPECT_TRUE(found.has_prev);
}

TEST(Pagination, PagesAndPagerNumbers) {
  std::vector<int> items(45);
  for (int i = 0; i < 45; ++i) items[static_cast<size_t>(i)] = i;
  // first is -1 where the page is empty; it is compared only when count is not 0.
  struct Case {
    int page;
    int per_page;
    int first;
    size_t count;
    int pages;
    bool has_prev;
    bool has_next;
  } cases[] = {
      {1, 20, 0, 20, 3, false, true},
      {3, 20, 40, 5, 3, true, false},
      {4, 20, -1, 0, 3, true, false},  // past the end
      {0, 0, 0, 20, 3, false, true},   // 0 means page 1 of 20
      {1, 10000, 0, 45, 1, false, false},
  };
  for (const Case& c : cases) {
    const auto page = JsonPagination<int>::make(items, c.page, c.per_page);
    EXPECT_EQ(page.items.size(), c.count) << c.page;
    if (c.count) {
      EXPECT_EQ(page.items.front(), c.first);
    }
    EXPECT_EQ(page.pages, c.pages);
    EXPECT_EQ(page.total, 45);
    EXPECT_EQ(page.has_prev, c.has_prev) << c.page;
    EXPECT_EQ(page.has_next, c.has_next) << c.page;
    // Uses the page number stored in the result, because a requested 0 has become 1 there and its
    // next page is 2.
    EXPECT_EQ(page.prev_num, c.has_prev ? std::optional<int>(page.page - 1) : std::nullopt);
    EXPECT_EQ(page.next_num, c.has_next ? std::optional<int>(page.page + 1) : std::nullopt);
  }
  const auto empty = JsonPagination<int>::make({}, 1, 20);
  // Nothing to show means 0 pages, not one empty page.
  EXPECT_EQ(empty.pages, 0);
  EXPECT_FALSE(empty.has_next);
  EXPECT_TRUE(empty.iter_pages().empty());

  const auto middle = JsonPagination<int>::make(std::vector<int>(200), 10, 10);
  // 200 items at 10 a page make 20 pages. The pager keeps two numbers at each end and, around page
  // 10, two before and three after; an empty value marks each gap, here 3 to 7 and 14 to 18.
  const std::vector<std::optional<int>> want{1, 2, std::nullopt, 8, 9, 10, 11, 12, 13, std::nullopt, 19, 20};
  EXPECT_EQ(middle.iter_pages(), want);
  const auto first = JsonPagination<int>::make(std::vector<int>(50), 1, 10);
  // With five pages the ranges meet, so no gap is marked.
  EXPECT_EQ(first.iter_pages(), (std::vector<std::optional<int>>{1, 2, 3, 4, 5}));
}

class SongChanges : public LibraryTest {};

TEST_F(SongChanges, CreateWritesTheEntryInOrderIntoTheOwnersAlbum) {
  // The collection is padded, the tempo is text, the flag is a number, and one member is unknown;
  // the checks on the file below show each of them converted or dropped.
  const std::optional<Song> song = JsonStore::create_song(
      1, Json{{"title", "Baru"}, {"tempo", "120"}, {"category", "Natal"}, {"collection", " Hymns "},
              {"is_favorite", 1}, {"ignored", "x"}});
  ASSERT_TRUE(song);
  EXPECT_EQ(song->title, "Baru");
  EXPECT_EQ(song->collection, "Hymns");
  EXPECT_TRUE(song->is_favorite);
  const Json album = read_json("db_song.json");
  EXPECT_EQ(album["user_id"], 1);
  ASSERT_EQ(album["songs"].size(), 1u);
  const Json& entry = album["songs"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  // The entry is written with its full set of members, also those not given, such as an empty
  // "key".
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "collection", "category", "key", "tempo", "note", "lyrics",
                                            "chord", "is_favorite", "text_style", "created_at"}));
  EXPECT_EQ(entry["id"], song->id);
  EXPECT_EQ(entry["tempo"], 120);
  EXPECT_EQ(entry["key"], "");
  EXPECT_TRUE(parse_date(entry["created_at"]).has_value());
  EXPECT_EQ(read_json("song_collections.json")["collections"], Json::array({"Default", "Hymns"}));
  EXPECT_EQ(read_json("song_categories.json")["categories"], Json::array({"Natal"}));

  // Without a title the song gets a stock one. A usable id from the input is kept even as text,
  // and a tempo that is no number is stored as null.
  const std::optional<Song> untitled = JsonStore::create_song(1, Json{{"tempo", "fast"}, {"id", "77"}});
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->title, "Lagu Baru");
  EXPECT_EQ(untitled->id, 77);
  EXPECT_EQ(read_json("db_song.json")["songs"][1]["tempo"], nullptr);
}

TEST_F(SongChanges, AnOwnerWithoutAlbumGetsANewAlbumFile) {
  // The usual album name is taken by owner 1, so owner 2 gets a file with the owner number in its
  // name.
  write_json("db_song.json", Json{{"user_id", 1}, {"songs", Json::array()}});
  ASSERT_TRUE(JsonStore::create_song(2, Json{{"title", "Two"}}));
  ASSERT_TRUE(exists("db_song_2.json"));
  EXPECT_EQ(read_json("db_song_2.json")["user_id"], 2);
  EXPECT_EQ(read_json("db_song.json")["songs"].size(), 0u);

  // A file of that name that is not the owner's album is never overwritten.
  write_json("db_song_3.json", Json{{"title", "Single song of owner 1"}});
  ASSERT_TRUE(JsonStore::create_song(3, Json{{"title", "Three"}}));
  EXPECT_EQ(read_json("db_song_3.json")["title"], "Single song of owner 1");
  EXPECT_EQ(titles(JsonStore::list_songs(3)), std::vector<std::string>{"Three"});
}

TEST_F(SongChanges, EditingADerivedIdWritesItAndKeepsTheFileShape) {
  // Neither file names an owner, so both belong to owner 1. The members "extra", "meta" and
  // "unknown" mean nothing to the store but have to survive the edit.
  write_json("db_song.json", Json::parse(R"({"songs": [{"title": "abc", "extra": {"kept": true}}], "meta": 1})"));
  write_json("single.json", Json::parse(R"({"title": "Single", "unknown": [1, 2]})"));
  // The id is the hash of "songs/db_song.json/0/abc"; "abc" sorts before "Single" and is therefore
  // in front.
  ASSERT_EQ(JsonStore::list_songs(1).front().id, 794742447);

  // Only title and tempo take effect. The favorite flag, the id and the date in the input are
  // passed over, as the file below shows by having none of the new values.
  const std::optional<Song> edited = JsonStore::update_song(
      1, 794742447,
      Json{{"title", "abc"}, {"tempo", "96"}, {"is_favorite", true}, {"id", 5}, {"created_at", "2000-01-01"}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->id, 794742447);
  EXPECT_FALSE(edited->is_favorite);
  const Json album = read_json("db_song.json");
  // The derived id is now written in the entry, so a later change of title or position no longer
  // changes it.
  EXPECT_EQ(album, Json::parse(R"({"songs": [{"title": "abc", "extra": {"kept": true}, "id": 794742447,
                                             "tempo": 96}], "meta": 1})"));

  // Copies the song at once, because the vector it points into is a temporary that ends with this
  // statement.
  const Song single = *by_title(JsonStore::list_songs(1), "Single");
  ASSERT_TRUE(JsonStore::update_song(1, single.id, Json{{"note", "n"}}));
  EXPECT_EQ(read_json("single.json"), Json::parse(R"({"title": "Single", "unknown": [1, 2], "id": )" +
                                                  std::to_string(single.id) + R"(, "note": "n"})"));
  EXPECT_FALSE(JsonStore::update_song(1, 999, Json{{"title", "x"}}));
  // The id exists but belongs to owner 1, which for owner 2 is the same as not found.
  EXPECT_FALSE(JsonStore::update_song(2, single.id, Json{{"title", "x"}}));
}

TEST_F(SongChanges, ToggleFavoriteFlipsTheReadValue) {
  // "yes" reads as true, so the first toggle stores a real false. The second entry must not gain a
  // flag it never had.
  write_json("arr.json", Json::parse(R"([{"id": 4, "title": "A", "is_favorite": "yes"}, {"id": 8, "title": "B"}])"));
  const std::optional<Song> off = JsonStore::toggle_favorite(1, 4);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->is_favorite);
  EXPECT_EQ(read_json("arr.json"), Json::parse(R"([{"id": 4, "title": "A", "is_favorite": false}, {"id": 8, "title": "B"}])"));
  EXPECT_TRUE(JsonStore::toggle_favorite(1, 4)->is_favorite);
  EXPECT_FALSE(JsonStore::toggle_favorite(1, 5));
}

TEST_F(SongChanges, DeletingRewritesEachShapeAsListed) {
  // A file that is itself the song is removed with it, while albums and arrays stay, even when
  // nothing is left in them.
  write_json("single.json", Json{{"id", 1}, {"title", "Only"}});
  write_json("album.json", Json::parse(R"({"user_id": 1, "name": "kept", "songs": [{"id": 2, "title": "Gone"}]})"));
  // The album belongs to 5 but holds one entry of owner 1, so deleting for owner 1 may take 9 and
  // must leave 3 and 4.
  write_json("mixed.json", Json::parse(R"({"user_id": 5, "songs": [{"id": 3, "title": "Drop"}, {"id": 4, "title": "Stay"},
                                          {"id": 9, "title": "Other", "user_id": 1}]})"));
  write_json("array.json", Json::parse(R"([{"id": 6, "title": "Six"}, {"id": 7, "title": "Seven"}])"));
  // Holds none of the ids to be deleted, so it must stay the same to the byte and not be written
  // again.
  write_json("untouched.json", Json::parse(R"([{"id": 8, "title": "Eight"}, {"id": 10, "title": "Ten", "user_id": 4}])"));
  const std::string untouched = read("untouched.json");

  EXPECT_EQ(SongService::delete_song(1, 1), 1);
  EXPECT_FALSE(exists("single.json"));
  // 2, 6 and 9 are found in three different files and the unknown 12345 is not counted, which
  // makes 3.
  EXPECT_EQ(JsonStore::delete_songs(1, {2, 6, 9, 12345}), 3);
  EXPECT_EQ(read_json("album.json"), Json::parse(R"({"user_id": 1, "name": "kept", "songs": []})"));
  EXPECT_EQ(read_json("array.json"), Json::parse(R"([{"id": 7, "title": "Seven"}])"));
  // The album's entries now carry the owner they had when read.
  EXPECT_EQ(read_json("mixed.json"),
            Json::parse(R"({"user_id": 5, "songs": [{"id": 3, "title": "Drop", "user_id": 5},
                                                    {"id": 4, "title": "Stay", "user_id": 5}]})"));
  EXPECT_EQ(read("untouched.json"), untouched);
  EXPECT_EQ(JsonStore::delete_songs(5, {3}), 1);
  EXPECT_EQ(titles(JsonStore::list_songs(5)), std::vector<std::string>{"Stay"});
}

TEST(SongIds, ConversionOfArguments) {
  // Blanks around the number are accepted, but "4a" is refused as a whole and not read as 4.
  EXPECT_EQ(parse_song_id(Json(12)), 12);
  EXPECT_EQ(parse_song_id("  42 "), 42);
  EXPECT_THROW(parse_song_id("4a"), ConversionError);
  EXPECT_THROW(parse_song_id(Json::array()), ConversionError);
}

class StoreReset : public LibraryTest {};

TEST_F(StoreReset, WritesTheDefaultFilesAndRemovesOnlyJsonFiles) {
  // The extension is matched without regard to case, so this file is removed although it is not
  // one of the defaults.
  write("old.JSON", "{}");
  write("notes.txt", "keep me");
  reset_storage_defaults();
  EXPECT_FALSE(exists("old.JSON"));
  EXPECT_TRUE(exists("notes.txt"));
  EXPECT_EQ(read_json("db_song.json"), Json::parse(R"({"user_id": 1, "songs": []})"));
  // Compares the text itself, which fixes the indentation by two spaces and the newline at the
  // end.
  EXPECT_EQ(read("song_collections.json"), "{\n  \"collections\": [\n    \"Default\"\n  ]\n}\n");
  EXPECT_EQ(read_json("song_categories.json"), Json::parse(R"({"categories": []})"));
  EXPECT_EQ(util::read_json_file(library() / "playlists" / "db_playlist.json"),
            Json::parse(R"({"user_id": 1, "playlists": []})"));
}

TEST_F(StoreReset, RefreshingFollowsTheLibraryRoot) {
  const fs::path other = root() / "Other" / "Library";
  ::setenv("VESPERON_LIBRARY_DIR", other.c_str(), 1);
  fs::create_directories(other);
  // The changed variable has no effect yet: the folders are held until they are refreshed.
  EXPECT_EQ(songs_folder(), songs().string());
  refresh_storage_dirs();
  EXPECT_EQ(songs_folder(), (other / "songs").string());
  EXPECT_EQ(playlists_folder(), (other / "playlists").string());
}

}  // namespace
}  // namespace vesperon::store

namespace vesperon::store {
namespace {

TEST(SongSlug, TheAsciiShortcutFollowsTheSharedRule) {
  for (const char* title : {"Amazing Grace!", "  --Hello__World--  ", "", "!!!", "ABC 123 def", "Kasih Setia-Mu",
                            "Ärger über Öl", "Hymn\t#5"}) {
    // Both functions have to agree on each title, or the slug of a song would depend on which one
    // made it. The list mixes plain ASCII with letters outside it, so both ways through the
    // shortcut are compared.
    EXPECT_EQ(files::slug(title), util::slugify(title)) << title;
  }
  // Fixed results as well, because the comparison above would also pass if both functions changed
  // in the same way. A title with no usable character gives "item" and not an empty slug.
  EXPECT_EQ(files::slug("Amazing Grace!"), "amazing_grace");
  EXPECT_EQ(files::slug("!!!"), "item");
}

}  // namespace
}  // namespace vesperon::store
