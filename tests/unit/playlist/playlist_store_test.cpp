/*
 * Exercises the playlist store and its service front against real JSON files in a temporary
 * library. Each fixture test plants song and playlist files or creates them through the store,
 * calls it, then checks both the returned objects and what is on disk. Listing is not a pure read:
 * it links each song item to the library, refreshes its snapshot and may rewrite the playlist
 * file, so the order of listing and raw reads matters. Item ids can depend on an item's stored
 * form, which is why tests fetch them again after a change. The last tests cover song identity and
 * snapshots without any files.
 */
#include "store/playlist_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "unit/store/library_fixture.hpp"
#include "util/stable_id.hpp"

namespace vesperon::store {
namespace {

using Ids = std::vector<std::int64_t>;

// The write helpers put documents on disk without going through PlaylistStore, so a test can plant
// old, incomplete or odd forms that the store itself would not create.
class Playlists : public testing::LibraryTest {
 protected:
  fs::path playlists() const { return library() / "playlists"; }
  void write_playlist(const std::string& name, const Json& document) const {
    util::write_store_json(playlists() / name, document);
  }
  // Reads the stored document as it is. Unlike a listing it never refreshes or relinks items, so
  // it shows exactly what the last write left.
  Json read_playlist(const std::string& name) const { return util::read_json_file(playlists() / name); }
  // The inode changes whenever the store replaces the file, so it tells whether a call wrote it.
  ino_t inode(const std::string& name) const {
    struct stat info{};
    EXPECT_EQ(::stat((playlists() / name).c_str(), &info), 0) << name;
    return info.st_ino;
  }
  // Writes the whole song list of user 1 in one go. Calling it again swaps the library under
  // existing playlists, which is how tests make songs vanish or come back under other ids.
  void songs_file(const Json& songs) const { write_json("db_song.json", Json{{"user_id", 1}, {"songs", songs}}); }

  // Leaves out members such as note, tempo and text_style, so the store's defaults for them show
  // up in snapshots.
  static Json song(std::int64_t id, const std::string& title, const std::string& lyrics) {
    return Json{{"id", id}, {"title", title}, {"lyrics", lyrics}, {"collection", "Hymns"}};
  }
  // Goes through a full listing, with its possible rewrite of the file. The count check does not
  // stop the test, so at(0) is what throws when the list is empty.
  static Playlist only(std::int64_t owner = 1) {
    const std::vector<Playlist> all = PlaylistStore::list_playlists(owner);
    EXPECT_EQ(all.size(), 1u);
    return all.at(0);
  }
  static Ids detail_ids(const Playlist& playlist) {
    Ids ids;
    for (const PlaylistDetail& detail : playlist.details) ids.push_back(detail.id);
    return ids;
  }
  static std::vector<std::string> contents(const Playlist& playlist) {
    std::vector<std::string> out;
    // A dash stands for absent content, which keeps it apart from content that is an empty string.
    for (const PlaylistDetail& detail : playlist.details) out.push_back(detail.content.value_or("-"));
    return out;
  }
};

// The slug ignores case, repeated spaces and punctuation, so "ibadah   minggu!" wants the same
// file as "Ibadah Minggu" and gets the next free number, 3.
TEST_F(Playlists, CreateNamesFilesBySlugAndNeverUsesThePlaceholderName) {
  const Playlist first = PlaylistStore::create_playlist(1, "Ibadah Minggu");
  const Playlist second = PlaylistStore::create_playlist(1, "Ibadah Minggu");
  const Playlist third = PlaylistStore::create_playlist(1, "ibadah   minggu!");
  EXPECT_EQ(first.filename, "ibadah_minggu.json");
  EXPECT_EQ(second.filename, "ibadah_minggu_2.json");
  EXPECT_EQ(third.filename, "ibadah_minggu_3.json");
  // The id is derived from the path relative to the library, not from the name. A rename that
  // keeps the file therefore keeps the id.
  EXPECT_EQ(first.id, util::stable_id("playlists/ibadah_minggu.json"));
  EXPECT_EQ(first.name, "Ibadah Minggu");
  EXPECT_TRUE(first.details.empty());

  const Json stored = read_playlist("ibadah_minggu.json");
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  // Members iterate in the order they were stored, so this pins the layout of a new file as well
  // as its members.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "name", "date", "items"}));
  EXPECT_EQ(stored["items"], Json::array());
  EXPECT_TRUE(parse_date(stored["date"]).has_value());

  // The reset placeholder exists and is skipped by listing, so that slug must not be written over it.
  write_playlist("db_playlist.json", Json{{"user_id", 1}, {"playlists", Json::array()}});
  const Playlist db = PlaylistStore::create_playlist(1, "DB Playlist");
  EXPECT_EQ(db.filename, "db_playlist_2.json");
  EXPECT_EQ(read_playlist("db_playlist.json")["playlists"], Json::array());
  fs::remove(playlists() / "db_playlist.json");
  // With the placeholder gone, db_playlist.json is free, yet the new playlist becomes number 3.
  // The name stays reserved whether or not the file exists, and number 2 is taken.
  EXPECT_EQ(PlaylistStore::create_playlist(1, "db playlist").filename, "db_playlist_3.json");
  // Three playlists named after "Ibadah Minggu" and two named after "DB Playlist".
  EXPECT_EQ(PlaylistStore::list_playlists(1).size(), 5u);
}

// Without a user_id a file belongs to user 1, and without a name it is named after its file, so
// youth_night.json becomes "Youth Night". The placeholder is recognised in any letter case, and a
// document with a "playlists" member is skipped too. A user_id of "1" counts as the number, and a
// user_id of 0 gives way to workspace_id.
TEST_F(Playlists, ListingReadsOwnersNamesIdsAndSkipsPlaceholders) {
  write_playlist("youth_night.json", Json{{"items", Json::array()}});
  write_playlist("DB_PLAYLIST.JSON", Json{{"user_id", 1}, {"name", "not a playlist"}});
  write_playlist("old_store.json", Json{{"user_id", 1}, {"playlists", Json::array({1})}});
  write_playlist("explicit.json", Json{{"user_id", "1"}, {"id", 77}, {"name", "Explicit"}});
  write_playlist("theirs.json", Json{{"user_id", 0}, {"workspace_id", 2}, {"name", "Theirs"}});
  write_playlist("notes.txt", Json{{"name", "not json by name"}});

  std::vector<Playlist> mine = PlaylistStore::list_playlists(1);
  // The listing is ordered by date, and these files have only their nearly equal file times, so
  // the test sorts by file name to get fixed positions.
  std::sort(mine.begin(), mine.end(), [](const Playlist& a, const Playlist& b) { return a.filename < b.filename; });
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].filename, "explicit.json");
  EXPECT_EQ(mine[0].id, 77);
  EXPECT_EQ(mine[1].name, "Youth Night");
  EXPECT_EQ(mine[1].id, util::stable_id("playlists/youth_night.json"));

