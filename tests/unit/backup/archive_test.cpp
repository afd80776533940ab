/*
 * Makes backup archives from a prepared Library and checks what goes in, what inspection refuses
 * and what extraction verifies. The creation tests compare the manifest returned by make() with
 * the members read back from the zip file. The damage tests take a good archive apart, change its
 * manifest or one member, write it again and compare the error message. Inspection comes before
 * extraction, because extraction checks the files against the manifest that inspection returns.
 * The tests of names and of the manifest reader need no Library and work on strings alone.
 */
#include <sqlite3.h>

#include <set>

#include "backup_fixture.hpp"

namespace vesperon::backup::testing {
namespace {

using util::Json;

// Adds nothing to the prepared Library; it only gives these tests their suite name.
class BackupArchive : public PreparedLibrary {};

// Returns a set, so comparisons ignore the order of the manifest. A path listed twice would not
// show here.
std::set<std::string> paths_of(const Json& manifest) {
  std::set<std::string> paths;
  for (const Json& entry : manifest["files"]) paths.insert(entry["path"].get<std::string>());
  return paths;
}

TEST_F(BackupArchive, CarriesExactlyTheChosenGroupsAndNeverThumbnailsOrOtherFolders) {
  const std::set<std::string> application = {"library/vesperon.db", "library/songs/db_song.json",
                                             "library/songs/song_collections.json", "library/songs/song_categories.json",
                                             "library/playlists/db_playlist.json", "library/playlists/minggu.json",
                                             "library/bibles/tb.json", "library/settings/display.json"};
  // The JSON files directly under media belong to the images. The overlays are split by extension:
  // still.png is here, moving.webm is among the videos.
  const std::set<std::string> images = {"library/media/media_sources.json", "library/media/media_pending_delete.json",
                                        "library/media/background_attribution.json", "library/media/images/photo.jpg",
                                        "library/media/icons/logo.png", "library/media/backgrounds/sky.jpg",
                                        "library/media/overlays/still.png"};
  const std::set<std::string> videos = {"library/media/overlays/moving.webm", "library/media/videos/clip.mp4"};
  struct Case {
    bool images, videos;
  } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  // Covers the four combinations of the two switches. The application group is expected in each,
  // since no switch leaves it out.
  for (const Case& c : cases) {
    const auto created = make(c.images, c.videos);
    std::set<std::string> expected = application;
    if (c.images) expected.insert(images.begin(), images.end());
    if (c.videos) expected.insert(videos.begin(), videos.end());
    // The sets must be equal, so a thumbnail or a file from another folder fails the test just as
    // a missing file does.
    EXPECT_EQ(paths_of(created.manifest), expected) << "images " << c.images << " videos " << c.videos;
    EXPECT_EQ(created.manifest["includes"], (Json{{"application", true}, {"images", c.images}, {"videos", c.videos}}));
    EXPECT_NO_THROW(inspect_backup(created.path));
  }
}

TEST_F(BackupArchive, ManifestComesFirstDeflatedAndMembersFollowInManifestOrderWithTheStoredRule) {
  const auto created = make();
  const auto members = read_members(created.path);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members[0].first, "manifest.json");
  EXPECT_FALSE(members[0].second.ends_with("\n"));
  const Json manifest = Json::parse(members[0].second);
  EXPECT_EQ(manifest, created.manifest);
  // Collected in iteration order, because the order of the keys is checked along with their names.
  // It is not alphabetical, so a Json type that sorts its keys would fail here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "format_version", "created_at", "app_name", "app_version",
                                            "file_count", "total_size", "includes", "files"}));
  EXPECT_EQ(manifest["file_count"], manifest["files"].size());
  EXPECT_EQ(manifest["app_version"], "1.0");
  EXPECT_TRUE(manifest["created_at"].get<std::string>().ends_with("+00:00"));
  // The extra member is the manifest, which does not list itself. That is why entry i is compared
  // with member i + 1 below.
  ASSERT_EQ(members.size(), manifest["files"].size() + 1);
  std::uint64_t total = 0;
  const auto methods = compression_of(created.path);
  EXPECT_EQ(methods.at("manifest.json"), ZIP_CM_DEFLATE);
  for (std::size_t i = 0; i < manifest["files"].size(); ++i) {
    const Json& entry = manifest["files"][i];
    const std::string path = entry["path"];
    EXPECT_EQ(members[i + 1].first, path);
    EXPECT_EQ(members[i + 1].second.size(), entry["size"].get<std::uint64_t>());
    total += entry["size"].get<std::uint64_t>();
    // Media formats that are already compressed gain little from deflating and are stored as they
    // are; the database and the JSON files are deflated.
    const bool stored = path.ends_with(".jpg") || path.ends_with(".png") || path.ends_with(".mp4") || path.ends_with(".webm");
    EXPECT_EQ(methods.at(path), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << path;
  }
  // The total is the sum of the unpacked sizes, without the manifest.
  EXPECT_EQ(manifest["total_size"], total);
  EXPECT_EQ(manifest["files"][0]["path"], "library/vesperon.db");
  // The temporary name used during writing must be gone once the archive is complete.
  EXPECT_FALSE(fs::exists(fs::path(created.path.string() + ".partial")));
}

