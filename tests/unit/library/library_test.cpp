/*
 * Checks where the configuration and the Library live, how the chosen folder is remembered, and
 * how files get into a Library from older places. The first tests set environment variables or
 * write config.json and ask for the resulting paths; the later ones build small folder trees, call
 * ensure_local_library() or change_library_root(), and compare what ended up where. Environment
 * variables belong to the whole process, so the fixture resets the ones it knows before each test
 * and points HOME into a temporary folder.
 */
#include "library/library.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/fs.hpp"
#include "util/json_io.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::library {
namespace {

// Every test gets its own HOME and a clean set of the variables that decide where things are.
class LibraryFolders : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a table, to drop the variables that the previous case
  // set.
  void SetUp() override {
    for (const char* name : {"VESPERON_CONFIG", "VERCEL", "LOCALAPPDATA", "VESPERON_INSTALL_ROOT",
                             "VESPERON_RUNTIME_DIR", "VESPERON_LIBRARY_DIR"})
      ::unsetenv(name);
    fs::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
  }
  // Lies inside base(), which is why expected paths in the tables can begin with "home/".
  fs::path home() const { return temp_.path() / "home"; }
  fs::path base() const { return temp_.path(); }
  fs::path legacy() const { return temp_.path() / "program"; }  // stands for the program's own folder
  // Missing parent folders are created too; the tests rely on that to build whole trees from file
  // names.
  static void touch(const fs::path& path, const std::string& text = "x") { util::atomic_write(path, text); }
  static std::string read(const fs::path& path) { return util::read_file(path); }

 private:
  TempDir temp_;
};

TEST_F(LibraryFolders, WhereConfigAndRootsLiveInEachSetting) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string config;
    // Empty when the setting has no runtime folder worth checking.
    std::string runtime;
    std::string default_root;
  } cases[] = {
      {{}, "home/.vesperon/Vesperon/config.json", "", "home/Documents/Vesperon"},
      {{{"LOCALAPPDATA", "appdata"}}, "appdata/Vesperon/config.json", "", "home/Documents/Vesperon"},
      {{{"VESPERON_CONFIG", "desktop"}, {"VESPERON_INSTALL_ROOT", "~/install"}, {"VESPERON_LIBRARY_DIR", "~/install/Library"}},
       "home/install/config.json", "", "home/install/Library"},
      {{{"VESPERON_CONFIG", "desktop"}}, "home/.vesperon/Vesperon/config.json", "", "home/Documents/Vesperon"},
      {{{"VERCEL", "1"}, {"VESPERON_RUNTIME_DIR", "~/rt"}}, "home/rt/Vesperon/config.json", "home/rt", "home/rt/library"},
      {{{"VERCEL", "1"}, {"VESPERON_RUNTIME_DIR", "~/rt"}, {"VESPERON_LIBRARY_DIR", "~/lib"}},
       "home/rt/Vesperon/config.json", "home/rt", "home/lib"},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const auto& [name, value] : c.env) {
      // These two are switches, not paths, and must reach the environment unchanged.
      const bool is_path = std::string_view(name) != "VESPERON_CONFIG" && std::string_view(name) != "VERCEL";
      // A relative value gets the temporary folder in front: "appdata" becomes base()/appdata.
      // Values with "~" are passed on as they are, so that the tested code has to expand them.
      const std::string full = !is_path || value.starts_with("~") ? value : (base() / value).string();
      ::setenv(name, full.c_str(), 1);
    }
    EXPECT_EQ(config_path(), base() / c.config);
    if (!c.runtime.empty()) {
      EXPECT_EQ(runtime_root(), base() / c.runtime);
    }
    EXPECT_EQ(default_library_root(), base() / c.default_root);
  }
  ::unsetenv("VESPERON_RUNTIME_DIR");
  // VERCEL is still set by the last case; without its own variable the runtime folder falls back
  // to the system's temporary folder.
  EXPECT_EQ(runtime_root(), fs::temp_directory_path() / "vesperon");
}

