// Starts the built vesperon executable with its own install root and Library and checks what a
// start leaves behind: the session log, the installation's signing key, the exit on a bad name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

extern char** environ;

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The status line of a plain GET on loopback, or nothing when the port does not answer.
std::optional<std::string> http_status_line(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[1024];
  pollfd pfd{fd, POLLIN, 0};
  while (answer.find("\r\n") == std::string::npos && ::poll(&pfd, 1, 5000) > 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = answer.find("\r\n");
  if (end == std::string::npos) return std::nullopt;
  return answer.substr(0, end);
}

// One run of the executable with a chosen environment; standard error goes to a file.
class Launch {
 public:
  Launch(const std::map<std::string, std::optional<std::string>>& changes, const fs::path& stderr_file) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(VESPERON_EXECUTABLE), nullptr};
    const int rc = ::posix_spawn(&pid_, VESPERON_EXECUTABLE, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Launch() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit status once the process ends within `limit`, else nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::optional<int> stop() {
    ::kill(pid_, SIGTERM);
    return wait_exit(10s);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::vector<fs::path> log_files(const fs::path& logs) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

class LauncherRun : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> base_env(const std::string& config) {
    return {
        {"VESPERON_INSTALL_ROOT", root.path().string()},
        {"VESPERON_LIBRARY_DIR", std::nullopt},
        {"VESPERON_CONFIG", config},
        {"VESPERON_USE_LOCAL_DB", std::nullopt},
        {"VESPERON_NO_BROWSER", "1"},
        {"VESPERON_HTTP_PORT", std::to_string(free_port())},
        {"VESPERON_HTTPS_PORT", std::to_string(free_port())},
        {"SECRET_KEY", std::nullopt},
        {"DATABASE_URL", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
  }
  fs::path logs() const { return root.path() / "Library" / "logs"; }
  fs::path stderr_file() const { return root.path() / "stderr.txt"; }

  TempDir root;
};

TEST_F(LauncherRun, UnknownConfigurationEndsTheStartWithAClearError) {
  std::string first_key;
  for (const char* name : {"bogus", ""}) {
    Launch run(base_env(name), stderr_file());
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
    auto env = base_env("");
    env["VESPERON_CONFIG"] = std::nullopt;  // the launcher's default: the desktop configuration
    const int port = std::stoi(*env["VESPERON_HTTP_PORT"]);
    Launch run(env, stderr_file());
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
    // The phone server runs beside it in headless mode too.
    const std::string ready = "Orbicast HTTPS server ready on port " + *env["VESPERON_HTTPS_PORT"];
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
  auto env = base_env("");
  env["VESPERON_CONFIG"] = std::nullopt;
  env["VESPERON_NO_BROWSER"] = "true";
  env["BROWSER"] = "/bin/true";  // what xdg-open runs when there is no desktop session
  const int port = std::stoi(*env["VESPERON_HTTP_PORT"]);
  Launch run(env, stderr_file());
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
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  auto env = base_env("testing");
  env["VESPERON_HTTP_PORT"] = std::to_string(ntohs(addr.sin_port));
  Launch run(env, stderr_file());
  ASSERT_TRUE(run.started());
  const auto status = run.wait_exit(30s);
  ::close(holder);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(util::read_file(stderr_file()).find("HTTP server stopped"), std::string::npos);
}

TEST_F(LauncherRun, PresetLibraryFolderReceivesTheLogs) {
  TempDir library;
  auto env = base_env("bogus");
  env["VESPERON_LIBRARY_DIR"] = library.path().string();
  Launch run(env, stderr_file());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_exit(20s));
  EXPECT_EQ(log_files(library.path() / "logs").size(), 1u);
  EXPECT_FALSE(fs::exists(root.path() / "Library"));
}

}  // namespace
}  // namespace vesperon
