#include "launcher/process_exit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace vesperon::launcher {

namespace {

// How long SIGKILLed children get to vanish (a process in uninterruptible I/O may need a while).
constexpr std::chrono::seconds KILL_WAIT{2};

struct ProcessState {
  pid_t parent = 0;
  char state = '?';
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold blanks and parentheses.
std::optional<ProcessState> read_state(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcessState state;
  state.state = text[close + 2];
  try {
    state.parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return state;
}

bool has_ended(pid_t pid) {
  const auto state = read_state(pid);
  return !state || state->state == 'Z' || state->state == 'X';
}

// The signal handler's only work: one byte into the pipe the quit thread waits on.
int g_quit_pipe_write = -1;

void on_signal(int signal_number) {
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  [[maybe_unused]] const ssize_t ignored = ::write(g_quit_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

std::vector<pid_t> descendant_processes(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (const auto state = read_state(pid); state && state->state != 'Z' && state->state != 'X') {
      children.emplace(state->parent, pid);
    }
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

int stop_child_processes(std::chrono::milliseconds grace) {
  const std::vector<pid_t> targets = descendant_processes(::getpid());
  if (targets.empty()) return 0;
  for (pid_t pid : targets) {
    if (::getpgid(pid) == pid) ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto all_ended = [&] {
    for (pid_t pid : targets) {
      if (!has_ended(pid)) return false;
    }
    return true;
  };
  while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Counted before any is killed: killing a group also ends members further down the list.
  std::vector<pid_t> survivors;
  for (pid_t pid : targets) {
    if (!has_ended(pid)) survivors.push_back(pid);
  }
  for (pid_t pid : survivors) {
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  const int killed = static_cast<int>(survivors.size());
  // SIGKILL takes effect when the process next runs; on a busy machine that is a moment later, and
  // the program must not end before its children have.
  const auto kill_deadline = std::chrono::steady_clock::now() + KILL_WAIT;
  while (killed > 0 && !all_ended() && std::chrono::steady_clock::now() < kill_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return killed;
}

void on_quit_signal(std::function<void()> quit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_quit_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
  std::thread([read_end = fds[0], quit = std::move(quit)] {
    char byte = 0;
    while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
    }
    quit();
  }).detach();
}

}  // namespace vesperon::launcher
