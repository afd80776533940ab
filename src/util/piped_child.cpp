/*
 * Spawns a program with its standard output on a pipe and tracks its pid from spawn until it is
 * reaped. The owner reads through read_some and collects the child through stop or ended, both of
 * which finish in reaped, which takes the pid out of the shared registry. terminate_live_children
 * works from that registry and only sends signals, so exit statuses stay for the owners. Where
 * both locks are needed, a child's mutex_ is taken before registry_mutex, an order new code must
 * keep to avoid deadlock.
 */
#include "util/piped_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "util/spawn_setup.hpp"

extern char** environ;

namespace vesperon::util {

namespace {

std::mutex registry_mutex;     // guards live_pids
std::set<pid_t> live_pids;     // piped children started and not yet reaped

void leave(pid_t pid) {
  std::lock_guard lock(registry_mutex);
  live_pids.erase(pid);
}

// Ended or a zombie (ended, waiting for its owner to reap it).
bool has_ended(pid_t pid) {
  // A missing stat entry means the process has already been reaped, so it counts as ended.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return true;
  // The program name stands in parentheses and may itself contain ")" or spaces, so the last ")"
  // is the one to trust: in "412 (a) b) Z 1" the state two characters after it is Z.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

std::unique_ptr<PipedChild> PipedChild::start(const std::vector<std::string>& argv, PipedChildOptions options) {
  if (argv.empty()) return nullptr;
  int fds[2];
  // Close-on-exec keeps other spawned programs from inheriting the write end, which would hold the
  // pipe open after this child exits. The dup2 copies made below do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), fds[1], 1);
  if (options.merge_stderr) {
    ::posix_spawn_file_actions_adddup2(setup.actions(), fds[1], 2);
  } else {
    ::posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // Entered under the registry lock, so a concurrent terminate_live_children cannot miss it.
  std::unique_lock lock(registry_mutex);
  const int spawned = setup.spawn(pid, argv, environ);
  if (spawned == 0) live_pids.insert(pid);
  lock.unlock();
  ::close(fds[1]);
  // The parent's write end is closed by now on both paths; while it stayed open, the reader would
  // never see the end of the output.
  if (spawned != 0) {
    ::close(fds[0]);
    return nullptr;
  }
  return std::unique_ptr<PipedChild>(new PipedChild(pid, fds[0]));
}

PipedChild::~PipedChild() {
  stop();
  ::close(out_fd_);
}

std::optional<std::size_t> PipedChild::read_some(char* buffer, std::size_t size, std::chrono::milliseconds wait) {
  pollfd p{out_fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready == 0) return std::nullopt;
  // An interrupted poll looks like a passed wait, so nothing can come back early; other failures
  // read as the end of output.
  if (ready < 0) return errno == EINTR ? std::nullopt : std::optional<std::size_t>(0);
  for (;;) {
    const ssize_t n = ::read(out_fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    return 0;
  }
}

// Callers hold mutex_ and have finished with waitpid; from here on no method signals or waits for
// this pid.
void PipedChild::reaped() {
  reaped_ = true;
  leave(pid_);
}

bool PipedChild::ended() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_ || (done < 0 && errno == ECHILD)) {
    ::kill(-pid_, SIGKILL);  // anything it left behind in its group
    reaped();
    return true;
  }
  return false;
}

bool PipedChild::stop(std::chrono::milliseconds grace) {
  // Held through the whole grace period, so a concurrent ended() blocks until the child is
  // collected.
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  int status = 0;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto pause = std::chrono::milliseconds(1);
  bool gentle = false;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      gentle = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    // Polling backs off 1, 2, 4, 8, 16, then 20 ms, so a quick exit is noticed quickly.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  if (!gentle) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reaped();
  return gentle;
}

std::vector<pid_t> live_children() {
  std::lock_guard lock(registry_mutex);
  return {live_pids.begin(), live_pids.end()};
}

int terminate_live_children(std::chrono::milliseconds grace) {
  // Working on a copy leaves the registry unlocked during the wait, so owners can still reap and
  // deregister. Children started after this point are not signalled.
  const std::vector<pid_t> targets = live_children();
  for (pid_t pid : targets) ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto all_ended = [&] {
    for (pid_t pid : targets)
      if (!has_ended(pid)) return false;
    return true;
  };
  while (!all_ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int killed = 0;
  for (pid_t pid : targets) {
    if (has_ended(pid)) continue;
    ::kill(-pid, SIGKILL);
    ++killed;
  }
  return killed;
}

}  // namespace vesperon::util
