// Kills a backup operation with SIGKILL at moments spread over its measured duration, runs the start-up
// recovery, and checks what is left: no archive under a final name that fails verification; a restore
// either not happened or complete; a merge's files absent or whole, and completed by running it again;
// every safety archive verifiable; no temporary folder of the killed operation left once recovery ran.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "backup_fixture.hpp"

extern char** environ;

namespace vesperon::backup::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Digests = std::map<std::string, std::string>;

constexpr int RUNS = 20;

pid_t spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class BackupCrash : public PreparedLibrary {
 protected:
  void SetUp() override {
    PreparedLibrary::SetUp();
    // The drivers' temporary folders go to a folder of this test's own, so what a kill leaves there is
    // this test's to see, and no sweep here meets other tests' folders.
    if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir_ = tmpdir;
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::setenv("BACKUP_CRASH_SWAP_PAUSE_MS", "40", 1);
    // Big enough that writing and moving take a while, small enough for sixty runs.
    put(root() / "media/videos/long.mp4", blob(6 << 20, 'v'));
    put(root() / "bibles/big.json", "[\"" + std::string(2 << 20, 'b') + "\"]");
    fs::copy(root(), pristine(), fs::copy_options::recursive);
    // The archive that merge and restore bring in comes from another Library.
    const fs::path source = temp_.path() / "Source";
    auto source_db = open_database(source / "vesperon.db");
    fill(source);
    util::write_store_json(source / "songs/more.json",
                           util::Json::array({song(70, "Baru Satu", "Pujian", "satu"), song(11, "Lagu Lain", "Pujian", "dua")}));
    put(source / "media/images/new-photo.jpg", blob(3 << 20, 'n'));
    put(source / "playlists/natal.json", "{\"name\": \"Natal\"}\n");
    put(source / "settings/display.json", "{\"scale\": 5}\n");
    CreateOptions options;
    options.include_videos = true;
    archive_ = create_backup_archive(source, *source_db, options).path;
  }

  void TearDown() override {
    ::unsetenv("BACKUP_CRASH_SWAP_PAUSE_MS");
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    PreparedLibrary::TearDown();
  }
  fs::path pristine() const { return temp_.path() / "Pristine"; }
  fs::path tmp() const { return temp_.path() / "tmp"; }
  // The names of the backup operations' temporary folders in the drivers' temporary folder.
  std::vector<std::string> temp_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(SNAPSHOT_FOLDER_PREFIX) || name.starts_with(SCAN_FOLDER_PREFIX)) names.push_back(name);
    }
    return names;
  }
  fs::path run_root() const { return temp_.path() / "Run"; }
  static std::string driver() { return (fs::path(VESPERON_BINARY_DIR) / "tests/unit/backup/backup_crash_driver").string(); }

  void fresh_copy() {
    fs::remove_all(run_root());
    fs::copy(pristine(), run_root(), fs::copy_options::recursive);
  }
  std::vector<std::string> command(const std::string& operation) const {
    std::vector<std::string> arguments{driver(), operation, run_root().string(), (run_root() / "vesperon.db").string()};
    if (operation == "merge" || operation == "restore") arguments.push_back(archive_.string());
    return arguments;
  }
  int run_whole(const std::string& operation) { return wait_for(spawn(command(operation))); }

  // The operation's duration, measured uninterrupted on a fresh copy, and the Library it leaves.
  std::pair<std::chrono::microseconds, Digests> reference(const std::string& operation) {
    fresh_copy();
    const auto start = Clock::now();
    EXPECT_EQ(run_whole(operation), 0) << operation;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    return {took, digests(run_root())};
  }

  // Runs the operation and kills it after `delay`, then the start-up recovery.
  void crash_after(const std::string& operation, std::chrono::microseconds delay) {
    const pid_t pid = spawn(command(operation));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    wait_for(pid);
    ASSERT_EQ(run_whole("recover"), 0);
  }

  // Every archive under a final name verifies; nothing half-written is left under "backups".
  void expect_archives_verify() {
    if (!fs::exists(run_root() / "backups")) return;  // killed before the layout was made
    for (const auto& entry : fs::directory_iterator(run_root() / "backups")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
      if (!name.ends_with(".vpak")) continue;
      const fs::path staging = temp_.path() / "verify";
      fs::remove_all(staging);
      EXPECT_NO_THROW(_extract_verified(entry.path(), staging, inspect_backup(entry.path()))) << name;
      fs::remove_all(staging);
    }
  }

  template <typename Check>
  void crash_runs(const std::string& operation, Check check) {
    const auto [took, after] = reference(operation);
    std::mt19937 random(20261221);
    std::uniform_int_distribution<long> moment(0, took.count());
    for (int run = 0; run < RUNS; ++run) {
      fresh_copy();
      const auto before = digests(run_root());
      const std::chrono::microseconds delay(moment(random));
      crash_after(operation, delay);
      SCOPED_TRACE(operation + " killed after " + std::to_string(delay.count()) + " us of " + std::to_string(took.count()));
      expect_archives_verify();
      check(before, after);
      EXPECT_FALSE(fs::exists(run_root() / ".vesperon-work") && !fs::is_empty(run_root() / ".vesperon-work"));
      EXPECT_TRUE(temp_folders().empty()) << temp_folders().front();
    }
  }

  // Starts a creation that holds still once its snapshot folder is in use, and waits until it does.
  pid_t held_creation() {
    const fs::path marker = temp_.path() / "holding";
    fs::remove(marker);
    ::setenv("BACKUP_CRASH_HOLD_BEFORE_WRITE", marker.c_str(), 1);
    const pid_t pid = spawn(command("create"));
    ::unsetenv("BACKUP_CRASH_HOLD_BEFORE_WRITE");
    // Generous: the machine may be loaded; the marker comes as soon as the creation got there.
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (pid > 0 && !fs::exists(marker) && Clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::exists(marker)) << "the creation never reached its hold";
    return pid;
  }

  std::optional<std::string> saved_tmpdir_;
  fs::path archive_;
};

