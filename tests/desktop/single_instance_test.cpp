// Starting the program again while it runs: the later start defers to the running one over its
// socket in the user's runtime folder and ends, and a running desktop program brings its main
// window to the front, instead of the later start failing on the busy ports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "display_server.hpp"
#include "util/fs.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesperon::testing::ProgramOptions;
using vesperon::testing::RunningProgram;

#ifdef VESPERON_EXECUTABLE
ProgramOptions desktop_options(const fs::path& root, const std::string& display) {
  ProgramOptions options;
  options.install_root = root;
  options.clear_settings = true;
  options.environment = {{"VESPERON_NO_BROWSER", "0"},
                         {"DISPLAY", display},
                         {"GDK_BACKEND", "x11"},
                         {"NO_AT_BRIDGE", "1"},
                         {"HOME", root.string()},
                         {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
  return options;
}

TEST(SingleInstance, ALaterStartDefersToTheRunningDesktopProgram) {
  const desktop_test::DisplayServer display = desktop_test::DisplayServer::single_monitor();
  TempDir root;
  fs::create_directories(root.path() / "runtime");
  fs::permissions(root.path() / "runtime", fs::perms::owner_all);
  RunningProgram first(desktop_options(root.path(), display.display()));
  ASSERT_TRUE(first.wait_for_log("Web view camera and microphone permissions configured", 90s)) << first.log_text();
  const std::string prefix = "already running on port " + std::to_string(first.http_port()) + " (process " +
                             std::to_string(first.pid()) + ")";
  struct Case {
    const char* name;
    const char* no_browser;
    std::string says;
  };
  const Case cases[] = {
      {"desktop", "0", prefix + "; its window was brought to the front"},
      {"headless", "1", prefix + "; this copy exits"},
  };
  for (const auto& c : cases) {
    ProgramOptions options = desktop_options(root.path(), display.display());
    options.http_port = first.http_port();
    options.https_port = first.https_port();
    options.environment["VESPERON_NO_BROWSER"] = c.no_browser;
    options.output_file = root.path() / (std::string("second-") + c.name + ".txt");
    RunningProgram second(std::move(options));
    EXPECT_EQ(second.wait_exit(30s), 0) << c.name << ": " << util::try_read_file(second.output_path()).value_or("");
    EXPECT_NE(util::try_read_file(second.output_path()).value_or("").find(c.says), std::string::npos)
        << c.name << ": " << util::try_read_file(second.output_path()).value_or("");
  }
  EXPECT_TRUE(first.wait_for_log("Vesperon was started again; the main window was brought to the front", 10s));
  EXPECT_TRUE(first.still_running());
  // Quitting from outside ends it cleanly and leaves no socket behind for the next start.
  EXPECT_EQ(first.stop(), 0);
  EXPECT_FALSE(fs::exists(root.path() / "runtime" / ("vesperon-" + std::to_string(first.http_port()) + ".sock")));
}
#endif

}  // namespace
}  // namespace vesperon::desktop
