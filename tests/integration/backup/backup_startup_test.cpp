// A restore killed in the middle of its swap (a child process that ends itself between two moves),
// then the real program started on that Library: before it serves, every entry is back as it was; and
// the temporary folders of killed operations cleared at start-up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "backup/archive_internal.hpp"
#include "backup/backup.hpp"
#include "db/database.hpp"
#include "util/fs.hpp"
#include "util/owned_temp_folder.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program and this process see a HOME of the test's own and none of the developer's folder settings.
void use_own_home(const TempDir& root) {
  ::setenv("HOME", (root.path() / "home").c_str(), 1);
  ::unsetenv("VESPERON_CONFIG");
  ::unsetenv("VESPERON_INSTALL_ROOT");
  ::unsetenv("VESPERON_LIBRARY_DIR");
}

TEST(BackupStartup, TheProgramUndoesARestoreCutOffDuringItsSwapBeforeItServes) {
  TempDir root;
  const fs::path library = root.path() / "Library";
  use_own_home(root);
  util::atomic_write(library / "songs/db_song.json", "{\"user_id\": 1, \"songs\": [{\"id\": 1, \"title\": \"Lama\"}]}\n");
  util::atomic_write(library / "playlists/ibadah.json", "{\"name\": \"Lama\"}\n");
  fs::path archive;
  {
    db::Database database("sqlite:///" + (library / "vesperon.db").string());
    database.create_all();
    archive = backup::create_backup_archive(library, database).path;
  }
  util::atomic_write(library / "songs/db_song.json", "{\"user_id\": 1, \"songs\": [{\"id\": 2, \"title\": \"Sesudah\"}]}\n");
  fs::remove(library / "playlists/ibadah.json");
  const std::string songs_before = util::read_file(library / "songs/db_song.json");

  const pid_t child = ::fork();
  if (child == 0) {
    db::Database database("sqlite:///" + (library / "vesperon.db").string());
    backup::set_swap_step_hook_for_testing([](std::size_t entry) {
      if (entry == 3) std::_Exit(9);  // after the database, songs and playlists were swapped
    });
    backup::restore_backup_archive(archive, library, database);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the restore was not cut off in its swap";
  ASSERT_TRUE(fs::exists(library / "playlists/ibadah.json")) << "the swap had not reached the playlists";

  testing::RunningProgram program(root.path(), 0, 0);
  ASSERT_TRUE(program.wait_for_http(60s)) << program.log_text();
  EXPECT_EQ(util::read_file(library / "songs/db_song.json"), songs_before);
  EXPECT_FALSE(fs::exists(library / "playlists/ibadah.json"));
  EXPECT_TRUE(!fs::exists(library / ".vesperon-work") || fs::is_empty(library / ".vesperon-work"));
  EXPECT_NE(program.log_text().find("interrupted"), std::string::npos);
}

// Temporary folders that killed backup operations left are gone once the program serves; the folder
// of an operation still under way (held here, as another process would) and look-alikes stay.
TEST(BackupStartup, TheProgramRemovesTemporaryFoldersOfKilledOperationsAndKeepsLiveOnes) {
  TempDir root;
  const fs::path tmp = root.path() / "tmp";
  use_own_home(root);
  const fs::path stale_snapshot = tmp / "vesperon-backup-99999-Stale1";
  const fs::path stale_scan = tmp / "vesperon-scan-99999-Stale2";
  const fs::path look_alike = tmp / "vesperon-backup-Stale3";
  for (const auto& folder : {stale_snapshot, stale_scan, look_alike}) util::atomic_write(folder / "vesperon.db", "x");
  const auto live = util::OwnedTempFolder::create(backup::SNAPSHOT_FOLDER_PREFIX, tmp);

  testing::RunningProgram program(root.path(), 0, 0, {{"TMPDIR", tmp.string()}});
  ASSERT_TRUE(program.wait_for_http(60s)) << program.log_text();
  EXPECT_FALSE(fs::exists(stale_snapshot));
  EXPECT_FALSE(fs::exists(stale_scan));
  EXPECT_TRUE(fs::exists(look_alike / "vesperon.db"));
  EXPECT_TRUE(fs::is_directory(live.path()));
}

}  // namespace
}  // namespace vesperon
