// The desktop shell is a module the program loads only for a window: read from the kernel's map of
// the real program's memory, a headless run holds no toolkit library, and a desktop run loads the
// module and opens the Studio through it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop/shell_loader.hpp"
#include "display_server.hpp"
#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesperon::testing::ProgramOptions;
using vesperon::testing::RunningProgram;

// The names of the toolkit's libraries as they appear in /proc/<pid>/maps.
constexpr const char* TOOLKIT_LIBRARIES[] = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                             "vesperon-desktop-shell.so"};

std::string mapped_files(pid_t pid) {
  return util::try_read_file("/proc/" + std::to_string(pid) + "/maps").value_or("");
}

#ifdef VESPERON_EXECUTABLE
TEST(DesktopShellModule, AHeadlessRunMapsNoToolkitLibrary) {
  TempDir root;
  ProgramOptions options;
  options.install_root = root.path();
  options.clear_settings = true;
  RunningProgram program(std::move(options));
  ASSERT_TRUE(program.wait_for_http()) << program.log_text();
  const auto studio = vesperon::testing::try_fetch(program.http_port(), "GET", "/studio", {}, 30s);
  ASSERT_TRUE(studio.has_value());
  EXPECT_EQ(studio->status, 200);
  const std::string maps = mapped_files(program.pid());
  ASSERT_NE(maps.find("vesperon"), std::string::npos) << "the map of the program could not be read";
  // Nothing is supervised headless, and the Studio is told so instead of a 404.
  const auto status = vesperon::testing::try_fetch(program.http_port(), "GET", "/server-status", {}, 30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->body, R"({"ok":true,"supervised":false,"servers":[]})");
  for (const char* library : TOOLKIT_LIBRARIES) EXPECT_EQ(maps.find(library), std::string::npos) << library;
}

TEST(DesktopShellModule, ADesktopRunLoadsTheModuleAndOpensTheStudio) {
  const desktop_test::DisplayServer display = desktop_test::DisplayServer::single_monitor();
  TempDir root;
  fs::create_directories(root.path() / "runtime");
  fs::permissions(root.path() / "runtime", fs::perms::owner_all);
  ProgramOptions options;
  options.install_root = root.path();
  options.clear_settings = true;
  options.environment = {{"VESPERON_NO_BROWSER", "0"},
                         {"DISPLAY", display.display()},
                         {"GDK_BACKEND", "x11"},
                         {"NO_AT_BRIDGE", "1"},
                         {"HOME", root.path().string()},
                         {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()}};
  RunningProgram program(std::move(options));
  // Logged by the shell when the main window's Studio page has loaded.
  ASSERT_TRUE(program.wait_for_log("Web view camera and microphone permissions configured", std::chrono::seconds(90)))
      << program.log_text();
  const std::string maps = mapped_files(program.pid());
  for (const char* library : TOOLKIT_LIBRARIES) EXPECT_NE(maps.find(library), std::string::npos) << library;
  EXPECT_TRUE(fs::is_directory(program.library() / "webview-profile"));
  EXPECT_EQ(program.log_text().find("Desktop window failed"), std::string::npos) << program.log_text();
}
#endif

TEST(DesktopShellModule, AMissingModuleIsAClearLoadError) {
  TempDir root;
  const fs::path missing = root.path() / "vesperon-desktop-shell.so";
  try {
    run_desktop_shell_module(DesktopLaunch{}, missing);
    FAIL() << "a missing module was run";
  } catch (const ShellLoadError& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
  }
  EXPECT_EQ(desktop_shell_module_path().filename(), "vesperon-desktop-shell.so");
}

}  // namespace
}  // namespace vesperon::desktop