  const std::vector<Playlist> theirs = PlaylistStore::list_playlists(2);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].user_id, 2);
  // Knowing the id of another user's playlist is not enough: both reading and deleting it as user
  // 1 act as if it did not exist.
  EXPECT_FALSE(PlaylistStore::get_playlist(1, theirs[0].id).has_value());
  EXPECT_FALSE(PlaylistStore::delete_playlist(1, theirs[0].id));
}

// Covers the sort date: a full date is used as given, a bare date borrows the time of day from its
// file, and a missing or unreadable date falls back to the file's time altogether.
TEST_F(Playlists, SortDates) {
  using namespace std::chrono;
  // Sets a file's modification time from local time, so the expected hours hold in whatever time
  // zone the test runs.
  const auto set_mtime = [&](const std::string& name, int year, unsigned month, unsigned day, int hour, int minute) {
    // Local wall-clock time → file time.
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so January 2020 is stored as 120 and 0.
    local.tm_year = year - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = hour;
    local.tm_min = minute;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (playlists() / name).c_str(), times, 0), 0);
  };
  // The blanks around the date are deliberate: it must still be read as 10 March 2024.
  write_playlist("a_bare.json", Json{{"name", "bare"}, {"date", " 2024-03-10 "}});
  set_mtime("a_bare.json", 2020, 1, 1, 21, 15);
  write_playlist("b_full.json", Json{{"name", "full"}, {"date", "2024-03-10T20:00:00"}});
  write_playlist("c_none.json", Json{{"name", "none"}});
  set_mtime("c_none.json", 2023, 5, 6, 7, 8);
  write_playlist("d_junk.json", Json{{"name", "junk"}, {"date", "Maret 2024"}});
  set_mtime("d_junk.json", 2023, 5, 6, 7, 8);
  // This file keeps its fresh modification time. It sorts last only because "1-2-2019" is
  // understood as a date; falling back to the file time would put it first.
  write_playlist("e_old.json", Json{{"name", "old"}, {"date", "1-2-2019"}});

  std::vector<std::string> order;
  for (const Playlist& playlist : PlaylistStore::list_playlists(1)) order.push_back(playlist.name);
  // bare: 10 March at 21:15 (its file's time of day) is after full at 20:00; none and junk tie on their
  // file dates and keep file-name order.
  EXPECT_EQ(order, (std::vector<std::string>{"bare", "full", "none", "junk", "old"}));
  const Playlist bare = PlaylistStore::list_playlists(1).front();
  ASSERT_EQ(bare.name, "bare");
  // The borrowed time of day goes into sort_date only. The playlist's own date stays at midnight.
  EXPECT_EQ(bare.date.iso(), "2024-03-10T00:00:00");
  EXPECT_EQ(bare.sort_date.iso(), "2024-03-10T21:15:00");
}

