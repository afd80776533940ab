#include "presentations/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "util/fs.hpp"
#include "util/piped_child.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vesperon::presentations {
namespace {

bool process_gone(pid_t pid) {
  // Killed and reaped by its new parent: no such process, or only a zombie for a moment.
  for (int i = 0; i < 200; ++i) {
    const auto stat = util::try_read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto state = stat->find(") ");
    if (state != std::string::npos && stat->at(state + 2) == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChildProcess, ATimeLimitKillsTheWholeProcessGroup) {
  ChildOptions options;
  options.time_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  // The shell starts a grandchild and waits for it, as LibreOffice's launcher script does.
  const ChildResult result = run_child({"sh", "-c", "sleep 30 & echo $!; wait"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1);
  const pid_t grandchild = std::stoi(result.output);
  EXPECT_TRUE(process_gone(grandchild)) << "the grandchild " << grandchild << " still runs";
}

TEST(ChildProcess, ReportsExitCodeOutputAndPrograms) {
  const ChildResult done = run_child({"sh", "-c", "echo out; echo err >&2; exit 3"}, {});
  EXPECT_TRUE(done.started);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(done.output, "out\nerr\n");
  EXPECT_FALSE(run_child({"/nonexistent/program"}, {}).started);

  ChildOptions env;
  env.environment = {"VESPERON_CHILD_TEST=seen"};
  EXPECT_EQ(run_child({"sh", "-c", "printf %s \"$VESPERON_CHILD_TEST\""}, env).output, "seen");

  EXPECT_TRUE(find_on_path("sh", "/nonexistent:/bin:/usr/bin"));
  EXPECT_FALSE(find_on_path("sh", ""));
  EXPECT_FALSE(find_on_path("sh", "/nonexistent"));
}

}  // namespace
}  // namespace vesperon::presentations

namespace vesperon::presentations {
namespace {

// A descriptor open in the program without close-on-exec, as asio opens its sockets.
struct InheritableDescriptor {
  InheritableDescriptor() : fd(::open("/dev/null", O_RDONLY)) {}
  ~InheritableDescriptor() { ::close(fd); }
  int fd;
};

// The shell lists its own descriptors; only the three standard ones and the listing's own may be there.
const char* const LIST_DESCRIPTORS = "for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done";

TEST(ChildProcess, ChildrenInheritNoDescriptorButTheStandardThree) {
  InheritableDescriptor open_in_parent;
  ASSERT_GE(open_in_parent.fd, 3);
  const std::string inherited = std::to_string(open_in_parent.fd) + " ";

  const ChildResult ran = run_child({"sh", "-c", LIST_DESCRIPTORS});
  ASSERT_EQ(ran.exit_code, 0) << ran.output;
  EXPECT_EQ((" " + ran.output).find(" " + inherited), std::string::npos) << "run_child: " << ran.output;

  auto piped = util::PipedChild::start({"sh", "-c", LIST_DESCRIPTORS});
  ASSERT_TRUE(piped);
  std::string output;
  char buffer[256];
  while (auto count = piped->read_some(buffer, sizeof buffer, std::chrono::seconds(10))) {
    if (*count == 0) break;
    output.append(buffer, *count);
  }
  EXPECT_NE(output.find("0 1 2"), std::string::npos) << output;
  EXPECT_EQ((" " + output).find(" " + inherited), std::string::npos) << "PipedChild: " << output;
}

}  // namespace
}  // namespace vesperon::presentations
