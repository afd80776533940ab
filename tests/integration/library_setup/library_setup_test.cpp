// The built vesperon executable in the desktop configuration, driven over HTTP: a remembered Library
// folder that has disappeared sends the operator to the Library setup page, which opens a moved
// Library without touching its songs and returns to the page first asked for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/fs.hpp"
#include "util/json_io.hpp"
#include "util/temp_dir.hpp"

extern char** environ;

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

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

struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

std::string form_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One browser: plain HTTP/1.1 over loopback with a cookie jar.
class Browser {
 public:
  explicit Browser(int port, std::string host = "127.0.0.1") : port_(port), host_(std::move(host)) {}

  Answer get(const std::string& target) { return send("GET", target, ""); }
  Answer post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
      if (!body.empty()) body += '&';
      body += form_encode(name) + "=" + form_encode(value);
    }
    return send("POST", target, body);
  }

 private:
  Answer send(const std::string& method, const std::string& target, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
                          "\r\nConnection: close\r\n";
    std::string cookies;
    for (const auto& [name, value] : jar_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    if (!cookies.empty()) request += "Cookie: " + cookies + "\r\n";
    if (method == "POST") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n";
    }
    request += "\r\n" + body;
    ::send(fd, request.data(), request.size(), 0);
    std::string raw;
    char buffer[8192];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) throw std::runtime_error("no HTTP answer");
    Answer answer;
    answer.status = std::stoi(raw.substr(9, 3));
    for (size_t pos = raw.find("\r\n") + 2; pos < end;) {
      const size_t line_end = raw.find("\r\n", pos);
      const std::string line = raw.substr(pos, line_end - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "set-cookie") {
        const std::string pair = value.substr(0, value.find(';'));
        const size_t eq = pair.find('=');
        const std::string cookie_name = pair.substr(0, eq);
        const std::string cookie_value = pair.substr(eq + 1);
        const bool expired = value.find("Max-Age=0") != std::string::npos || cookie_value.empty();
        if (expired) {
          jar_.erase(cookie_name);
        } else {
          jar_[cookie_name] = cookie_value;
        }
      }
      answer.headers.emplace(name, value);
      pos = line_end + 2;
    }
    answer.body = raw.substr(end + 4);
    return answer;
  }

  int port_;
  std::string host_;
  std::map<std::string, std::string> jar_;
};

// A headless desktop run with its own install root; "config.json" is written before the start.
class DesktopRun {
 public:
  explicit DesktopRun(const fs::path& install_root, std::map<std::string, std::string> extra = {})
      : root_(install_root), port_(free_port()) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    for (const char* name : {"DATABASE_URL", "SECRET_KEY", "VESPERON_USE_LOCAL_DB", "DISPLAY", "WAYLAND_DISPLAY",
                             "VERCEL", "LOCALAPPDATA"})
      env.erase(name);
    env["VESPERON_CONFIG"] = "desktop";
    env["VESPERON_NO_BROWSER"] = "1";
    env["VESPERON_INSTALL_ROOT"] = root_.string();
    env["VESPERON_LIBRARY_DIR"] = (root_ / "Library").string();
    env["VESPERON_HTTP_PORT"] = std::to_string(port_);
    env["VESPERON_HTTPS_PORT"] = std::to_string(free_port());
    env["HOME"] = (root_ / "home").string();
    for (const auto& [name, value] : extra) env[name] = value;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (root_ / "stderr.txt").string();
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
  int port() const { return port_; }
  bool wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      try {
        Browser(port_).get("/static/none");
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    return false;
  }
  std::string diagnostics() const { return util::try_read_file(root_ / "stderr.txt").value_or(""); }

 private:
  fs::path root_;
  int port_;
  pid_t pid_ = -1;
};

// The JSON island of a rendered page.
Json page_values(const std::string& html) {
  const std::string open = "<script type=\"application/json\" id=\"vesperon-context\">";
  const size_t start = html.find(open);
  if (start == std::string::npos) return Json();
  const size_t end = html.find("</script>", start);
  return Json::parse(html.substr(start + open.size(), end - start - open.size()), nullptr, false);
}