TEST_F(LibraryFolders, SavedRootComesFromConfigElseTheVariable) {
  const fs::path from_env = base() / "EnvLibrary";
  ::setenv("VESPERON_LIBRARY_DIR", from_env.c_str(), 1);
  EXPECT_EQ(get_saved_library_root(), from_env);
  // Remembered but missing: no fall-back to the default.
  EXPECT_EQ(resolve_library_root(), std::nullopt);
  // library_root() still names the remembered place, while resolve_library_root() is empty until
  // that folder exists.
  EXPECT_EQ(library_root(), from_env);
  fs::create_directories(from_env);
  EXPECT_EQ(resolve_library_root(), from_env);
  // Finding the folder through the variable writes nothing, in contrast to finding the default one
  // in the next test.
  EXPECT_FALSE(fs::exists(config_path()));

  struct Case {
    std::string bytes;
    std::optional<fs::path> saved;
  } cases[] = {
      {"{\"library_dir\": \"~/Chosen\", \"other\": 1}", home() / "Chosen"},
      {"{\"library_dir\": \"\"}", from_env},
      {"[\"not an object\"]", from_env},
      {"not json", from_env},
      {"\xEF\xBB\xBF{\"library_dir\": \"/x\"}", from_env},
  };
  // Only the first text holds a usable path, and its "~" is expanded on reading. An empty path, a
  // value that is not an object, broken JSON and a leading byte order mark all count as no saved
  // path, so the variable decides.
  for (const Case& c : cases) {
    touch(config_path(), c.bytes);
    EXPECT_EQ(get_saved_library_root(), c.saved) << c.bytes;
  }
}

TEST_F(LibraryFolders, TheFirstResolveRemembersAnExistingDefault) {
  EXPECT_EQ(resolve_library_root(), std::nullopt);
  // Looking for a Library that is not there must leave no configuration behind.
  EXPECT_FALSE(fs::exists(config_path()));
  const fs::path documents = home() / "Documents" / "Vesperon";
  fs::create_directories(documents);
  EXPECT_EQ(resolve_library_root(), documents);
  // Compared as bytes: the file has an indent of two spaces and ends with a line feed.
  EXPECT_EQ(read(config_path()), "{\n  \"library_dir\": \"" + documents.string() + "\"\n}\n");
}

TEST_F(LibraryFolders, SavingFailsWithTheMessage) {
  // A file in the folder's place makes the save fail even for root, whom missing permissions would
  // not stop.
  touch(home() / ".vesperon", "a file where the config folder belongs");
  try {
    save_library_root(base() / "Lib");
    FAIL() << "no error";
  } catch (const util::IoError& error) {  // caught as an I/O error like every other
    // The handler catches the base class, so the cast is needed to see that the more specific
    // error was thrown.
    EXPECT_NE(dynamic_cast<const LibraryPathError*>(&error), nullptr);
    EXPECT_EQ(std::string(error.what()),
              "Gagal menyimpan konfigurasi library di " + (home() / ".vesperon/Vesperon/config.json").string() + ".");
  }
  // Resolving swallows the same failure.
  fs::create_directories(home() / "Documents" / "Vesperon");
  // The default folder exists by now, but it could not be remembered, so it is not returned
  // either.
  EXPECT_EQ(resolve_library_root(), std::nullopt);
}

TEST_F(LibraryFolders, ChosenTextToLibraryRoot) {
  ::setenv("VESPERON_TEST_DATA", "/data/x", 1);
  ::unsetenv("VESPERON_TEST_UNSET");
  struct Case {
    std::string text;
    std::optional<std::string> normalized;
    std::optional<std::string> root;
  } cases[] = {
      {"\"/srv/Data\"", "/srv/Data", "/srv/Data/Library"},
      {"  '/srv/Data'  ", "/srv/Data", "/srv/Data/Library"},
      {" \"'/srv/Data'\" ", "/srv/Data", "/srv/Data/Library"},
      {"/srv/Data/library", "/srv/Data/library", "/srv/Data/library"},
      {"/srv/Data/LIBRARY/", "/srv/Data/LIBRARY/", "/srv/Data/LIBRARY"},
      {"$VESPERON_TEST_DATA/a", "/data/x/a", "/data/x/a/Library"},
      {"${VESPERON_TEST_DATA}b", "/data/xb", "/data/xb/Library"},
      {"$VESPERON_TEST_UNSET/a", "$VESPERON_TEST_UNSET/a", "$VESPERON_TEST_UNSET/a/Library"},
      {"~/Music", (home() / "Music").string(), (home() / "Music/Library").string()},
      {"~", home().string(), (home() / "Library").string()},
      {"   ", std::nullopt, std::nullopt},
      {"\"\"", std::nullopt, std::nullopt},
  };
  // Blanks and both kinds of quotes are stripped, also when nested. "Library" is added unless the
  // last part already is that word in any case: "/srv/Data/LIBRARY/" keeps its slash when
  // normalized and loses it as the root. A variable that is not set stays in the text as written,
  // and a text with nothing left gives no path.
  for (const Case& c : cases) {
    const auto normalized = normalize_library_path(c.text);
    EXPECT_EQ(normalized ? std::optional<std::string>(normalized->string()) : std::nullopt, c.normalized) << c.text;
    const auto root = library_root_from_selection(c.text);
    EXPECT_EQ(root ? std::optional<std::string>(root->string()) : std::nullopt, c.root) << c.text;
  }
}

