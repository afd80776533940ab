/*
 * Starts a program with posix_spawn, polls until it ends or its time is up, and hands back its
 * exit code and the end of what it printed. run_child sends stdout and stderr to one file rather
 * than a pipe, so a talkative child cannot block on a full pipe while the parent only waits. The
 * file is read back after the group has been sent SIGKILL, and deleted only if run_child chose its
 * name. find_on_path is a separate lookup that run_child does not call.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "util/fs.hpp"
#include "util/spawn_setup.hpp"

extern char** environ;

namespace vesperon::util {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t OUTPUT_KEPT_BYTES = 16 * 1024;

fs::path temporary_output() {
  std::random_device random;
  return fs::temp_directory_path() / ("vesperon-child-" + std::to_string(random()) + std::to_string(::getpid()) + ".log");
}

// Waits for the child until `deadline`; true when it was reaped with `status`.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  // Sleeps double from 2 ms up to a 50 ms ceiling (2, 4, 8, 16, 32, 50), so short runs return
  // quickly and the deadline is overshot by about one pause at most.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string tail_of(const fs::path& path) {
  std::string text = util::try_read_file(path).value_or("");
  if (text.size() > OUTPUT_KEPT_BYTES) text.erase(0, text.size() - OUTPUT_KEPT_BYTES);
  return text;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name, std::string_view path_env) {
  std::size_t start = 0;
  // For "/a:/b" the entries end at 2 and 5; start then becomes 6, past the size, which ends the
  // loop. Empty entries are skipped, not taken as the current folder.
  while (start <= path_env.size() && !path_env.empty()) {
    const std::size_t end = std::min(path_env.find(':', start), path_env.size());
    const std::string_view folder = path_env.substr(start, end - start);
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult result;
  if (argv.empty()) return result;
  const bool own_output = options.output_file.empty();
  const fs::path output = own_output ? temporary_output() : options.output_file;

  std::vector<std::string> env_strings = options.environment;
  for (char** entry = environ; entry && *entry; ++entry) env_strings.emplace_back(*entry);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings has stopped growing, since a reallocation would leave
  // them dangling.
  for (auto& text : env_strings) envp.push_back(text.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(setup.actions(), 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  pid_t pid = 0;
  const int spawned = setup.spawn(pid, argv, envp.data());
  if (spawned != 0) {
    result.output = std::strerror(spawned);
    std::error_code ec;
    if (own_output) fs::remove(output, ec);
    // With these errors the program is missing or cannot be executed, so the caller gets started
    // == false and the reason in output; other errors throw.
    if (spawned == ENOENT || spawned == EACCES || spawned == ENOEXEC) return result;
    throw std::system_error(spawned, std::generic_category(), "posix_spawnp " + argv[0]);
  }
  result.started = true;

  int status = 0;
  if (!wait_until(pid, std::chrono::steady_clock::now() + options.time_limit, status)) {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  // Whatever the program left running in its group ends with it.
  ::kill(-pid, SIGKILL);
  result.output = tail_of(output);
  if (own_output) {
    std::error_code ec;
    fs::remove(output, ec);
  }
  return result;
}

}  // namespace vesperon::util