// Follows one song item through its life: added, refreshed after an edit, orphaned by deletion,
// then restored. The item's id stays the same when its song is deleted.
TEST_F(Playlists, SongItemsFollowTheirSongAndSurviveItsDeletion) {
  songs_file(Json::array({song(10, "Kasih Setia", "Kasih-Mu setia"), song(20, "Besar", "Besar Tuhan")}));
  const Playlist created = PlaylistStore::create_playlist(1, "Minggu");
  const auto detail = PlaylistStore::add_song_to_playlist(1, created.id, 10);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->type, "song");
  EXPECT_EQ(detail->song_id, 10);
  EXPECT_FALSE(detail->song_missing);
  // An unknown song and an unknown playlist both give an empty result.
  EXPECT_FALSE(PlaylistStore::add_song_to_playlist(1, created.id, 999).has_value());
  EXPECT_FALSE(PlaylistStore::add_song_to_playlist(1, 12345, 10).has_value());

  Json item = read_playlist("minggu.json")["items"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sequence", "type", "song_id", "song_snapshot"}));
  EXPECT_EQ(item["id"], detail->id);
  EXPECT_EQ(item["sequence"], 1);
  // The snapshot carries every member, with defaults for those the song lacks: empty strings, a
  // null tempo, false and an empty text_style. source_id records the song it was taken from.
  EXPECT_EQ(util::dump_compact(item["song_snapshot"]),
            R"({"source_id":10,"title":"Kasih Setia","lyrics":"Kasih-Mu setia","note":"","collection":"Hymns",)"
            R"("category":"","key":"","tempo":null,"chord":"","is_favorite":false,"text_style":{}})");

  // An edit of the song reaches the stored snapshot at the next listing.
  ASSERT_TRUE(JsonStore::update_song(1, 10, Json{{"lyrics", "Kasih-Mu kekal"}}).has_value());
  // This listing has to come before the raw read below, because it is the listing that writes the
  // refreshed snapshot to the file.
  EXPECT_EQ(only().details[0].song_snapshot->at("lyrics"), "Kasih-Mu kekal");
  EXPECT_EQ(read_playlist("minggu.json")["items"][0]["song_snapshot"]["lyrics"], "Kasih-Mu kekal");

  // Deleted: the item plays from its snapshot.
  ASSERT_EQ(JsonStore::delete_songs(1, {10}), 1);
  const Playlist missing = only();
  ASSERT_EQ(missing.details.size(), 1u);
  const PlaylistDetail& gone = missing.details[0];
  // song_missing and a filled song go together here: the song is rebuilt from the snapshot and
  // carries the old id 10, though the library no longer has it.
  EXPECT_TRUE(gone.song_missing);
  ASSERT_TRUE(gone.song.has_value());
  EXPECT_EQ(gone.song->id, 10);
  EXPECT_EQ(gone.song->lyrics, "Kasih-Mu kekal");
  EXPECT_EQ(gone.song_id, 10);
  EXPECT_EQ(gone.id, detail->id);

  // Restore creates the song again and relinks the item to it.
  const RestoreResult restore = PlaylistStore::restore_playlist_songs(1, created.id);
  EXPECT_EQ(restore.restored, 1);
  ASSERT_TRUE(restore.playlist.has_value());
  const PlaylistDetail& back = restore.playlist->details[0];
  EXPECT_FALSE(back.song_missing);
  ASSERT_TRUE(back.song.has_value());
  // The restored song gets a new id instead of its old one, so the item's song_id has to be
  // updated in the file as well.
  EXPECT_NE(back.song->id, 10);
  EXPECT_EQ(back.song->title, "Kasih Setia");
  EXPECT_EQ(back.song->collection, "Hymns");
  EXPECT_EQ(read_playlist("minggu.json")["items"][0]["song_id"], back.song->id);
  // Song 20, which was never touched, and the restored one.
  EXPECT_EQ(JsonStore::list_songs(1).size(), 2u);
  // Nothing is missing any more, so a second restore creates no duplicate.
  EXPECT_EQ(PlaylistStore::restore_playlist_songs(1, created.id).restored, 0);
  EXPECT_FALSE(PlaylistStore::restore_playlist_songs(1, 12345).playlist.has_value());
}

// The text item is called "Doa" like the song on purpose: a matching title must not turn it into a
// song item.
TEST_F(Playlists, TextItemsAreAddedAndEditedAndNeverLinkedToASong) {
  songs_file(Json::array({song(10, "Doa", "Bapa kami")}));
  const Playlist playlist = PlaylistService::create_playlist(1, "Minggu");
  const auto song_detail = PlaylistService::add_to_playlist(1, playlist.id, 10);
  ASSERT_TRUE(song_detail);
  const std::optional<std::int64_t> text = PlaylistService::add_text_to_playlist(1, playlist.id, "Doa");
  ASSERT_TRUE(text);
  EXPECT_FALSE(PlaylistService::add_text_to_playlist(1, 424242, "x"));
  EXPECT_FALSE(only().details.at(1).song.has_value()) << "a text item never takes a song of the same title";

  // Each row names a playlist and an item to edit, with the result expected for that pair.
  struct Case {
    std::int64_t playlist;
    std::int64_t detail;
    TextItemResult result;
  };
  // The id of the song item gives NoItem just as an unknown id does, since only text items can be
  // edited this way. An unknown playlist is reported as NoPlaylist even when the item id exists
  // elsewhere.
  for (const Case& c : {Case{playlist.id, *text, TextItemResult::Done}, Case{playlist.id, song_detail->id, TextItemResult::NoItem},
                        Case{playlist.id, 5, TextItemResult::NoItem}, Case{424242, *text, TextItemResult::NoPlaylist}})
    EXPECT_EQ(PlaylistService::update_playlist_text(1, c.playlist, c.detail, "Pengumuman"), c.result);

  const Playlist listed = only();
  ASSERT_EQ(listed.details.size(), 2u);
  EXPECT_EQ(listed.details[1].id, *text);
  EXPECT_EQ(listed.details[1].type, "text");
  EXPECT_EQ(listed.details[1].content, "Pengumuman");
  EXPECT_EQ(listed.details[0].song->id, 10);
}

