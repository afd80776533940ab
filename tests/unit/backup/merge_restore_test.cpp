/*
 * Runs merge, analysis and replace restore on real Libraries in temporary folders and checks the
 * files they leave. Each test archives root() with make(), then runs operations with that archive
 * or an edited one. Merges go into other(), a second Library with its own database, while restores
 * go back into root(). Comparing digests() from before and after shows what changed; it leaves out
 * the backups and work folders, so safety archives and leftovers are checked separately.
 */
#include <sqlite3.h>

#include <cstdlib>

#include "backup_fixture.hpp"
#include "db/database.hpp"
#include "library/library_gate.hpp"
#include "util/stable_id.hpp"

namespace vesperon::backup::testing {
namespace {

using util::Json;

class BackupMergeRestore : public PreparedLibrary {
 protected:
  fs::path other() const { return temp_.path() / "Other"; }
  // The carried files of a Library as an archive of it would list them (database and songs aside).
  static std::size_t carried_files(const Json& manifest) {
    std::size_t count = 0;
    for (const Json& entry : manifest["files"]) {
      const std::string path = entry["path"];
      // The comparison adds 0 or 1. Songs are left out because results count them one by one and
      // not by file, the database because a merge does not count it.
      count += path != "library/vesperon.db" && !path.starts_with("library/songs/");
    }
    return count;
  }
  static Json songs_of(const fs::path& root) { return util::read_json_file(root / "songs/db_song.json")["songs"]; }
  // Works through a connection of its own, beside the one a Database may hold. A failed ASSERT
  // returns from this helper only, not from the test.
  static void sql(const fs::path& file, const std::string& statement) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
  }
  static bool has_table(const fs::path& file, const std::string& table) {
    sqlite3* handle = nullptr;
    // Read-only, so asking about a missing file does not create it. A failure leaves count at 0
    // and reads as "no table".
    sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    int count = 0;
    sqlite3_exec(handle, ("SELECT count(*) FROM sqlite_master WHERE name='" + table + "'").c_str(),
                 [](void* out, int, char** values, char**) { *static_cast<int*>(out) = std::atoi(values[0]); return 0; },
                 &count, nullptr);
    sqlite3_close(handle);
    return count == 1;
  }
  // The extraction is checked against the manifest from inspect_backup, so the helper stops if
  // that throws. `scratch` is deleted at the end with everything in it.
  static void expect_verifies(const fs::path& archive, const fs::path& scratch) {
    Json manifest;
    ASSERT_NO_THROW(manifest = inspect_backup(archive)) << archive;
    EXPECT_NO_THROW(_extract_verified(archive, scratch, manifest)) << archive;
    fs::remove_all(scratch);
  }
};

TEST_F(BackupMergeRestore, MergingTwiceBringsEverythingOnceAndNeverOverwrites) {
  const auto archive = make(true, false);
  auto other_db = open_database(other() / "vesperon.db");
  const auto first = merge_backup_archive(archive.path, other(), *other_db);
  // The two songs from fill() count singly, and each carried file counts as one.
  EXPECT_EQ(first.inserted, 2 + carried_files(archive.manifest));
  EXPECT_EQ(first.skipped, 0u);
  EXPECT_TRUE(first.safety_archive.filename().string().starts_with("Before-Import-"));
  expect_verifies(first.safety_archive, scratch());
  for (const auto& [relative, digest] : digests(root())) {
    // Songs are merged into the Library's own album instead of copied, and the archive was made
    // without videos, which takes in the .webm overlay.
    if (relative.starts_with("songs/") || relative == "vesperon.db" || relative.starts_with("presentations/") ||
        relative.find(".thumbnails") != std::string::npos || relative.starts_with("media/videos/") || relative.ends_with(".webm")) {
      continue;
    }
    // operator[] gives an empty digest for an absent file, so a file the merge did not bring fails
    // here.
    EXPECT_EQ(digests(other())[relative], digest) << relative;
  }
  EXPECT_EQ(songs_of(other()).size(), 2u);

  const auto before = digests(other());
  // The second run finds present what the first inserted, so the whole count moves from inserted
  // to skipped.
  const auto second = merge_backup_archive(archive.path, other(), *other_db);
  EXPECT_EQ(second.inserted, 0u);
  EXPECT_EQ(second.skipped, first.inserted);
  EXPECT_EQ(digests(other()), before);
  EXPECT_NE(second.safety_archive, first.safety_archive);
}

TEST_F(BackupMergeRestore, SongsMergeByTitleKeyWithNewIdsFromTheirKey) {
  // Incoming: Amazing Grace (11, Hymns), Kudus (12, Default), a song without id, and a second "kudus".
  Json album = util::read_json_file(root() / "songs/db_song.json");
  album["songs"].push_back(Json{{"title", "Tanpa Id"}, {"lyrics", "la la"}, {"category", "Praise"}});
  album["songs"].push_back(song(99, "  KUDUS ", "default", "other words"));
  util::write_store_json(root() / "songs/db_song.json", album);
  const auto archive = make(false, false);

  // The Library: Amazing Grace with other lyrics, id 12 used by another song, and the id "Tanpa Id"
  // would get taken.
  const std::int64_t taken = util::stable_id("default/tanpa id/la la");
  util::write_store_json(other() / "songs/db_song.json",
                         Json{{"user_id", 1}, {"extra", "kept"},
                              {"songs", {song(11, "amazing grace ", "hymns", "Other lyrics"), song(12, "Lain", "Default", "x"),
                                         song(static_cast<int>(taken), "Taken", "Default", "y")}}});
  util::write_store_json(other() / "songs/song_collections.json", Json{{"collections", {"HYMNS"}}});
  util::write_store_json(other() / "songs/song_categories.json", Json{{"categories", {"Praise"}}});
  auto other_db = open_database(other() / "vesperon.db");

  const Json analysis = analyze_backup_archive(archive.path, other());
  // Amazing Grace by its title key, Kudus by its id; the analysis does not pair incoming songs, so
  // "Tanpa Id" and the second "kudus" both count as new.
  EXPECT_EQ(analysis["conflicts"]["songs"], 2) << analysis.dump();
  EXPECT_EQ(analysis["new"]["songs"], 2) << analysis.dump();
  EXPECT_EQ(analysis["unchanged"], 0) << analysis.dump();

  const auto merged = merge_backup_archive(archive.path, other(), *other_db);
  const Json songs = songs_of(other());
  ASSERT_EQ(songs.size(), 5u);  // three kept, Kudus and Tanpa Id added; Amazing Grace and the second kudus skipped
  // The Library's own songs keep places 0 to 2 and new ones are appended from 3.
  EXPECT_EQ(songs[0]["lyrics"], "Other lyrics");
  EXPECT_EQ(songs[3]["title"], "Kudus");
  // Id 12 belongs to "Lain" here. The new id is derived from "collection/title/lyrics", with
  // collection and title in lower case and the lyrics as written.
  EXPECT_EQ(songs[3]["id"], util::stable_id("default/kudus/Kudus kudus kudus"));
  EXPECT_EQ(songs[4]["title"], "Tanpa Id");
  // The derived id is taken, so the next one is used. The mask keeps it within 31 bits: 2147483647
  // + 1 would become 0.
  EXPECT_EQ(songs[4]["id"], (taken + 1) & 0x7FFFFFFF);
  EXPECT_EQ(util::read_json_file(other() / "songs/db_song.json")["extra"], "kept");
  // The incoming "Hymns" matches "HYMNS" regardless of case and leaves the Library's spelling.
  // "Default" is added because merged songs use it, though fill() does not list it.
  EXPECT_EQ(util::read_json_file(other() / "songs/song_collections.json"), (Json{{"collections", {"HYMNS", "Default"}}}));
  EXPECT_EQ(util::read_json_file(other() / "songs/song_categories.json"), (Json{{"categories", {"Praise", "Worship"}}}));
  EXPECT_EQ(merged.skipped, 2u);  // the Library had no other files, so only songs were skipped
}

TEST_F(BackupMergeRestore, AnalysisOfAnIdenticalArchiveCountsEverythingUnchanged) {
  const auto archive = make(true, true);
  const Json analysis = analyze_backup_archive(archive.path, root());
  EXPECT_EQ(analysis["new_total"], 0) << analysis.dump();
  EXPECT_EQ(analysis["conflict_total"], 0) << analysis.dump();
  // The database is in the archive but in none of these counts.
  EXPECT_EQ(analysis["unchanged"], 2 + carried_files(archive.manifest));
  EXPECT_EQ(analysis["created_at"], archive.manifest["created_at"]);
}

TEST_F(BackupMergeRestore, AnUnusableSongFileOfTheLibraryRefusesTheMergeBeforeAnythingChanges) {
  const auto archive = make(false, false);
  // Broken JSON, an array where the album object belongs, a number where a list belongs, and a
  // byte order mark before text that is not JSON: each must be refused in the same way, naming its
  // file.
  struct Case {
    std::string file;
    std::string bytes;
  } cases[] = {{"songs/db_song.json", "{\"songs\": [ broken"},
               {"songs/db_song.json", "[{\"title\": \"Array album\"}]\n"},
               {"songs/song_collections.json", "{\"collections\": 5}\n"},
               {"songs/song_categories.json", "\xEF\xBB\xBF not json"}};
  for (const auto& c : cases) {
    // Each case starts from an empty Library, so only its own file can cause the refusal.
    fs::remove_all(other());
    auto other_db = open_database(other() / "vesperon.db");
    put(other() / c.file, c.bytes);
    const auto before = digests(other());
    EXPECT_EQ(error_of([&] { merge_backup_archive(archive.path, other(), *other_db); }),
              "Data lagu di Library tidak dapat dibaca. Perbaiki " + c.file + " sebelum mengimpor backup.")
        << c.file;
    EXPECT_EQ(digests(other()), before) << c.file;
    // digests() leaves this folder out, so it needs its own check. is_empty throws for a missing
    // path, so the folder itself is expected to exist.
    EXPECT_TRUE(fs::is_empty(other() / "backups")) << "no safety archive for a refused merge";
  }
}

TEST_F(BackupMergeRestore, ReplaceRestoreBringsTheArchiveBackUnderTheClosedGate) {
  const auto archive = make(true, false);
  fs::create_directories(scratch());
  // The extracted archive is the yardstick: after the restore the Library must hold the same files
  // with the same digests, database included.
  _extract_verified(archive.path, scratch() / "expected", archive.manifest);
  const auto expected = digests(scratch() / "expected");
  // Changes after the archive: a new song file, a removed playlist, a video.
  put(root() / "songs/new.json", "{\"title\": \"Baru\"}\n");
  fs::remove(root() / "playlists/minggu.json");
  // The archive does not carry presentations, so the restore must leave them alone; they are
  // compared on their own and dropped from `now` below.
  const auto presentations = digests(root() / "presentations");

  std::vector<bool> gate_seen;
  // The callback runs during the restore, which lets the test observe the gate while the swap is
  // under way.
  const auto restored = restore_backup_archive(archive.path, root(), database(), [&](const BackupProgress& progress) {
    if (progress.phase == "swapping") {
      gate_seen.push_back(library::library_gate_closed());
      EXPECT_THROW(library::refuse_if_library_gate_closed(), library::LibraryBusyError);
    }
  });
  // Without a report from the swap, the loop below would check nothing and pass.
  ASSERT_FALSE(gate_seen.empty());
  for (bool closed : gate_seen) EXPECT_TRUE(closed);
  EXPECT_FALSE(library::library_gate_closed());
  EXPECT_EQ(restored.manifest, archive.manifest);

  auto now = digests(root());
  EXPECT_EQ(digests(root() / "presentations"), presentations);
  for (auto it = now.begin(); it != now.end();) it = it->first.starts_with("presentations/") ? now.erase(it) : std::next(it);
  EXPECT_EQ(now, expected);
  // The archive has no videos, so clip.mp4 must be gone while its folder remains.
  EXPECT_TRUE(fs::is_directory(root() / "media/videos"));
  EXPECT_TRUE(fs::is_empty(root() / "media/videos"));
  EXPECT_FALSE(fs::exists(root() / ".vesperon-work") && !fs::is_empty(root() / ".vesperon-work"));

  EXPECT_TRUE(restored.safety_archive.filename().string().starts_with("Before-Restore-"));
  const Json safety = inspect_backup(restored.safety_archive);
  bool had_new_song = false, had_video = false;
  for (const Json& entry : safety["files"]) {
    had_new_song |= entry["path"] == "library/songs/new.json";
    had_video |= entry["path"] == "library/media/videos/clip.mp4";
  }
  EXPECT_TRUE(had_new_song && had_video) << "the safety archive holds the Library as it was, videos included";
  expect_verifies(restored.safety_archive, scratch() / "safety");
  EXPECT_NO_THROW(reopen_after_restore(database()));
}

TEST_F(BackupMergeRestore, RestoreWritesTheDatabaseTheProgramUsesWhenTheLibraryWasMoved) {
  // The table exists when the archive is made and is dropped afterwards, so a database that has it
  // after the restore got it from the archive.
  sql(root() / "vesperon.db", "CREATE TABLE marker (x INTEGER)");
  const auto archive = make(false, false);
  sql(root() / "vesperon.db", "DROP TABLE marker");
  // The program's database stays in the default Library folder; the Library itself lives elsewhere.
  auto used = open_database(temp_.path() / "Default" / "vesperon.db");
  const auto library_copy = _sha256(root() / "vesperon.db");
  restore_backup_archive(archive.path, root(), *used);
  EXPECT_TRUE(has_table(temp_.path() / "Default" / "vesperon.db", "marker"));
  EXPECT_EQ(_sha256(root() / "vesperon.db"), library_copy) << "the Library's stray database file is not the program's";
  EXPECT_NO_THROW(reopen_after_restore(*used));
}

TEST_F(BackupMergeRestore, AnArchiveWithoutADatabaseLeavesTheDatabaseInPlace) {
  const auto made = make(false, false);
  Members members = read_members(made.path);
  // The manifest is the first member and the database the second, and the database also leads the
  // manifest's file list; the edits below depend on that order.
  Json manifest = Json::parse(members[0].second);
  // Subtracted while files[0] is still the database entry. The sizes, the count and the list must
  // agree with the remaining members, so that the archive is accepted as one without a database.
  manifest["total_size"] = manifest["total_size"].get<std::uint64_t>() - manifest["files"][0]["size"].get<std::uint64_t>();
  manifest["files"].erase(manifest["files"].begin());
  manifest["file_count"] = manifest["files"].size();
  members.erase(members.begin() + 1);
  members[0].second = manifest.dump(2);
  fs::create_directories(scratch());
  const fs::path archive = scratch() / "no-database.vpak";
  write_members(archive, members);
  // Created after the archive was made, so it survives only if the restore leaves the database
  // file alone.
  sql(root() / "vesperon.db", "CREATE TABLE after_archive (x INTEGER)");
  restore_backup_archive(archive, root(), database());
  EXPECT_TRUE(has_table(root() / "vesperon.db", "after_archive"));
}

// Turns the immutable flag off again whatever the test does.
struct Immutable {
  fs::path path;
  bool set = false;
  explicit Immutable(fs::path p) : path(std::move(p)) {
    // chattr fails without the needed rights or file system support. Only exit status 0 sets
    // `set`, so the destructor undoes only what was done here.
    set = std::system(("chattr +i '" + path.string() + "' 2>/dev/null").c_str()) == 0;
  }
  // An immutable folder cannot be deleted, so the flag must go before the fixture's temporary
  // folder does; a local of the test body is destroyed in time.
  ~Immutable() {
    if (set) (void)std::system(("chattr -i '" + path.string() + "'").c_str());
  }
};

TEST_F(BackupMergeRestore, ARestoreThatCannotMoveMediaPutsEveryEntryBack) {
  const auto archive = make(true, true);
  // Makes the Library differ from the archive, so a restore that went through could not pass for
  // one that was rolled back.
  put(root() / "songs/after.json", "{\"title\": \"Sesudah\"}\n");
  const auto before = digests(root());
  // An immutable folder cannot be renamed, so moving media fails, while its files can still be
  // read for the safety archive.
  Immutable media(root() / "media");
  if (!media.set) GTEST_SKIP() << "chattr +i is refused here (not root, or the file system has no immutable flag)";
  EXPECT_EQ(error_of([&] { restore_backup_archive(archive.path, root(), database()); }),
            "Restore gagal. Data sebelumnya telah dipertahankan.");
  EXPECT_EQ(digests(root()), before);
  EXPECT_FALSE(library::library_gate_closed());
  // digests() skips the work folder, so leftovers there would go unnoticed above.
  EXPECT_TRUE(!fs::exists(root() / ".vesperon-work") || fs::is_empty(root() / ".vesperon-work"));
  EXPECT_FALSE(fs::exists(root() / ".vesperon-restore-previous.db"));
}

}  // namespace
}  // namespace vesperon::backup::testing
