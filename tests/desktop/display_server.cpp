/*
 * Starts an X server as a child process, waits until it accepts connections, and stops it when its
 * owner is destroyed. The server reports its display number through a pipe, and its log and
 * configuration live in the object's own temporary folder. The two-monitor setup then runs
 * `xrandr` against that display, step by step, and polls until the layout shows.
 */
#include "display_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vesperon::desktop_test {

namespace {

// The pointers refer to the strings in `argv`, which must stay alive and unchanged until the spawn
// call has returned.
std::vector<char*> c_args(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& arg : argv) out.push_back(arg.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string* output) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // The key keeps its "=", so an extra "DISPLAY=:5" replaces DISPLAY but not a variable whose
    // name merely begins that way.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                      [&](const std::string& extra) { return extra.starts_with(key); });
    if (!replaced) env.push_back(entry);
  }
  auto c_argv = c_args(args);
  auto c_env = c_args(env);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on descriptor 1
    // does not carry the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // While this process held a write end, the read loop would never see end of file.
    close(fds[1]);
    char buffer[4096];
    ssize_t got = 0;
    while (spawned == 0 && (got = read(fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(got));
    close(fds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  // Waiting comes after the reading: a child that filled the pipe would block on its write and
  // never exit. A child ended by a signal counts as -1.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DisplayServer::start(std::vector<std::string> argv) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Only the read end is closed on exec. The server must inherit the write end under the same
  // number that its arguments name.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The server writes its display number to this descriptor once it accepts connections.
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  auto c_argv = c_args(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (folder() / "server.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int spawned = posix_spawnp(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy closed, a server that exits early ends the read below at once instead of using
  // up the 20 seconds.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string number;
  pollfd poll_fd{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so only the newline marks it as complete: "7\n" becomes ":7".
  // Polling in 200 ms slices lets the deadline be checked even when nothing arrives.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&poll_fd, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // `pid_` is already set here, so the destructor of the caller's object still stops a server
    // that hangs.
    throw std::runtime_error(argv[0] + " did not start: " + text);
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

DisplayServer DisplayServer::single_monitor() {
  DisplayServer server;
  server.start({"Xvfb", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"});
  return server;
}

DisplayServer DisplayServer::two_monitors() {
  DisplayServer server;
  const auto config = server.folder() / "xorg.conf";
  // The virtual screen is 2560 wide to hold two 1280-pixel monitors side by side.
  std::ofstream(config) << R"(Section "Device"
  Identifier "card"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "card"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 720
  EndSubSection
EndSection
)";
  std::filesystem::create_directories(server.folder() / "conf.d");
  // Each `xrandr` call below is a client of its own; without -noreset the server could reset when
  // one disconnects and lose the modes set so far.
  server.start({"Xorg", "-config", config.string(), "-configdir", (server.folder() / "conf.d").string(), "-noreset",
                "-nolisten", "tcp", "-logfile", (server.folder() / "xorg.log").string()});
  const std::string env = "DISPLAY=" + server.display();
  // The order matters: a mode must exist before an output can take it, and belong to the output
  // before it is selected. The timing gives 74.25 MHz / (1650 x 750) = 60 Hz.
  const std::vector<std::vector<std::string>> steps = {
      {"xrandr", "--newmode", "1280x720_test", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"},
      {"xrandr", "--addmode", "DUMMY0", "1280x720_test"},
      {"xrandr", "--addmode", "DUMMY1", "1280x720_test"},
      {"xrandr", "--output", "DUMMY0", "--mode", "1280x720_test", "--pos", "0x0", "--primary", "--output", "DUMMY1",
       "--mode", "1280x720_test", "--pos", "1280x0"},
  };
  for (const auto& step : steps) {
    if (run_program(step, {env}) != 0) throw std::runtime_error("xrandr step failed: " + step[1]);
  }
  // The layout is in place once the server lists both monitors.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A fresh string for each attempt, because `run_program` appends to its output.
    std::string listing;
    if (run_program({"xrandr", "--listmonitors"}, {env}, &listing) == 0 && listing.starts_with("Monitors: 2")) {
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the dummy X server did not show two monitors");
}

DisplayServer::DisplayServer(DisplayServer&& other) noexcept
    : folder_(std::move(other.folder_)), pid_(other.pid_), display_(std::move(other.display_)) {
  // Keeps the moved-from object's destructor from killing the server that now belongs to this one.
  // Its `folder_` is null, so folder() must not be called on it.
  other.pid_ = -1;
}

// Allows about one second (50 x 20 ms) after SIGTERM before SIGKILL. `folder_` is destroyed after
// this body, when the server no longer writes there.
DisplayServer::~DisplayServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vesperon::desktop_test
