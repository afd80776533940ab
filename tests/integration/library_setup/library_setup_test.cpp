// The built vesperon executable in the desktop configuration, driven over HTTP: a remembered Library
// folder that has disappeared sends the operator to the Library setup page, which opens a moved
// Library without touching its songs and returns to the page first asked for.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/page_context.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using testing::Fields;
using testing::Reply;
using testing::RunningProgram;
using util::Json;

// One browser: plain HTTP/1.1 over loopback with a cookie jar.
class Browser {
 public:
  explicit Browser(std::uint16_t port, std::string host = "127.0.0.1") : port_(port), host_(std::move(host)) {}

  Reply get(const std::string& target) { return send("GET", target, ""); }
  Reply post(const std::string& target, const Fields& fields) { return send("POST", target, testing::form_body(fields)); }

 private:
  Reply send(const std::string& method, const std::string& target, const std::string& body) {
    Fields fields{{"Host", host_ + ":" + std::to_string(port_)}, {"Connection", "close"}};
    std::string cookies;
    for (const auto& [name, value] : jar_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    if (!cookies.empty()) fields.emplace_back("Cookie", cookies);
    if (method == "POST") fields.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    Reply reply = testing::fetch(port_, method, target, fields, body);
    for (const std::string& value : reply.set_cookies()) {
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
    return reply;
  }

  std::uint16_t port_;
  std::string host_;
  std::map<std::string, std::string> jar_;
};

// A headless desktop run with its own install root and home, none of the developer's settings,
// display or hosting marks; "config.json" is written before the start.
testing::ProgramOptions desktop_options(const fs::path& install_root,
                                        const std::map<std::string, std::string>& extra = {}) {
  testing::ProgramOptions options;
  options.install_root = install_root;
  options.clear_settings = true;
  options.no_display = true;
  options.environment = {{"VERCEL", std::nullopt},
                         {"LOCALAPPDATA", std::nullopt},
                         {"HOME", (install_root / "home").string()}};
  for (const auto& [name, value] : extra) options.environment[name] = value;
  options.output_file = install_root / "stderr.txt";
  options.keep_stdout = false;
  options.stop_grace = {};
  return options;
}

// The JSON island of a rendered page.
Json page_values(const std::string& html) {
  const auto text = testing::context_island(html);
  return text ? Json::parse(*text, nullptr, false) : Json();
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

  RunningProgram run(desktop_options(install));
  ASSERT_TRUE(run.wait_for_answer()) << run.log_text();
  Browser browser(run.http_port());

  // Static files are served as ever; every page sends the operator to the setup page and is remembered,
  // the last one counting.
  EXPECT_EQ(browser.get("/static/no-such-file.css").status, 404);
  EXPECT_EQ(browser.get("/library").header("location"), "/auth/library-setup?missing=1");
  const Reply first = browser.get("/studio?tab=songs&q=a%20b");
  ASSERT_EQ(first.status, 302) << first.body << run.log_text();
  EXPECT_EQ(first.header("location"), "/auth/library-setup?missing=1");

  const Reply page = browser.get("/auth/library-setup?missing=1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Folder library tidak ditemukan. Mungkin dipindah atau dihapus."), std::string::npos);
  const Json values = page_values(page.body);
  EXPECT_EQ(values["library_missing"], true) << page.body;
  EXPECT_EQ(values["library_path"], (temp.path() / "Old").string());

  const Reply picker = browser.post("/auth/library-setup/pick-folder", {});
  EXPECT_EQ(picker.status, 400);
  EXPECT_NE(picker.body.find("Dialog folder hanya tersedia di aplikasi desktop."), std::string::npos) << picker.body;
  // A device on the network is not signed in and has no setup under way.
  EXPECT_NE(Browser(run.http_port(), "192.168.1.20").post("/auth/library-setup/pick-folder", {}).body.find(
                "Session setup library tidak ditemukan"),
            std::string::npos);

  // Choosing the lost folder again is refused while it is still missing.
  const Reply again = browser.post("/auth/library-setup", {{"library_path", (temp.path() / "Old").string()}});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("Folder library lama masih tidak ditemukan."), std::string::npos) << again.body;
  EXPECT_FALSE(fs::exists(lost));

  const Reply chosen = browser.post("/auth/library-setup", {{"library_path", "  \"" + moved.string() + "\"  "}});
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
  const Reply after = browser.post("/auth/library-setup", {{"library_path", (temp.path() / "Elsewhere").string()}});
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
  RunningProgram run(desktop_options(install));
  ASSERT_TRUE(run.wait_for_answer()) << run.log_text();
  Browser browser(run.http_port());
  ASSERT_EQ(browser.get("/").header("location"), "/auth/library-setup?missing=1");
  const fs::path fresh = temp.path() / "Fresh" / "library";  // a folder named "library" is the root itself
  const Reply chosen = browser.post("/auth/library-setup", {{"library_path", fresh.string()}});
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
  RunningProgram run(
      desktop_options(install, {{"VERCEL", "1"}, {"VESPERON_RUNTIME_DIR", (temp.path() / "runtime").string()}}));
  ASSERT_TRUE(run.wait_for_answer()) << run.log_text();
  Browser browser(run.http_port());
  const Reply answer = browser.get("/studio");
  EXPECT_NE(answer.header("location"), "/auth/library-setup?missing=1");
  // The default root (VESPERON_LIBRARY_DIR) now holds the layout and is remembered.
  EXPECT_TRUE(fs::is_directory(install / "Library" / "media" / "overlays"));
  EXPECT_EQ(util::read_json_file(install / "config.json")["library_dir"], (install / "Library").string());
}

}  // namespace
}  // namespace vesperon
