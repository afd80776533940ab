// Starts the built vesperon executable with its own install root and Library and checks what a
// start leaves behind: the session log, the installation's signing key, the exit on a bad name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/ports.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramOptions;
using testing::RunningProgram;

// The status line of a plain GET on loopback, or nothing when the port gives no answer in 5 s.
std::optional<std::string> http_status_line(std::uint16_t port, const std::string& path) {
  const auto reply = testing::try_fetch(port, "GET", path, {}, 5s);
  if (!reply) return std::nullopt;
  return reply->status_line();
}

std::vector<fs::path> log_files(const fs::path& logs) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

class LauncherRun : public ::testing::Test {
 protected:
  // A run under `root` that picks its Library itself, with none of the developer's settings or
  // display; standard error goes to stderr.txt, and the process is killed when the test ends.
  ProgramOptions base_options(const std::string& config) {
    ProgramOptions options;
    options.install_root = root.path();
    options.environment = {{"VESPERON_LIBRARY_DIR", std::nullopt}, {"VESPERON_CONFIG", config}};
    options.clear_settings = true;
    options.no_display = true;
    options.output_file = stderr_file();
    options.keep_stdout = false;
    options.stop_grace = {};
    return options;
  }
  fs::path logs() const { return root.path() / "Library" / "logs"; }
  fs::path stderr_file() const { return root.path() / "stderr.txt"; }

  TempDir root;
};

TEST_F(LauncherRun, UnknownConfigurationEndsTheStartWithAClearError) {
  std::string first_key;
  for (const char* name : {"bogus", ""}) {
    RunningProgram run(base_options(name));
    ASSERT_TRUE(run.started());
    const auto status = run.wait_exit(20s);
    ASSERT_TRUE(status) << "still running with configuration \"" << name << "\"";
    EXPECT_NE(*status, 0);
    EXPECT_NE(util::read_file(stderr_file()).find("Unknown configuration \"" + std::string(name) + "\""),
              std::string::npos);
    const std::string key = util::read_file(root.path() / ".vesperon-secret-key");
    if (first_key.empty()) first_key = key;
    EXPECT_EQ(key, first_key);
  }
  // Both runs logged their start, each in a file of its own; the key was made once.
  const auto files = log_files(logs());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(vesperon-\d{8}-\d{6}-\d+\.log)")));
    const std::string text = util::read_file(file);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO Starting Vesperon desktop launcher\n)")))
        << text;
    EXPECT_NE(text.find(" CRITICAL "), std::string::npos) << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / ".vesperon-secret-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LauncherRun, HeadlessStartServesAndKeepsItsKeyAcrossRestarts) {
  std::string first_key;
  for (int round = 0; round < 2; ++round) {
    auto options = base_options("");
    options.environment["VESPERON_CONFIG"] = std::nullopt;  // the launcher's default: the desktop configuration
    RunningProgram run(options);
    const std::uint16_t port = run.http_port();
    ASSERT_TRUE(run.started());
    std::optional<std::string> status;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!status && std::chrono::steady_clock::now() < deadline && !run.wait_exit(100ms)) {
      status = http_status_line(port, "/static/missing-file.css");
    }
    ASSERT_TRUE(status) << util::try_read_file(stderr_file()).value_or("");
    EXPECT_TRUE(status->starts_with("HTTP/1.1 404")) << *status;

    const std::string key = util::read_file(root.path() / ".vesperon-secret-key");
    if (round == 0) first_key = key;
    EXPECT_EQ(key, first_key);
    EXPECT_GE(key.size(), 43u);  // at least 32 random bytes
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / ".vesperon-secret-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_regular_file(root.path() / "Library" / "vesperon.db"));
    // It holds password hashes: owner-only, like the key.
    ASSERT_EQ(::stat((root.path() / "Library" / "vesperon.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A fresh Library gets every fixed folder at start-up.
    EXPECT_TRUE(fs::is_directory(root.path() / "Library" / "playlists"));
    // The phone server runs beside it in headless mode too.
    const std::string ready = "Orbicast HTTPS server ready on port " + std::to_string(run.https_port());
    bool phone_ready = false;
    for (int i = 0; i < 200 && !phone_ready; ++i) {
      for (const auto& file : log_files(logs())) phone_ready = phone_ready || util::read_file(file).find(ready) != std::string::npos;
      if (!phone_ready) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(phone_ready);
    EXPECT_TRUE(run.stop());
  }
  const auto files = log_files(logs());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    const std::string text = util::read_file(file);
    const auto start = text.find(" INFO Starting Vesperon desktop launcher\n");
    const auto ready = text.find(" INFO Database is ready\n");
    EXPECT_NE(start, std::string::npos) << text;
    EXPECT_NE(ready, std::string::npos) << text;
    EXPECT_LT(start, ready);
    EXPECT_EQ(text.find(first_key.substr(0, first_key.size() - 1)), std::string::npos);
  }
}

TEST_F(LauncherRun, WindowModeWithoutDisplayFallsBackAndKeepsServing) {
  // Only exactly "1" means headless; without a display the Studio goes to the browser instead.
  auto options = base_options("");
  options.environment["VESPERON_CONFIG"] = std::nullopt;
  options.environment["VESPERON_NO_BROWSER"] = "true";
  options.environment["BROWSER"] = "/bin/true";  // what xdg-open runs when there is no desktop session
  RunningProgram run(options);
  const std::uint16_t port = run.http_port();
  ASSERT_TRUE(run.started());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline && !run.wait_exit(100ms)) {
    const auto files = log_files(logs());
    text = files.empty() ? "" : util::read_file(files.front());
    if (text.find(" WARNING ") != std::string::npos) break;
  }
  EXPECT_NE(text.find("default browser"), std::string::npos) << text;
  const auto status = http_status_line(port, "/static/missing-file.css");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("HTTP/1.1 404")) << *status;
  EXPECT_TRUE(run.stop());
}

TEST_F(LauncherRun, HeadlessStartOnATakenPortEndsWithAnError) {
  std::optional<testing::PortHolder> holder;
  ASSERT_NO_THROW(holder.emplace());

  auto options = base_options("testing");
  options.http_port = holder->port();
  RunningProgram run(options);
  ASSERT_TRUE(run.started());
  const auto status = run.wait_exit(30s);
  holder->release();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(util::read_file(stderr_file()).find("HTTP server stopped"), std::string::npos);
}

TEST_F(LauncherRun, PresetLibraryFolderReceivesTheLogs) {
  TempDir library;
  auto options = base_options("bogus");
  options.environment["VESPERON_LIBRARY_DIR"] = library.path().string();
  RunningProgram run(options);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_exit(20s));
  EXPECT_EQ(log_files(library.path() / "logs").size(), 1u);
  EXPECT_FALSE(fs::exists(root.path() / "Library"));
}

}  // namespace
}  // namespace vesperon