// Snapshots with the same title and lyrics, apart from case, spacing and punctuation, stand for
// one song. Restoring two such items creates a single song that both then link to.
TEST_F(Playlists, RestoreCreatesOneSongPerIdentityAndHonoursTheRequestedItems) {
  // An empty library leaves every song id in the items dangling.
  songs_file(Json::array());
  // This snapshot and the next differ in source_id, case and punctuation but share one identity.
  // Only this one names a collection.
  const Json snapshot_a{{"source_id", 1}, {"title", "Kasih Setia"}, {"lyrics", "Kasih-Mu setia!"}, {"collection", "Kidung"}};
  const Json snapshot_a2{{"source_id", 2}, {"title", "kasih  setia"}, {"lyrics", "kasih mu SETIA"}};
  const Json snapshot_b{{"source_id", 3}, {"title", "Besar"}, {"lyrics", "Besar Tuhan"}};
  write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
      Json{{"id", 101}, {"sequence", 1}, {"type", "song"}, {"song_id", 1}, {"song_snapshot", snapshot_a}},
      Json{{"id", 102}, {"sequence", 2}, {"type", "song"}, {"song_id", 2}, {"song_snapshot", snapshot_a2}},
      Json{{"id", 103}, {"sequence", 3}, {"type", "song"}, {"song_id", 3}, {"song_snapshot", snapshot_b}},
      Json{{"id", 104}, {"sequence", 4}, {"type", "song"}, {"song_snapshot", Json{{"title", " "}}}},
  })}});
  const Playlist before = only();
  // Item 104 has no song_id at all and still counts as missing, because it is a song item with
  // nothing to link to.
  for (const PlaylistDetail& detail : before.details) EXPECT_TRUE(detail.song_missing) << detail.id;

  const RestoreResult some = PlaylistStore::restore_playlist_songs(1, before.id, {101, 102});
  // The count is of items relinked, not of songs created: two items, one song.
  EXPECT_EQ(some.restored, 2);
  const std::vector<Song> songs = JsonStore::list_songs(1);
  ASSERT_EQ(songs.size(), 1u);
  // The new song was made from the first item's snapshot, the one with a collection.
  EXPECT_EQ(songs[0].collection, "Kidung");
  const Json items = read_playlist("p.json")["items"];
  EXPECT_EQ(items[0]["song_id"], songs[0].id);
  EXPECT_EQ(items[1]["song_id"], songs[0].id);
  // Item 103 was not in the requested list, so it keeps its old song_id and stays missing.
  EXPECT_EQ(items[2]["song_id"], 3);
  EXPECT_TRUE(some.playlist->details[2].song_missing);
  // The blank-titled snapshot cannot be restored; the other one can.
  EXPECT_EQ(PlaylistStore::restore_playlist_songs(1, before.id).restored, 1);
  EXPECT_EQ(JsonStore::list_songs(1).size(), 2u);
}

// Member order carries no meaning, so a stored snapshot that differs in nothing else must not
// cause a write. Any difference in values or members, however deep, must.
TEST_F(Playlists, SnapshotsDifferingOnlyInMemberOrderAreNotRewritten) {
  Json entry = song(10, "Kasih Setia", "Kasih-Mu setia");
  entry["text_style"] = Json{{"fontSize", 48}, {"align", "center"}, {"shadow", Json::array({1, Json{{"x", 2}, {"y", 3}}})}};
  songs_file(Json::array({entry}));
  // This is the snapshot the store would build for the song now, and so the one each case is
  // measured against.
  const Json current = song_snapshot(JsonStore::list_songs(1).at(0));
  // The same values with every object's members in reverse order, nested ones included.
  const std::function<Json(const Json&)> reversed = [&](const Json& value) -> Json {
    // Arrays keep their element order, since that order is part of the value. Only the objects
    // inside them are reversed.
    if (value.is_array()) {
      Json out = Json::array();
      for (const Json& element : value) out.push_back(reversed(element));
      return out;
    }
    if (!value.is_object()) return value;
    // Members are gathered in a list first because the new object keeps insertion order, so adding
    // them back to front is what reverses it.
    std::vector<std::pair<std::string, Json>> members;
    for (const auto& [name, member] : value.items()) members.emplace_back(name, reversed(member));
    Json out = Json::object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
    return out;
  };
  Json changed_deep = reversed(current);
  // Changes y from 3 to 4 inside an object inside an array, to show that the comparison goes all
  // the way down. The reversed order alone would not trigger a write.
  changed_deep["text_style"]["shadow"][1]["y"] = 4;
  Json extra_member = current;
  // Here the stored snapshot has a member that the song lacks. Checking only the song's own
  // members would miss it.
  extra_member["text_style"]["bold"] = true;
  struct Case {
    const char* what;
    Json snapshot;
    bool rewritten;
  } cases[] = {
      {"same order", current, false},
      {"other order", reversed(current), false},
      {"a nested value differs", changed_deep, true},
      {"a nested member more", extra_member, true},
  };
  for (const Case& c : cases) {
    write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
        Json{{"id", 5}, {"sequence", 1}, {"type", "song"}, {"song_id", 10}, {"song_snapshot", c.snapshot}}})}});
    // Taken after the file is planted and before the listing, so a changed inode can come only
    // from the listing.
    const ino_t before = inode("p.json");
    const Playlist listed = only();
    EXPECT_EQ(inode("p.json") != before, c.rewritten) << c.what;
    // After a rewrite the file holds the current snapshot. Without one it still holds what was
    // planted, which equals the current snapshot only if it did from the start.
    EXPECT_EQ(read_playlist("p.json")["items"][0]["song_snapshot"] == current, c.rewritten || c.snapshot == current)
        << c.what;
    // The caller gets the current snapshot in every case, whether or not the file was rewritten.
    EXPECT_EQ(listed.details[0].song_snapshot, current) << c.what;
  }
}