TEST_F(BackupArchive, DatabaseSnapshotIsAWorkingCopyOfTheLiveDatabase) {
  const auto created = make(false, false);
  fs::create_directories(scratch());
  // Extraction drops the leading "library/", so library/vesperon.db ends up directly in the
  // scratch folder.
  _extract_verified(created.path, scratch(), created.manifest);
  sqlite3* copy = nullptr;
  // Opened read-only, so SQLite reports a missing file instead of creating an empty database in
  // its place.
  ASSERT_EQ(sqlite3_open_v2((scratch() / "vesperon.db").c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Starts at 0, so a query that fails, and never calls the callback, is caught by the last check.
  int tables = 0;
  sqlite3_exec(copy, "SELECT count(*) FROM sqlite_master WHERE type='table'",
               [](void* out, int, char** values, char**) { *static_cast<int*>(out) = std::atoi(values[0]); return 0; },
               &tables, nullptr);
  sqlite3_close(copy);
  EXPECT_GT(tables, 0);
}

TEST_F(BackupArchive, NoDatabaseFileIsRefusedWithItsMessage) {
  // An in-memory database has no file that could go into the archive.
  db::Database memory("sqlite:///:memory:");
  EXPECT_EQ(error_of([&] { create_backup_archive(root(), memory); }), "Database Vesperon tidak ditemukan.");
}

TEST_F(BackupArchive, ALibraryWithoutBiblesStillBacksUp) {
  fs::remove_all(root() / "bibles");
  fs::remove_all(root() / "media");
  // ensure_local_library makes the folders again; the archive simply has no Bible entries.
  const auto created = make();
  for (const auto& path : paths_of(created.manifest)) EXPECT_FALSE(path.starts_with("library/bibles/")) << path;
}

TEST_F(BackupArchive, AFileNameThatIsNotUtf8IsLeftOutSoTheArchiveStillVerifies) {
  // The byte E9 followed by a dot is not valid UTF-8, and a JSON manifest could not carry such a
  // name. The hex escape ends at the dot, since a dot is no hex digit.
  put(root() / "media/images/latin1-\xe9.jpg", blob(100, 'z'));
  const auto created = make();
  for (const auto& path : paths_of(created.manifest)) EXPECT_EQ(path.find("latin1"), std::string::npos) << path;
  fs::create_directories(scratch());
  // Extraction uses the manifest read back from the archive, not the one kept in memory, so this
  // covers the complete way back.
  EXPECT_NO_THROW(_extract_verified(created.path, scratch(), inspect_backup(created.path)));
}

// The three archives are made right after each other, normally within the same second, so a name
// built from the time alone would collide.
TEST_F(BackupArchive, TwoArchivesInOneSecondGetTwoNamesAndNeitherIsReplaced) {
  const auto first = make();
  const auto second = make();
  const auto third = make();
  EXPECT_NE(first.path, second.path);
  EXPECT_NE(second.path, third.path);
  for (const auto* created : {&first, &second, &third}) EXPECT_NO_THROW(inspect_backup(created->path));
  const auto listed = list_backups(root() / "backups");
  // Three listed files also show that the first and third names differ, which the comparisons
  // above leave open.
  EXPECT_EQ(listed.size(), 3u);
  for (const auto& listing : listed) {
    EXPECT_TRUE(listing.name.starts_with("Vesperon-Backup-"));
    EXPECT_EQ(listing.size, fs::file_size(root() / "backups" / listing.name));
  }
}

// TEST-ONLY seam: the hook rewrites a file after it was hashed and before it is written.
TEST_F(BackupArchive, AFileRewrittenWhileTheArchiveIsWrittenIsWrittenAgainSoTheArchiveVerifies) {
  const fs::path settings = root() / "settings/display.json";
  // Only attempt 0 is disturbed, so the next attempt finds a file that stays still. The new text
  // also differs in length from the old one.
  set_before_write_hook_for_testing([&](int attempt) {
    if (attempt == 0) put(settings, "{\"scale\": 3, \"changed\": true}\n");
  });
  const auto created = make();
  fs::create_directories(scratch());
  ASSERT_NO_THROW(_extract_verified(created.path, scratch(), inspect_backup(created.path)));
  // The archive must hold the new text; an archive with the old text would verify as well, but
  // would not match the Library.
  EXPECT_EQ(util::read_file(scratch() / "settings/display.json"), "{\"scale\": 3, \"changed\": true}\n");
}

TEST_F(BackupArchive, FilesThatKeepChangingFailTheCreationAndLeaveNoArchive) {
  int rewrites = 0;
  // The length grows with the attempt, 10 bytes and then 11, so the file differs from what was
  // just hashed on each attempt.
  set_before_write_hook_for_testing([&](int attempt) { put(root() / "settings/display.json", std::string(10 + attempt, 'x')); ++rewrites; });
  EXPECT_EQ(error_of([&] { make(); }), "Backup belum dapat dibuat. Periksa ruang dan izin penyimpanan.");
  // The hook runs once per attempt, so this shows that creation uses up its attempts and then
  // stops.
  EXPECT_EQ(rewrites, CREATE_ATTEMPTS);
  // An empty folder means that no partial file is left either.
  EXPECT_TRUE(fs::is_empty(root() / "backups"));
}

TEST_F(BackupArchive, SizeSummaryCountsEachGroupOnceAndNeverThumbnails) {
  // The summary is computed without an archive; the manifest of a full backup then serves to work
  // out the same three sums separately.
  const auto summary = backup_size_summary(root(), database());
  const auto created = make(true, true);
  std::uint64_t application = 0, images = 0, videos = 0;
  for (const Json& entry : created.manifest["files"]) {
    const std::string path = entry["path"];
    const std::uint64_t size = entry["size"];
    // For the database the summary counts the live file. The archive holds a snapshot, whose size
    // can differ, so the manifest size is not used here.
    if (path == "library/vesperon.db") {
      application += fs::file_size(root() / "vesperon.db");
    } else if (!path.starts_with("library/media/")) {
      application += size;
    } else if (path.ends_with(".mp4") || path.ends_with(".webm")) {
      videos += size;
    } else {
      images += size;
    }
  }
  EXPECT_EQ(summary.application, application);
  EXPECT_EQ(summary.images, images);
  EXPECT_EQ(summary.videos, videos);
  // Compared as text, which fixes the order of the keys as well as the values.
  EXPECT_EQ(size_summary_json(summary).dump(), Json({{"application", application}, {"images", images}, {"videos", videos}}).dump());
}

TEST(BackupNames, SafeNamesGroupsAndCategories) {
  // Backslashes count as separators, so "library\..\x" is refused like its slash form. A single
  // dot inside a path is harmless, but "./" names nothing and is refused.
  struct NameCase {
    std::string name;
    bool safe;
  } names[] = {{"library/songs/a.json", true}, {"library/../outside.txt", false}, {"/library/x", false},
               {"library\\..\\x", false},      {"", false},                        {"./", false},
               {"library/./a", true},          {"\\library\\x", false}};
  for (const auto& c : names) EXPECT_EQ(_safe_archive_name(c.name), c.safe) << c.name;
  // Inside media, a video folder or a video extension in either case makes a video.
  // "media/images/videos" is a file with that name, not a folder, so it stays an image. Outside
  // media the extension does not matter: bibles/x.mp4 belongs to the application.
  struct GroupCase {
    std::string relative;
    Group group;
  } groups[] = {{"songs/a.json", Group::application}, {"media/Video/x.png", Group::videos},
                {"media/videos/a.txt", Group::videos}, {"media/overlays/a.WEBM", Group::videos},
                {"media/icons/a.wmv", Group::videos},  {"media/media_sources.json", Group::images},
                {"media/images/videos", Group::images}, {"bibles/x.mp4", Group::application}};
  for (const auto& c : groups) EXPECT_EQ(group_of(c.relative), c.group) << c.relative;
  EXPECT_EQ(summary_category("library/songs/x.json"), "songs");
  EXPECT_EQ(summary_category("library/media/a/b.png"), "media");
  EXPECT_EQ(summary_category("library/bibles/tb.json"), "application");
  EXPECT_TRUE(is_stored_extension("library/media/a.JPEG"));
  EXPECT_FALSE(is_stored_extension("library/media/a.m4v"));
}

// An archive made by the program, then damaged in one way per case: the first failing check speaks.
TEST_F(BackupArchive, InspectionRefusesEachDamageWithItsMessageInOrder) {
  const auto created = make(false, false);
  const Members good = read_members(created.path);
  const Json manifest = Json::parse(good[0].second);
  // Applies one change to a copy of the manifest and leaves the other members alone, so a failure
  // can only come from that change.
  auto with_manifest = [&](const std::function<void(Json&)>& change) {
    Members members = good;
    Json altered = manifest;
    change(altered);
    members[0].second = altered.dump(2);
    return members;
  };
  // Each case is whole up to the check it aims at, so its message also fixes the order of the
  // checks. The wrong extension is refused although the content is good. A listed file with no
  // member gets the size message, and the total is compared only after the entries have passed.
  // The changes start at entry 1, as entry 0 is the database.
  struct Case {
    std::string label;
    Members members;
    std::string name;
    std::string message;
  } cases[] = {
      {"wrong extension", good, "x.zip", "Format file backup tidak didukung."},
      {"not a zip", {}, "junk.vpak", "File backup rusak atau tidak dapat dibaca."},
      {"no manifest", Members(good.begin() + 1, good.end()), "a.vpak", "Manifest backup tidak ditemukan."},
      {"manifest not JSON", [&] { Members m = good; m[0].second = "{nope"; return m; }(), "a.vpak",
       "File backup rusak atau tidak dapat dibaca."},
      {"format_version 2", with_manifest([](Json& m) { m["format_version"] = 2; }), "a.vpak",
       "Versi backup tidak kompatibel dengan Vesperon ini."},
      {"other format", with_manifest([](Json& m) { m["format"] = "zip"; }), "a.vpak",
       "Versi backup tidak kompatibel dengan Vesperon ini."},
      {"empty files", with_manifest([](Json& m) { m["files"] = Json::array(); }), "a.vpak", "Daftar file backup tidak valid."},
      {"files not an array", with_manifest([](Json& m) { m["files"] = Json::object(); }), "a.vpak",
       "Daftar file backup tidak valid."},
      {"parent component", with_manifest([](Json& m) { m["files"][1]["path"] = "library/../outside.txt"; }), "a.vpak",
       "Manifest backup berisi data yang tidak valid."},
      {"absolute", with_manifest([](Json& m) { m["files"][1]["path"] = "/library/x"; }), "a.vpak",
       "Manifest backup berisi data yang tidak valid."},
      {"outside library/", with_manifest([](Json& m) { m["files"][1]["path"] = "songs/x.json"; }), "a.vpak",
       "Manifest backup berisi data yang tidak valid."},
      {"listed twice", with_manifest([](Json& m) { m["files"][2] = m["files"][1]; }), "a.vpak",
       "Manifest backup berisi data yang tidak valid."},
      {"negative size", with_manifest([](Json& m) { m["files"][1]["size"] = -1; }), "a.vpak",
       "Manifest backup berisi data yang tidak valid."},
      {"short digest", with_manifest([](Json& m) { m["files"][1]["sha256"] = std::string(63, 'a'); }), "a.vpak",
       "Manifest backup berisi data yang tidak valid."},
      {"size differs", with_manifest([](Json& m) { m["files"][1]["size"] = m["files"][1]["size"].get<int>() + 1; }),
       "a.vpak", "Ukuran file backup tidak sesuai dengan manifest."},
      {"member missing", with_manifest([](Json& m) { m["files"][1]["path"] = "library/none.json"; }), "a.vpak",
       "Ukuran file backup tidak sesuai dengan manifest."},
      {"total differs", with_manifest([](Json& m) { m["total_size"] = m["total_size"].get<std::uint64_t>() + 1; }),
       "a.vpak", "Ukuran backup tidak sesuai dengan manifest."},
  };
  fs::create_directories(scratch());
  for (const auto& c : cases) {
    const fs::path archive = scratch() / c.name;
    // Empty members mark the case that is no zip file at all: plain text is written in its place.
    if (c.members.empty()) {
      put(archive, "this is not a zip file");
    } else {
      write_members(archive, c.members);
    }
    EXPECT_EQ(error_of([&] { inspect_backup(archive); }), c.message) << c.label;
  }
}

TEST_F(BackupArchive, ExtractionChecksEveryDigestAndSize) {
  const auto created = make(false, false);
  const Members good = read_members(created.path);
  const Json manifest = Json::parse(good[0].second);
  // Entry 1 of the manifest is member 2 of the archive, because the manifest itself is member 0.
  // Both cases below damage this same file.
  const std::string target = manifest["files"][1]["path"];
  // Both damages pass inspection and show only when the digest is compared. Upper-case digits
  // still form 64 hex digits, but the comparison is exact. Flipping one bit of a member changes
  // its digest and keeps its size.
  struct Case {
    std::string label;
    Members members;
    std::string message;
  } cases[] = {
      {"upper-case digest", [&] {
         Members m = good;
         Json altered = manifest;
         std::string digest = altered["files"][1]["sha256"];
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         altered["files"][1]["sha256"] = digest;
         m[0].second = altered.dump(2);
         return m;
       }(), "Validasi file " + target + " gagal."},
      {"altered member", [&] {
         Members m = good;
         m[2].second[0] = static_cast<char>(m[2].second[0] ^ 1);
         return m;
       }(), "Validasi file " + target + " gagal."},
  };
  for (const auto& c : cases) {
    const fs::path archive = scratch() / "damaged.vpak";
    fs::create_directories(scratch());
    write_members(archive, c.members);
    // Declared outside the macro, because a variable declared inside ASSERT_NO_THROW would not be
    // visible to the extraction below.
    Json checked;
    ASSERT_NO_THROW(checked = inspect_backup(archive)) << c.label;
    const fs::path staging = scratch() / "staging";
    EXPECT_EQ(error_of([&] { _extract_verified(archive, staging, checked); }), c.message) << c.label;
    // Removed after each case, so files extracted before the failure cannot affect the next one.
    fs::remove_all(staging);
  }
}

TEST(BackupManifestReader, RefusesHostileManifestsWithoutCrashing) {
  // The archive is pretended: one member of one byte, which the valid case at the end matches
  // exactly.
  const ArchiveListing members{{"library/a", 1}};
  // Ends inside the files array, so each case that uses it adds its entry and closes the array and
  // the object.
  const std::string base = R"({"format":"vesperon-backup","format_version":1,"total_size":1,"files":[)";
  // The 100,000 open brackets must give an error and not exhaust the stack. The version true must
  // not pass for 1, nor the size 1.5 be cut down to the matching 1. The last case is valid and
  // expects no message, which shows that the shared beginning is not what fails the others.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(100'000, '['), "File backup rusak atau tidak dapat dibaca."},
      {"[]", "Versi backup tidak kompatibel dengan Vesperon ini."},
      {R"({"format":"vesperon-backup","format_version":true,"files":[]})", "Versi backup tidak kompatibel dengan Vesperon ini."},
      {base + R"({"path":"library/a","size":1.5,"sha256":")" + std::string(64, 'a') + "\"}]}",
       "Manifest backup berisi data yang tidak valid."},
      {base + R"({"path":"library/a","size":1,"sha256":")" + std::string(64, 'a') + "\"}]}", ""},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown. Only BackupError is caught, so another exception fails
    // the test.
    std::string message;
    try {
      validate_manifest(c.text, members);
    } catch (const BackupError& error) {
      message = error.what();
    }
    // Shows 80 characters at most, since the first case alone is 100,000 long.
    EXPECT_EQ(message, c.message) << c.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace vesperon::backup::testing