TEST_F(LibraryFolders, DisplayRootDropsAFinalLibraryFolder) {
  struct Case {
    std::string saved;
    std::string display;
  } cases[] = {
      {"/d/Data/Library", "/d/Data"},
      {"/d/Data/LiBrArY", "/d/Data"},
      {"/d/Data/MyLib", "/d/Data/MyLib"},
      {"/d/Data/Library/", "/d/Data"},
  };
  for (const Case& c : cases) {
    ::setenv("VESPERON_LIBRARY_DIR", c.saved.c_str(), 1);
    // Undoes the step that adds "Library" to a selection. Only a last part with exactly that name
    // is dropped, in any case, so "MyLib" stays.
    EXPECT_EQ(display_data_root(), fs::path(c.display)) << c.saved;
  }
  ::unsetenv("VESPERON_LIBRARY_DIR");
  // The default root does not end in "Library" and is shown whole.
  EXPECT_EQ(display_data_root(), home() / "Documents" / "Vesperon");
}

TEST(AvailableTarget, CounterBeforeTheLastSuffix) {
  TempDir temp;
  const fs::path dir = temp.path();
  for (const char* name : {"notes.txt", "notes_1.txt", "a.b.json", ".hidden", "plain"}) util::atomic_write(dir / name, "");
  // fs::exists() follows links and would report this name as free.
  fs::create_symlink(dir / "nowhere", dir / "link.txt");  // a dangling link still takes its name
  struct Case {
    std::string wanted;
    std::string got;
  } cases[] = {
      {"free.txt", "free.txt"},  {"notes.txt", "notes_2.txt"}, {"a.b.json", "a.b_1.json"},
      {".hidden", ".hidden_1"}, {"plain", "plain_1"},     {"link.txt", "link_1.txt"},
  };
  // notes_1.txt is taken as well, so the counter goes on to 2. Only the last suffix is split off,
  // which gives a.b_1.json. The leading dot of .hidden starts no suffix, so there the counter goes
  // to the end.
  for (const Case& c : cases) EXPECT_EQ(available_target(dir / c.wanted), dir / c.got) << c.wanted;
}

TEST_F(LibraryFolders, EnsureCreatesTheLayoutAndEmptiesLegacyFoldersOnce) {
  touch(legacy() / "songs" / "old.json", "{\"title\": \"Old\"}");
  touch(legacy() / "songs" / ".gitkeep", "");
  touch(legacy() / "playlists" / "p.json", "{}");
  touch(legacy() / "app/static/uploads/logo/logo.png", "png");
  touch(legacy() / "app/static/uploads/video/v.mp4", "mp4");
  touch(legacy() / "app/static/uploads/background/bg.jpg", "jpg");
  const fs::path root = base() / "Lib";
  // Takes the name of a legacy song beforehand, to force a clash.
  touch(root / "songs" / "old.json", "{\"title\": \"Already here\"}");

  EXPECT_EQ(ensure_local_library(root, true, legacy()), root);
  for (const char* folder : {"songs", "playlists", "presentations", "bibles", "bibles/downloads", "media",
                             "media/images", "media/backgrounds", "media/icons", "media/videos", "media/overlays",
                             "settings", "backups"})
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  EXPECT_EQ(read(root / "songs/old.json"), "{\"title\": \"Already here\"}");
  // Both songs survive: the one already in the Library keeps its name and the incoming one gets
  // the counter.
  EXPECT_EQ(read(root / "songs/old_1.json"), "{\"title\": \"Old\"}");
  EXPECT_FALSE(fs::exists(root / "songs/.gitkeep"));
  // The placeholder file is left where it was and does not count as content.
  EXPECT_TRUE(fs::exists(legacy() / "songs/.gitkeep"));
  EXPECT_EQ(read(root / "playlists/p.json"), "{}");
  // Three upload folders map to differently named media folders: logo to icons, video to videos
  // and background to backgrounds.
  EXPECT_EQ(read(root / "media/icons/logo.png"), "png");
  EXPECT_EQ(read(root / "media/videos/v.mp4"), "mp4");
  EXPECT_EQ(read(root / "media/backgrounds/bg.jpg"), "jpg");
  EXPECT_FALSE(fs::exists(legacy() / "songs/old.json"));
  EXPECT_EQ(get_saved_library_root(), root);

  // A second run finds nothing left to move.
  ensure_local_library(root, false, legacy());
  // Had the second run moved the song again, the names old.json and old_1.json would be taken and
  // it would have become old_2.json.
  EXPECT_FALSE(fs::exists(root / "songs/old_2.json"));

  // Without the remember flag "config.json" stays as it was.
  const fs::path other = base() / "Other";
  ensure_local_library(other, false, legacy());
  EXPECT_EQ(get_saved_library_root(), root);
  touch(base() / "blocked", "file");
  // A folder cannot be created below a plain file, and the failure must reach the caller.
  EXPECT_THROW(ensure_local_library(base() / "blocked" / "Lib", false, legacy()), util::IoError);
}