// When a song id leads nowhere, the item may be linked to a song with the same title and lyrics,
// but only if exactly one song fits. With several candidates the item stays missing and the file
// is left alone.
TEST_F(Playlists, RelinkingByIdentityNeedsExactlyOneMatch) {
  const Json snapshot{{"source_id", 10}, {"title", "Kasih Setia"}, {"lyrics", "Kasih-Mu setia"}};
  write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
      Json{{"id", 5}, {"sequence", 1}, {"type", "song"}, {"song_id", 10}, {"song_snapshot", snapshot}}})}});

  // Imported again under another id, with other punctuation and case: one match, so it is relinked.
  songs_file(Json::array({song(30, "KASIH SETIA", "kasih mu, setia"), song(40, "Lain", "lain")}));
  const ino_t before = inode("p.json");
  const Playlist relinked = only();
  EXPECT_EQ(relinked.details[0].song_id, 30);
  EXPECT_FALSE(relinked.details[0].song_missing);
  const Json stored = read_playlist("p.json")["items"][0];
  // Both references move to the new song. A source_id left at 10 would keep pointing to the song
  // that is gone.
  EXPECT_EQ(stored["song_id"], 30);
  EXPECT_EQ(stored["song_snapshot"]["source_id"], 30);
  EXPECT_NE(inode("p.json"), before);
  // Listing again finds nothing to change and leaves the file alone.
  const ino_t after = inode("p.json");
  // Called only for its effect on the file; the playlist it returns is not needed.
  only();
  EXPECT_EQ(inode("p.json"), after);

  // Two songs with that identity: no relinking.
  write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
      Json{{"id", 5}, {"sequence", 1}, {"type", "song"}, {"song_id", 10}, {"song_snapshot", snapshot}}})}});
  // The playlist was planted again just above because the earlier listing had already relinked the
  // item to 30, an id that exists here too.
  songs_file(Json::array({song(30, "Kasih Setia", "Kasih-Mu setia"), song(31, "kasih setia", "kasih mu setia")}));
  const ino_t untouched = inode("p.json");
  const Playlist ambiguous = only();
  EXPECT_TRUE(ambiguous.details[0].song_missing);
  EXPECT_EQ(ambiguous.details[0].song_id, 10);
  EXPECT_EQ(inode("p.json"), untouched);

  // Only title and lyrics together are the identity: songs sharing the title with other lyrics, or the
  // lyrics under another title, are no match and no rival. Non-ASCII text is folded in full.
  const Json folded{{"source_id", 10}, {"title", "Stra\xC3\x9F" "e Kasih"}, {"lyrics", "\xC3\x89LAN setia"}};
  // relinked is the song id the item should end up with. When it is empty, the item is expected to
  // stay missing and keep its id 10.
  struct Case {
    const char* what;
    Json snapshot;
    Json library;
    std::optional<std::int64_t> relinked;
  } cases[] = {
      {"same title, other lyrics beside the match", snapshot,
       Json::array({song(30, "Kasih Setia", "lain"), song(31, "kasih setia!", "kasih mu setia"),
                    song(32, "Kasih", "Setia Kasih-Mu setia")}),
       31},
      {"title matches, lyrics nowhere", snapshot, Json::array({song(30, "Kasih Setia", "lain")}), std::nullopt},
      {"full folding", folded, Json::array({song(30, "STRASSE kasih", "\xC3\xa9lan, setia"), song(31, "Strasse", "x")}),
       30},
  };
  for (const Case& c : cases) {
    write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
        Json{{"id", 5}, {"sequence", 1}, {"type", "song"}, {"song_id", 10}, {"song_snapshot", c.snapshot}}})}});
    songs_file(c.library);
    const Playlist listed = only();
    // In the first case song 32 has the same words in the same order as the snapshot, but split
    // differently between title and lyrics. It must not count as a second match, so 31 is chosen.
    EXPECT_EQ(listed.details[0].song_missing, !c.relinked) << c.what;
    EXPECT_EQ(listed.details[0].song_id, c.relinked.value_or(10)) << c.what;
  }
}