TEST(LibrarySetup, AMissingLibraryIsChosenAgainAndTheRememberedPageReturns) {
  TempDir temp;
  const fs::path install = temp.path() / "install";
  const fs::path lost = temp.path() / "Old" / "Library";
  const fs::path moved = temp.path() / "Moved";
  fs::create_directories(install);
  util::write_store_json(install / "config.json", Json{{"library_dir", lost.string()}});
  // The Library the operator moved elsewhere: its songs must survive being opened.
  const std::string song = "{\n  \"user_id\": 1,\n  \"songs\": [{\"id\": 7, \"title\": \"Kasih\"}]\n}\n";
  util::atomic_write(moved / "Library" / "songs" / "kept.json", song);

  DesktopRun run(install);
  ASSERT_TRUE(run.wait_ready()) << run.diagnostics();
  Browser browser(run.port());

  // Static files are served as ever; every page sends the operator to the setup page and is remembered,
  // the last one counting.
  EXPECT_EQ(browser.get("/static/no-such-file.css").status, 404);
  EXPECT_EQ(browser.get("/library").header("location"), "/auth/library-setup?missing=1");
  const Answer first = browser.get("/studio?tab=songs&q=a%20b");
  ASSERT_EQ(first.status, 302) << first.body << run.diagnostics();
  EXPECT_EQ(first.header("location"), "/auth/library-setup?missing=1");

  const Answer page = browser.get("/auth/library-setup?missing=1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Folder library tidak ditemukan. Mungkin dipindah atau dihapus."), std::string::npos);
  const Json values = page_values(page.body);
  EXPECT_EQ(values["library_missing"], true) << page.body;
  EXPECT_EQ(values["library_path"], (temp.path() / "Old").string());

  const Answer picker = browser.post("/auth/library-setup/pick-folder", {});
  EXPECT_EQ(picker.status, 400);
  EXPECT_NE(picker.body.find("Dialog folder hanya tersedia di aplikasi desktop."), std::string::npos) << picker.body;
  // A device on the network is not signed in and has no setup under way.
  EXPECT_NE(Browser(run.port(), "192.168.1.20").post("/auth/library-setup/pick-folder", {}).body.find(
                "Session setup library tidak ditemukan"),
            std::string::npos);

  // Choosing the lost folder again is refused while it is still missing.
  const Answer again = browser.post("/auth/library-setup", {{"library_path", (temp.path() / "Old").string()}});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("Folder library lama masih tidak ditemukan."), std::string::npos) << again.body;
  EXPECT_FALSE(fs::exists(lost));

  const Answer chosen = browser.post("/auth/library-setup", {{"library_path", "  \"" + moved.string() + "\"  "}});
  ASSERT_EQ(chosen.status, 302) << chosen.body;
  EXPECT_EQ(chosen.header("location"), "/studio?tab=songs&q=a%20b");

  for (const char* folder : {"songs", "playlists", "presentations", "bibles/downloads", "media/overlays", "backups"})
    EXPECT_TRUE(fs::is_directory(moved / "Library" / folder)) << folder;
  EXPECT_EQ(util::read_file(moved / "Library" / "songs" / "kept.json"), song);
  EXPECT_FALSE(fs::exists(moved / "Library" / "songs" / "db_song.json")) << "an existing Library was reset";
  EXPECT_EQ(util::read_json_file(install / "config.json")["library_dir"], (moved / "Library").string());

  // The Library is there again: pages are no longer redirected to the setup page, and the setup page
  // itself no longer moves the Library.
  EXPECT_NE(browser.get("/studio").header("location"), "/auth/library-setup?missing=1");
  const Answer after = browser.post("/auth/library-setup", {{"library_path", (temp.path() / "Elsewhere").string()}});
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.header("location"), "/studio");
  EXPECT_FALSE(fs::exists(temp.path() / "Elsewhere"));
  EXPECT_EQ(util::read_json_file(install / "config.json")["library_dir"], (moved / "Library").string());
}

TEST(LibrarySetup, AFreshLibraryGetsTheStoreDefaults) {
  TempDir temp;
  const fs::path install = temp.path() / "install";
  fs::create_directories(install);
  util::write_store_json(install / "config.json", Json{{"library_dir", (temp.path() / "Gone" / "Library").string()}});
  DesktopRun run(install);
  ASSERT_TRUE(run.wait_ready()) << run.diagnostics();
  Browser browser(run.port());
  ASSERT_EQ(browser.get("/").header("location"), "/auth/library-setup?missing=1");
  const fs::path fresh = temp.path() / "Fresh" / "library";  // a folder named "library" is the root itself
  const Answer chosen = browser.post("/auth/library-setup", {{"library_path", fresh.string()}});
  ASSERT_EQ(chosen.status, 302) << chosen.body;
  EXPECT_EQ(chosen.header("location"), "/");
  EXPECT_EQ(util::read_json_file(fresh / "songs" / "db_song.json"), Json::parse(R"({"user_id": 1, "songs": []})"));
  EXPECT_EQ(util::read_json_file(fresh / "playlists" / "db_playlist.json"),
            Json::parse(R"({"user_id": 1, "playlists": []})"));
  EXPECT_TRUE(fs::exists(fresh / "songs" / "song_collections.json"));
}

TEST(LibrarySetup, AHostedRunCreatesTheDefaultLibraryInsteadOfAsking) {
  TempDir temp;
  const fs::path install = temp.path() / "install";
  fs::create_directories(install);
  util::write_store_json(install / "config.json", Json{{"library_dir", (temp.path() / "Gone").string()}});
  DesktopRun run(install, {{"VERCEL", "1"}, {"VESPERON_RUNTIME_DIR", (temp.path() / "runtime").string()}});
  ASSERT_TRUE(run.wait_ready()) << run.diagnostics();
  Browser browser(run.port());
  const Answer answer = browser.get("/studio");
  EXPECT_NE(answer.header("location"), "/auth/library-setup?missing=1");
  // The default root (VESPERON_LIBRARY_DIR) now holds the layout and is remembered.
  EXPECT_TRUE(fs::is_directory(install / "Library" / "media" / "overlays"));
  EXPECT_EQ(util::read_json_file(install / "config.json")["library_dir"], (install / "Library").string());
}

}  // namespace
}  // namespace vesperon
