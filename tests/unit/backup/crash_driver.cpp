// A small program that runs one backup operation on a Library and its database file, so the crash test
// can kill it at any moment with SIGKILL; "recover" runs what the program's start-up runs.
// BACKUP_CRASH_SWAP_PAUSE_MS slows a restore's swap; BACKUP_CRASH_HOLD_BEFORE_WRITE=<file> holds a creation.
//   backup_crash_driver create|merge|restore|recover <library> <database file> [archive]
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "backup/archive_internal.hpp"
#include "backup/backup.hpp"
#include "db/database.hpp"

int main(int argc, char** argv) {
  using namespace vesperon;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s create|merge|restore|recover <library> <database> [archive]\n", argv[0]);
    return 64;
  }
  const std::string_view command = argv[1];
  const std::filesystem::path library = argv[2];
  const std::filesystem::path database_file = argv[3];
  // Slows the swap so that a kill can land between two of its moves.
  if (const char* pause = std::getenv("BACKUP_CRASH_SWAP_PAUSE_MS")) {
    const int ms = std::atoi(pause);
    backup::set_swap_step_hook_for_testing(
        [ms](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
  }
  // Stops a creation for good once its snapshot is taken and every file hashed, after saying so in the
  // named file, so a test can look at a creation that is certainly under way and then kill it.
  if (const char* marker = std::getenv("BACKUP_CRASH_HOLD_BEFORE_WRITE")) {
    backup::set_before_write_hook_for_testing([marker = std::string(marker)](int) {
      if (FILE* file = std::fopen(marker.c_str(), "w")) std::fclose(file);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
  }
  try {
    if (command == "recover") {
      backup::recover_interrupted_restore(library, database_file);
      backup::remove_abandoned_temp_folders();
      return 0;
    }
    db::Database database("sqlite:///" + database_file.string());
    if (command == "create") {
      backup::create_backup_archive(library, database);
    } else if (command == "merge" && argc > 4) {
      backup::merge_backup_archive(argv[4], library, database);
    } else if (command == "restore" && argc > 4) {
      backup::restore_backup_archive(argv[4], library, database);
      backup::reopen_after_restore(database);
    } else {
      return 64;
    }
    return 0;
  } catch (const backup::BackupError& error) {
    std::fprintf(stderr, "BackupError: %s\n", error.what());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 2;
  }
}