// Items in older forms name their song in various ways and carry no type. The listing has to find
// the song and work out the type from the result.
TEST_F(Playlists, ItemsResolveTheirSongByIdFileSlugOrTitle) {
  songs_file(Json::array({song(10, "Kasih Setia", "a"), song(20, "Besar", "b"),
                          Json{{"id", 30}, {"title", "Sepenuh Hati"}, {"slug", "sepenuh"}, {"lyrics", "c"}}}));
  // This song lives in a file of its own, so that an item can refer to it by file name.
  write_json("solo.json", Json{{"id", 40}, {"title", "Solo Song"}, {"lyrics", "d"}});
  write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
      Json{{"sequence", 1}, {"song_id", "20"}},
      Json{{"sequence", 2}, {"song_id", 999}, {"song_file", "solo.json"}},
      Json{{"sequence", 3}, {"slug", "sepenuh.json"}},
      Json{{"sequence", 4}, {"song", "KASIH setia"}},
      Json{{"sequence", 5}, {"title", "besar"}},
      Json{{"sequence", 6}, {"slug", "nothing"}, {"title", "Besar"}},
      Json{{"sequence", 7}, {"type", "text"}, {"content", "Doa syafaat"}},
  })}});
  const Playlist playlist = only();
  std::vector<std::optional<std::int64_t>> linked;
  std::vector<std::string> types;
  for (const PlaylistDetail& detail : playlist.details) {
    linked.push_back(detail.song ? std::optional(detail.song->id) : std::nullopt);
    types.push_back(detail.type);
  }
  // In order: the id "20" is read as a number; 999 is unknown, so song_file decides and gives 40;
  // the slug matches without its .json ending; "song" and "title" match regardless of case. The
  // sixth item has a slug that matches nothing, and its title is not tried after that, so it stays
  // unlinked.
  EXPECT_EQ(linked, (std::vector<std::optional<std::int64_t>>{20, 40, 30, 10, 20, std::nullopt, std::nullopt}));
  // An item without a type becomes a song item when a song is found and a text item otherwise, as
  // the sixth shows.
  EXPECT_EQ(types, (std::vector<std::string>{"song", "song", "song", "song", "song", "text", "text"}));
  EXPECT_EQ(playlist.details[6].content, "Doa syafaat");
  // A text item cannot miss a song, so the unresolved sixth item is not marked.
  EXPECT_FALSE(playlist.details[5].song_missing);

  // Details without an id of their own get ids from the song they link, or from the item's text form,
  // and keep them from one listing to the next.
  EXPECT_EQ(playlist.details[0].id, util::stable_id(std::to_string(playlist.id) + "/1/20"));
  // An item without a song uses its compact JSON instead, sequence included. Editing or
  // renumbering such an item therefore changes its id.
  EXPECT_EQ(playlist.details[6].id,
            util::stable_id(std::to_string(playlist.id) + R"(/7/{"sequence":7,"type":"text","content":"Doa syafaat"})"));
  EXPECT_EQ(detail_ids(only()), detail_ids(playlist));
}

// The items have no ids of their own, so each id comes from the item's text with its sequence.
// Every reorder or removal can change them, and the test lists again before using them.
TEST_F(Playlists, RemoveAndReorder) {
  write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
      Json{{"sequence", 1}, {"type", "text"}, {"content", "a"}},
      Json{{"sequence", 2}, {"type", "text"}, {"content", "b"}},
      Json{{"sequence", 3}, {"type", "text"}, {"content", "c"}},
  })}});
  const Playlist playlist = only();
  const Ids ids = detail_ids(playlist);  // a, b, c

  // Only c and a are named. Items left out of the request are not lost but follow after the named
  // ones, so b comes last.
  EXPECT_TRUE(PlaylistStore::reorder_playlist(1, playlist.id, {ids[2], ids[0]}));
  EXPECT_EQ(contents(only()), (std::vector<std::string>{"c", "a", "b"}));
  const Json items = read_playlist("p.json")["items"];
  EXPECT_EQ(items[0]["content"], "c");
  // Sequences are numbered again from 1 in the new order, so c goes from 3 to 1.
  EXPECT_EQ(items[0]["sequence"], 1);
  EXPECT_EQ(items[2]["sequence"], 3);

  // Text-form ids follow the item's stored form; reorder again with what the listing now reports.
  const Ids now = detail_ids(only());  // c, a, b
  // The repeated id and the unknown one are ignored, which leaves b, a and then the unnamed c.
  EXPECT_TRUE(PlaylistStore::reorder_playlist(1, playlist.id, {now[2], now[2], 424242, now[1]}));
  EXPECT_EQ(contents(only()), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_FALSE(PlaylistStore::reorder_playlist(1, 12345, {}));

  // Unknown id: false, but the file is rewritten with its sequences renumbered.
  Json gapped = read_playlist("p.json");
  // Sequences with gaps, in the same order as before, so that a renumbering to 1, 2, 3 can be seen
  // in the file.
  gapped["items"][0]["sequence"] = 10;
  gapped["items"][1]["sequence"] = 20;
  gapped["items"][2]["sequence"] = 30;
  write_playlist("p.json", gapped);
  EXPECT_FALSE(PlaylistStore::remove_playlist_item(1, playlist.id, 424242));
  const Json renumbered = read_playlist("p.json")["items"];
  EXPECT_EQ(renumbered[0]["sequence"], 1);
  EXPECT_EQ(renumbered[2]["sequence"], 3);

  const Ids last = detail_ids(only());  // b, a, c
  EXPECT_TRUE(PlaylistStore::remove_playlist_item(1, playlist.id, last[1]));
  EXPECT_EQ(contents(only()), (std::vector<std::string>{"b", "c"}));
  // c moved up from 3 to 2, closing the gap that the removed item left.
  EXPECT_EQ(read_playlist("p.json")["items"][1]["sequence"], 2);
  // Without a playlist id the service removes nothing. The next call removes the same item, b, by
  // naming the playlist too.
  EXPECT_FALSE(PlaylistService::remove_from_playlist(1, last[0]));
  EXPECT_TRUE(PlaylistService::remove_from_playlist(1, detail_ids(only())[0], playlist.id));
  EXPECT_EQ(contents(only()), (std::vector<std::string>{"c"}));
}

