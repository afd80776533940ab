#pragma once
// Running an outside program (LibreOffice, FFmpeg) with an argument list and a time limit. The child gets its
// own process group, so when the limit passes the whole group is killed: LibreOffice's launcher script
// and the soffice.bin it starts go together. Never through a shell.
//
// Threads: any thread; each call owns its child. Blocks the caller until the child has ended or was
// killed and reaped.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesperon::util {

struct ChildResult {
  bool started = false;    // false when the program could not be started at all
  bool timed_out = false;  // the limit passed and the group was killed
  int exit_code = -1;      // the exit status when the child exited normally, else -1
  std::string output;      // what the child wrote to stdout and stderr, cut to the last 16 KiB
};

struct ChildOptions {
  std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
  // Extra "NAME=value" entries put before the inherited environment.
  std::vector<std::string> environment;
  // Standard output and error go here (created); empty: a temporary file removed afterwards.
  std::filesystem::path output_file;
};

// Runs argv[0] (searched on PATH when it has no "/") with the arguments. Never throws for a failure of
// the child; throws std::system_error when no process can be created at all.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The first executable named `name` on the PATH of `path_env` ("" searches nothing).
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_env);

}  // namespace vesperon::util
