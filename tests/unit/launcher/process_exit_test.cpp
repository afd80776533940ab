#include "launcher/process_exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

namespace vesperon::launcher {
namespace {

// A child in a process group of its own (as the program starts FFmpeg and LibreOffice) with a
// grandchild of its own; both ignore SIGTERM when asked to, and set that up before the grandchild
// exists, so the tree is complete and settled once two processes are below this one.
pid_t spawn_tree(bool ignore_term) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    ::fork();
    while (true) ::pause();
  }
  return pid;
}

// Waits until `count` processes are below this one, so the test never races the shell's forks.
std::vector<pid_t> wait_for_descendants(std::size_t count) {
  std::vector<pid_t> found;
  for (int i = 0; i < 500 && (found = descendant_processes(::getpid())).size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

// Alive and not a zombie: an orphan adopted by another process still counts.
bool alive(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(ProcessExit, StoppingReachesChildrenAndGrandchildren) {
  struct Case {
    const char* name;
    bool ignore_term;
    std::chrono::milliseconds grace;
    int killed;  // how many needed SIGKILL
  };
  const Case cases[] = {
      {"both end on SIGTERM well within the grace time", false, std::chrono::milliseconds(5000), 0},
      {"both ignore SIGTERM: only SIGKILL ends them", true, std::chrono::milliseconds(200), 2},
  };
  for (const auto& c : cases) {
    const pid_t child = spawn_tree(c.ignore_term);
    ASSERT_GT(child, 0);
    const auto before = wait_for_descendants(2);
    ASSERT_EQ(before.size(), 2u) << c.name;
    EXPECT_NE(std::find(before.begin(), before.end(), child), before.end());
    EXPECT_EQ(stop_child_processes(c.grace), c.killed) << c.name;
    reap(child);
    for (pid_t pid : before) EXPECT_FALSE(alive(pid)) << pid << " outlived the stop: " << c.name;
    EXPECT_TRUE(descendant_processes(::getpid()).empty()) << c.name;
  }
  EXPECT_EQ(stop_child_processes(std::chrono::milliseconds(100)), 0);
}

}  // namespace
}  // namespace vesperon::launcher