// The item without a sequence counts as 2, its place in the list, and so ties with z. The sort
// must be stable for y to stay ahead of z.
TEST_F(Playlists, DetailsAreSortedBySequenceKeepingStoredOrderForTies) {
  write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
      Json{{"sequence", 3}, {"type", "text"}, {"content", "x"}},
      Json{{"type", "text"}, {"content", "y"}},  // no sequence: its position, 2
      Json{{"sequence", 2}, {"type", "text"}, {"content", "z"}},
      Json{{"sequence", 1}, {"type", "text"}, {"content", "w"}},
  })}});
  EXPECT_EQ(contents(only()), (std::vector<std::string>{"w", "y", "z", "x"}));
}

// A presentation needs to be an object with a non-empty id. Anything else is refused and leaves
// the playlist as it was.
TEST_F(Playlists, Presentations) {
  const Playlist playlist = PlaylistStore::create_playlist(1, "P");
  EXPECT_FALSE(PlaylistStore::add_presentation_to_playlist(1, playlist.id, Json{{"title", "no id"}}).has_value());
  EXPECT_FALSE(PlaylistStore::add_presentation_to_playlist(1, playlist.id, Json{{"id", ""}}).has_value());
  EXPECT_FALSE(PlaylistStore::add_presentation_to_playlist(1, playlist.id, Json("deck")).has_value());
  EXPECT_EQ(read_playlist("p.json")["items"], Json::array());

  const Json slides = Json::array({Json{{"index", 1}, {"image", "slide-1.png"}}});
  const auto detail = PlaylistStore::add_presentation_to_playlist(
      1, playlist.id, Json{{"id", "deck-1"}, {"title", ""}, {"slide_count", "3"}, {"slides", slides}, {"extra", 1}});
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->type, "presentation");
  // The presentation's id is kept as the item's content.
  EXPECT_EQ(detail->content, "deck-1");
  EXPECT_FALSE(detail->song_missing);
  // The snapshot keeps a fixed set of members. An empty title is replaced by "Tanpa Judul", the
  // string "3" becomes a number, missing members get defaults and the unknown "extra" is dropped.
  EXPECT_EQ(util::dump_compact(*detail->presentation_snapshot),
            R"({"id":"deck-1","title":"Tanpa Judul","format":"","mode":"static","slide_count":3,)"
            R"("aspect_ratio":"16:9","source_name":"","slides":[{"index":1,"image":"slide-1.png"}]})");
  const Json item = read_playlist("p.json")["items"][0];
  EXPECT_EQ(item["content"], "deck-1");
  EXPECT_EQ(item["type"], "presentation");

  // An older presentation item without snapshot or content still lists.
  write_playlist("q.json", Json{{"user_id", 1}, {"name", "Q"}, {"items", Json::array({Json{{"type", "presentation"}}})}});
  // Both playlists are listed, in an order that depends on their dates, so the one under test is
  // picked by file name.
  for (const Playlist& listed : PlaylistStore::list_playlists(1))
    if (listed.filename == "q.json") {
      // Both are present but empty, so callers need not handle an absent value for a presentation
      // item.
      EXPECT_EQ(listed.details[0].content, "");
      EXPECT_EQ(listed.details[0].presentation_snapshot, Json::object());
    }
}

// Runs the same operations through PlaylistService, including the cases it turns down.
TEST_F(Playlists, RenameDeleteAndTheServiceFront) {
  songs_file(Json::array({song(10, "Kasih Setia", "a")}));
  const Playlist playlist = PlaylistService::create_playlist(1, "Lama");
  const auto renamed = PlaylistService::update_playlist_name(1, playlist.id, "  Baru  ");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->name, "Baru");
  // Only the name inside the file changes, trimmed of its blanks. Since the id comes from the
  // path, keeping lama.json keeps the id that callers hold.
  EXPECT_EQ(renamed->filename, "lama.json");
  EXPECT_EQ(renamed->id, playlist.id);
  EXPECT_FALSE(PlaylistService::update_playlist_name(1, playlist.id, " \t ").has_value());
  EXPECT_FALSE(PlaylistService::update_playlist_name(1, 12345, "X").has_value());
  EXPECT_EQ(read_playlist("lama.json")["name"], "Baru");

  // Adding by song id does not accept the type "text", even with content given; text items have a
  // call of their own.
  EXPECT_FALSE(PlaylistService::add_to_playlist(1, playlist.id, 10, "text", "hello").has_value());
  EXPECT_TRUE(PlaylistService::add_to_playlist(1, playlist.id, 10).has_value());
  EXPECT_EQ(PlaylistService::get_playlist_with_details(1, playlist.id)->details.size(), 1u);
  EXPECT_EQ(PlaylistService::get_playlists(1, 1, 20).total, 1);

  EXPECT_TRUE(PlaylistService::delete_playlist(1, playlist.id));
  EXPECT_FALSE(fs::exists(playlists() / "lama.json"));
  EXPECT_FALSE(PlaylistService::delete_playlist(1, playlist.id));
  // Deleting a playlist leaves the songs it used in the library.
  EXPECT_EQ(JsonStore::list_songs(1).size(), 1u);
}

