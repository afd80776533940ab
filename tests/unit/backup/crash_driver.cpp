// A small program that runs one backup operation on a Library and its database file, so the crash test
// can kill it at any moment with SIGKILL; "recover" runs what the program's start-up runs.
//   backup_crash_driver create|merge|restore|recover <library> <database file> [archive]
#include <cstdio>
#include <exception>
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
  try {
    if (command == "recover") return backup::recover_interrupted_restore(library, database_file) ? 0 : 0;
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
