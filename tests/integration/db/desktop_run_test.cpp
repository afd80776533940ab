// The built vesperon executable in the desktop configuration, driven over HTTP: what the first
// requests of an empty desktop database create, and which requests are signed in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/workspace_signin.hpp"
#include "db/database.hpp"
#include "db/repositories.hpp"
#include "http_client.hpp"
#include "util/temp_dir.hpp"

extern char** environ;

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One headless desktop run with its own install root and Library.
class DesktopRun {
 public:
  DesktopRun() : port_(free_port()) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    for (const char* name : {"DATABASE_URL", "SECRET_KEY", "VESPERON_USE_LOCAL_DB", "DISPLAY", "WAYLAND_DISPLAY"}) {
      env.erase(name);
    }
    env["VESPERON_CONFIG"] = "desktop";
    env["VESPERON_NO_BROWSER"] = "1";
    env["VESPERON_INSTALL_ROOT"] = root_.path().string();
    env["VESPERON_LIBRARY_DIR"] = library().string();
    env["VESPERON_HTTP_PORT"] = std::to_string(port_);
    env["VESPERON_HTTPS_PORT"] = std::to_string(free_port());
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (root_.path() / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(VESPERON_EXECUTABLE), nullptr};
    if (::posix_spawn(&pid_, VESPERON_EXECUTABLE, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DesktopRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  fs::path library() const { return root_.path() / "Library"; }
  std::uint16_t port() const { return std::uint16_t(port_); }

  // Waits until the server answers; false when the process ended or 30 s passed.
  bool wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      try {
        testing::http_get(port(), "/static/none", {{"Host", "127.0.0.1"}});
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    return false;
  }
  std::string diagnostics() const {
    std::string text = read_text(root_.path() / "stderr.txt");
    std::error_code ec;
    for (fs::directory_iterator it(library() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
      text += read_text(it->path());
    }
    return text;
  }
  testing::HttpAnswer get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    bool has_host = false;
    for (const auto& h : headers) has_host |= h.first == "Host";
    if (!has_host) headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port_));
    return testing::http_get(port(), path, headers);
  }

 private:
  TempDir root_;
  int port_;
  pid_t pid_ = -1;
};

TEST(DesktopRun, FirstLocalRequestCreatesOneWorkspaceAccountAndOnlyLocalRequestsAreIt) {
  DesktopRun run;
  ASSERT_TRUE(run.wait_ready()) << run.diagnostics();
  EXPECT_NE(run.diagnostics().find("INFO Database is ready"), std::string::npos) << run.diagnostics();
  const fs::path file = run.library() / "vesperon.db";
  ASSERT_TRUE(fs::exists(file));
  db::Database database("sqlite:///" + file.string());
  auto count_users = [&] {
    auto session = database.session();
    return db::UserRepository(session).get_all().size();
  };
  const std::string port = std::to_string(run.port());

  // Static files, a LAN device, another site's page and a rebinding host name create nothing.
  run.get("/static/app.css");
  run.get("/no-such-page", {{"Host", "192.168.1.20:" + port}});
  run.get("/no-such-page", {{"Origin", "https://evil.example"}});
  auto foreign = run.get("/no-such-page", {{"Host", "vesperon.evil.example:" + port}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_NE(foreign.body.find("href=\"/auth/login\""), std::string::npos) << foreign.body;
  EXPECT_EQ(count_users(), 0u);

  // The operator's own window: one account with its settings row, signed in from then on.
  auto first = run.get("/no-such-page");
  EXPECT_EQ(first.status, 404);
  EXPECT_NE(first.body.find("href=\"/dashboard\""), std::string::npos) << first.body;
  auto second = run.get("/no-such-page", {{"Cookie", testing::cookie_header(first)}});
  EXPECT_NE(second.body.find("href=\"/dashboard\""), std::string::npos);
  run.get("/no-such-page");
  auto session = database.session();
  const auto users = db::UserRepository(session).get_all();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].email, app::WORKSPACE_EMAIL);
  const auto settings = db::SettingRepository(session).get_all();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].user_id, users[0].id);
  // Its cookies do not make a LAN request the workspace account.
  auto lan = run.get("/no-such-page", {{"Host", "192.168.1.20:" + port}, {"Cookie", testing::cookie_header(first)}});
  EXPECT_NE(lan.body.find("href=\"/auth/login\""), std::string::npos) << lan.body;
}

}  // namespace
}  // namespace vesperon