TEST_F(BackupCrash, AKilledCreationLeavesNoArchiveThatFailsVerification) {
  crash_runs("create", [&](const Digests& before, const Digests&) { EXPECT_EQ(digests(run_root()), before); });
}

// The snapshot folder of a creation killed half-way stays while nothing runs, is kept by a sweep while
// its owner lives (in another process), and goes at the next start-up or before the next creation.
TEST_F(BackupCrash, AKilledCreationsSnapshotFolderGoesAtTheNextStartOrCreationAndNotBefore) {
  for (const std::string next : {"recover", "create"}) {
    SCOPED_TRACE("then " + next);
    fresh_copy();
    const pid_t pid = held_creation();
    ASSERT_GT(pid, 0);
    const auto held = temp_folders();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].starts_with(std::string(SNAPSHOT_FOLDER_PREFIX) + std::to_string(pid) + "-")) << held[0];
    EXPECT_TRUE(fs::exists(tmp() / held[0] / DATABASE_ENTRY));
    EXPECT_EQ(remove_abandoned_temp_folders(tmp()), 0u);
    EXPECT_EQ(temp_folders(), held);
    ::kill(pid, SIGKILL);
    wait_for(pid);
    EXPECT_EQ(temp_folders(), held) << "a killed creation cleaned up after itself";
    ASSERT_EQ(run_whole(next), 0);
    EXPECT_TRUE(temp_folders().empty()) << temp_folders().front();
  }
}

TEST_F(BackupCrash, AKilledRestoreLeavesTheLibraryAsBeforeOrFullyRestored) {
  int restored = 0;
  crash_runs("restore", [&](const Digests& before, const Digests& after) {
    const auto now = digests(run_root());
    EXPECT_TRUE(now == before || now == after);
    restored += now == after;
  });
  // The kill moments cover the whole operation, the slowed swap included, so both outcomes occur.
  std::printf("restore crash runs: %d of %d found fully restored\n", restored, RUNS);
}

TEST_F(BackupCrash, AKilledMergeLeavesWholeFilesAndCompletesWhenRunAgain) {
  crash_runs("merge", [&](const Digests& before, const Digests& after) {
    for (const auto& [path, digest] : digests(run_root())) {
      const bool as_before = before.contains(path) && before.at(path) == digest;
      const bool as_after = after.contains(path) && after.at(path) == digest;
      EXPECT_TRUE(as_before || as_after) << path;
    }
    for (const auto& [path, digest] : before) {
      if (path != "songs/db_song.json" && path != "songs/song_collections.json" && path != "songs/song_categories.json") {
        EXPECT_EQ(digests(run_root())[path], digest) << path << " was changed by a merge";
      }
    }
    ASSERT_EQ(run_whole("merge"), 0);
    EXPECT_EQ(digests(run_root()), after);
  });
}

}  // namespace
}  // namespace vesperon::backup::testing