// The full table of damaged files is tests/unit/store/damaged_files_test.cpp.
TEST_F(Playlists, BrokenFilesAreLeftOutAndAMissingFolderIsEmpty) {
  // Three kinds of damage: text that is not JSON, valid JSON that is not an object, and an object
  // behind a UTF-8 byte order mark.
  for (const std::string bytes : {"{not json", "[1, 2]", "\xEF\xBB\xBF{}"}) {
    util::atomic_write(playlists() / "bad.json", bytes);
    // Reading reports a damaged file as a warning beside the playlists instead of failing the
    // whole listing.
    const PlaylistListing listing = PlaylistStore::read_playlists(1);
    EXPECT_TRUE(listing.playlists.empty()) << bytes;
    ASSERT_EQ(listing.warnings.size(), 1u) << bytes;
    EXPECT_EQ(listing.warnings[0].file, "playlists/bad.json");
    // Deleting throws here instead of returning false as it does for an unknown id in an intact
    // folder. The check after it makes sure the damaged bytes are still there unchanged.
    EXPECT_THROW(PlaylistStore::delete_playlist(1, 1), DamagedFileError) << bytes;
    EXPECT_EQ(util::read_file(playlists() / "bad.json"), bytes);
  }

  // Without the folder every call gives its ordinary empty or false result, and none of them
  // throws.
  fs::remove_all(playlists());
  EXPECT_TRUE(PlaylistStore::list_playlists(1).empty());
  EXPECT_FALSE(PlaylistStore::get_playlist(1, 1).has_value());
  EXPECT_FALSE(PlaylistStore::remove_playlist_item(1, 1, 1));
  EXPECT_FALSE(PlaylistStore::reorder_playlist(1, 1, {1}));
  EXPECT_FALSE(PlaylistStore::delete_playlist(1, 1));
  EXPECT_FALSE(PlaylistStore::restore_playlist_songs(1, 1).playlist.has_value());
}

TEST_F(Playlists, AListingThatRewritesAFileKeepsAChangeMadeWhileItWaitedForTheLock) {
  // The library says "baru" while the planted snapshot below says "lama", so the first listing has
  // a reason to write.
  songs_file(Json::array({song(10, "Kasih Setia", "baru")}));
  const Json stale{{"source_id", 10}, {"title", "Kasih Setia"}, {"lyrics", "lama"}};
  write_playlist("p.json", Json{{"user_id", 1}, {"name", "P"}, {"items", Json::array({
      Json{{"id", 1}, {"sequence", 1}, {"type", "song"}, {"song_id", 10}, {"song_snapshot", stale}}})}});
  const std::int64_t id = util::stable_id("playlists/p.json");
  // Declared outside the block so that the thread can be joined after the guard is gone.
  std::thread lister;
  {
    // While this thread holds the write lock, the listing reads the stale snapshot and then has to wait
    // before writing; an item added meanwhile must survive its write.
    auto guard = lock_store_writes();
    lister = std::thread([] { PlaylistStore::list_playlists(1); });
    // Gives the other thread time to read the old file and reach the lock. If it starts later than
    // that, it simply reads the file with the added item and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This has to work while the calling thread itself already holds the write guard.
    ASSERT_TRUE(PlaylistStore::add_song_to_playlist(1, id, 10).has_value());
  }
  // The guard was released at the end of the block. Joining while still holding it would wait
  // forever for a listing that is itself waiting for the lock.
  lister.join();
  const Json items = read_playlist("p.json")["items"];
  // The same song may be in a playlist twice. Had the listing written back what it first read, the
  // second item would be gone.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["song_snapshot"]["lyrics"], "baru");
  EXPECT_EQ(items[1]["song_snapshot"]["lyrics"], "baru");
}

// Hyphens, line breaks and spaces all count as the same kind of gap between words.
TEST(SongIdentity, IgnoresPunctuationSpacingAndCase) {
  EXPECT_EQ(song_identity("Kasih Setia!", "Kasih-Mu\nsetia"), song_identity("kasih setia", "KASIH MU SETIA"));
  // The literal is split after the escape because a hex escape takes in every hex digit that
  // follows, and the letter e is one.
  EXPECT_EQ(song_identity("Stra\xC3\x9F" "e", "x"), song_identity("STRASSE", "x"));  // full case folding
  // The underscore is part of a word and is kept, while a colon marks where the title ends and the
  // lyrics begin.
  EXPECT_EQ(song_identity("a_b", "c"), "a_b:c");
  EXPECT_NE(song_identity("Kasih", "setia"), song_identity("Kasih", "setiа"));  // Cyrillic а is another letter
  // A title or lyrics with nothing but punctuation gives no identity at all. Otherwise all such
  // songs would match one another.
  EXPECT_FALSE(song_identity("!!!", "words").has_value());
  EXPECT_FALSE(song_identity("Title", " - ").has_value());
}

// A snapshot gives a song only if it is an object with a title. The second argument is the id to
// use when the snapshot has no source_id.
TEST(SongSnapshots, FromASnapshot) {
  EXPECT_FALSE(song_from_snapshot(Json::array(), 5).has_value());
  EXPECT_FALSE(song_from_snapshot(Json{{"title", ""}}, 5).has_value());
  const auto fallback = song_from_snapshot(Json{{"title", "T"}, {"text_style", "bold"}, {"tempo", "90"}}, 5);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->id, 5);
  EXPECT_EQ(fallback->collection, "Default");
  // A text_style that is not an object is replaced by an empty one, whereas tempo is passed on as
  // it was stored, here as a string.
  EXPECT_EQ(fallback->text_style, Json::object());
  EXPECT_EQ(fallback->tempo, Json("90"));
  // A source_id takes precedence over the given id, and its string form "12" is read as a number.
  EXPECT_EQ(song_from_snapshot(Json{{"title", "T"}, {"source_id", "12"}}, 5)->id, 12);
}

}  // namespace
}  // namespace vesperon::store
