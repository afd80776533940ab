// Kills a backup operation with SIGKILL at moments spread over its measured duration, runs the start-up
// recovery, and checks what is left: no archive under a final name that fails verification; a restore
// either not happened or complete; a merge's files absent or whole, and completed by running it again;
// every safety archive verifiable.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    PreparedLibrary::TearDown();
  }
  fs::path pristine() const { return temp_.path() / "Pristine"; }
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
    }
  }

  fs::path archive_;
};

TEST_F(BackupCrash, AKilledCreationLeavesNoArchiveThatFailsVerification) {
  crash_runs("create", [&](const Digests& before, const Digests&) { EXPECT_EQ(digests(run_root()), before); });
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