TEST_F(LibraryFolders, MovingTheLibraryMergesAndRenamesClashes) {
  const fs::path old_root = base() / "Old" / "Library";
  ::setenv("VESPERON_LIBRARY_DIR", old_root.c_str(), 1);
  ensure_local_library(old_root, true, legacy());
  touch(old_root / "songs/a.json", "old a");
  touch(old_root / "songs/b.json", "old b");
  touch(old_root / "vesperon.db", "db");
  touch(old_root / ".gitkeep", "");
  touch(old_root / "media/images/deep/pic.png", "pic");
  // The new root lies inside this folder of the old Library: it stays where it is.
  touch(old_root / "nested/keep.txt", "keep");
  // With the new root inside the old one, moving the top-level folder "nested" would mean moving a
  // folder into itself.
  const fs::path new_root = old_root / "nested" / "Library";
  touch(new_root / "songs/a.json", "new a");
  // With a.json and a_1.json both taken, the old a.json has to become a_2.json.
  touch(new_root / "songs/a_1.json", "new a_1");

  EXPECT_EQ(change_library_root((old_root / "nested").string(), legacy()), new_root);
  EXPECT_EQ(read(new_root / "songs/a.json"), "new a");
  EXPECT_EQ(read(new_root / "songs/a_1.json"), "new a_1");
  EXPECT_EQ(read(new_root / "songs/a_2.json"), "old a");
  EXPECT_EQ(read(new_root / "songs/b.json"), "old b");
  // Loose files at the top of the old Library move too, not just the standard folders.
  EXPECT_EQ(read(new_root / "vesperon.db"), "db");
  // Folders that exist on both sides are merged, and deeper levels arrive with their path intact.
  EXPECT_EQ(read(new_root / "media/images/deep/pic.png"), "pic");
  EXPECT_FALSE(fs::exists(new_root / ".gitkeep"));
  EXPECT_EQ(read(old_root / "nested/keep.txt"), "keep");
  // The emptied standard folders stay behind in the old root.
  EXPECT_TRUE(fs::is_directory(old_root / "songs"));
  EXPECT_TRUE(fs::is_empty(old_root / "songs"));
  EXPECT_FALSE(fs::exists(old_root / "vesperon.db"));
  EXPECT_EQ(get_saved_library_root(), new_root);
}

TEST_F(LibraryFolders, MovingOntoItselfOnlyEnsuresAndRemembers) {
  const fs::path root = base() / "Same" / "Library";
  ::setenv("VESPERON_LIBRARY_DIR", root.c_str(), 1);
  touch(root / "songs/a.json", "a");
  EXPECT_EQ(change_library_root((base() / "Same").string(), legacy()), root);
  EXPECT_EQ(read(root / "songs/a.json"), "a");
  // Treating the same root as a move would make a.json clash with itself and come back under a new
  // name.
  EXPECT_FALSE(fs::exists(root / "songs/a_1.json"));
  // The missing standard folders are still created, although nothing is moved.
  EXPECT_TRUE(fs::is_directory(root / "media/overlays"));
  EXPECT_EQ(read(config_path()), "{\n  \"library_dir\": \"" + root.string() + "\"\n}\n");
}

TEST_F(LibraryFolders, MovingRefusals) {
  struct Case {
    std::string selection;
    std::string message;
  } cases[] = {
      {"  ", "Pilih lokasi library terlebih dahulu."},
      {(base() / "file/sub").string(), "Gagal membuat folder library di " + (base() / "file/sub/Library").string() + "."},
  };
  touch(base() / "file", "a file where a folder is needed");
  for (const Case& c : cases) {
    try {
      change_library_root(c.selection, legacy());
      // ADD_FAILURE() does not leave the test, unlike FAIL(), so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.selection;
    } catch (const LibraryPathError& error) {
      // For the second case the message names the final folder with "Library" added, not the text
      // that was chosen.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A refused move must not change the remembered Library, so nothing may be saved before the new
  // folder exists.
  EXPECT_FALSE(fs::exists(config_path()));
}

}  // namespace
}  // namespace vesperon::library
