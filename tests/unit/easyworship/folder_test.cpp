// Finding the EasyWorship data folder below a picked folder, and the reader each data folder gets.
#include <gtest/gtest.h>

#include "easyworship/easyworship.hpp"
#include "fixtures/easyworship/paradox_writer.hpp"
#include "unit/easyworship/sqlite_fixture.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::easyworship {
namespace {
namespace fs = std::filesystem;

// The message expected when the folder exists but no usable pair is found in it. It is compared in
// full, so a change of wording in the importer must be repeated here.
const char* const UNKNOWN =
    "Folder tidak dikenali. Pilih folder EasyWorship atau folder Data yang berisi Songs.DB + Songs.MB atau Songs.db + "
    "SongWords.db.";

// Detection looks at the names of the files, not their content, so one byte in each is enough.
// These are not real databases and cannot be passed on to a reader.
void touch_pair(const fs::path& folder) {
  testing::ew::write_file(folder / "Songs.db", "x");
  testing::ew::write_file(folder / "SongWords.db", "x");
}

// Turns the import error into its text so that a test can compare it. The fixed string at the end
// makes a call that did not throw fail the comparison, while an exception of another type passes
// through and fails the test.
template <typename Read>
std::string error_of(Read read) {
  try {
    read();
  } catch (const EasyWorshipImportError& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(FolderDetection, FixedCandidatesThenABoundedWalk) {
  struct Case {
    const char* name;
    fs::path data;    // where the pair lies, below the picked folder
    bool found;
  };
  // The walk accepts the name Data in any case (DATA, data) down to four levels below the picked
  // folder. a/b/c/data is level four and is found; a/b/c/d/Data is level five and is not.
  const std::vector<Case> cases = {
      {"the folder itself", "", true},
      {"Default/Databases/Data", "Default/Databases/Data", true},
      {"Default/v6.1/Databases/Data", "Default/v6.1/Databases/Data", true},
      {"Databases/Data", "Databases/Data", true},
      {"v6.1/Databases/Data", "v6.1/Databases/Data", true},
      {"a Data folder three levels down", "Profiles/Gereja/DATA", true},
      {"a Data folder four levels down", "a/b/c/data", true},
      {"a Data folder five levels down", "a/b/c/d/Data", false},
      {"a pair in a folder not named Data", "a/b/Lagu", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path picked = dir.path() / "EasyWorship";
    fs::create_directories(picked / c.data);
    touch_pair(picked / c.data);
    // Appending an empty path would add a trailing separator and make the paths unequal, so the
    // case of the folder itself is compared with the picked path directly.
    if (c.found)
      EXPECT_EQ(detect_easyworship_folder_path(picked.string()), c.data.empty() ? picked : picked / c.data) << c.name;
    else
      EXPECT_EQ(error_of([&] { detect_easyworship_folder_path(picked.string()); }), UNKNOWN) << c.name;
  }
}

TEST(FolderDetection, TheFirstDataFolderInNameOrderAndNoLinksFollowed) {
  TempDir dir;
  touch_pair(dir.path() / "b" / "Data");
  // This folder lies one level deeper than b/Data and still wins, because the walk finishes
  // everything below a before it turns to b.
  touch_pair(dir.path() / "a" / "x" / "Data");
  testing::ew::write_file(dir.path() / "c" / "Data" / "Songs.db", "only one file");
  EXPECT_EQ(detect_easyworship_folder_path(dir.path().string()), dir.path() / "a" / "x" / "Data");
  TempDir looped;
  fs::create_directories(looped.path() / "a");
  // The link leads back to the top and sorts before z. If it were followed, a/loop/z/Data would be
  // reached first, at level four, and returned in place of z/Data.
  fs::create_directory_symlink(looped.path(), looped.path() / "a" / "loop");
  touch_pair(looped.path() / "z" / "Data");
  EXPECT_EQ(detect_easyworship_folder_path(looped.path().string()), looped.path() / "z" / "Data");
}

TEST(FolderDetection, PathsThatAreNoFolder) {
  TempDir dir;
  testing::ew::write_file(dir.path() / "file.txt", "x");
  for (const std::string& path : {std::string(), (dir.path() / "missing").string(), (dir.path() / "file.txt").string()})
    EXPECT_EQ(error_of([&] { detect_easyworship_folder_path(path); }), "Folder EasyWorship tidak ditemukan") << path;
  // A folder that exists but is empty gets the other message, and the reader reports it just as
  // detection does.
  EXPECT_EQ(error_of([&] { read_easyworship_folder(dir.path().string()); }), UNKNOWN);
}

TEST(FolderReader, TheSpellingOfSongsDbChoosesBetween2009AndTheSixSevenPair) {
  TempDir legacy;
  testing::ew::write_corpus(legacy.path(), 3);
  testing::ew::make_pair(legacy.path() / "elsewhere", "(1, 'Other', '', '', '')", "");
  // All three files now lie together, so the exact spelling Songs.DB has to decide for the 2009
  // reader despite the SongWords.db beside it.
  fs::copy_file(legacy.path() / "elsewhere" / "SongWords.db", legacy.path() / "SongWords.db");
  EXPECT_EQ(read_easyworship_folder(legacy.path().string()).source_table, "Songs.DB") << "Songs.DB + Songs.MB + SongWords.db";
  TempDir pair;
  testing::ew::make_pair(pair.path(), "(1, 'Kasih', '', '', '')", "(1, '{\\rtf1 Kasih setia}')", "Songs.db");
  // A Songs.MB next to Songs.db must not pull the folder over to the 2009 reader.
  testing::ew::write_file(pair.path() / "Songs.MB", "");
  const auto read = read_easyworship_folder(pair.path().string());
  EXPECT_EQ(read.source_table, "Songs.db + SongWords.db");
  EXPECT_EQ(read.songs.at(0).lyrics, "Kasih setia");
  TempDir lower;
  testing::ew::write_corpus(lower.path(), 2, "songs.db", "SONGS.mb");
  EXPECT_EQ(read_easyworship_folder(lower.path().string()).songs.size(), 2u) << "any spelling of a 2009 pair";
  TempDir broken;
  testing::ew::write_file(broken.path() / "Songs.DB", "short");
  testing::ew::write_file(broken.path() / "Songs.MB", "");
  EXPECT_EQ(error_of([&] { read_easyworship_folder(broken.path().string()); }), "Tidak menemukan record lagu di Songs.DB")
      << "the 2009 reader's errors pass through";
}

}  // namespace
}  // namespace vesperon::easyworship
