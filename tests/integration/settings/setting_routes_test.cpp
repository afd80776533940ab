// The settings routes driven over HTTP as the settings page drives them (AJAX, JSON answers) and as a
// plain form post does (notice and redirect), against the running program with its own database and
// Library.
#include <gtest/gtest.h>

#include <regex>

#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/page_context.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;

constexpr const char* BOUNDARY = "----vesperon-setting-boundary";
// The default for the post helpers, and what makes a route answer in JSON. Passing {} instead
// imitates a plain form post, which gets a redirect.
const Fields AJAX = {{"X-Requested-With", "XMLHttpRequest"}};
const Fields PHONE = {{"Host", "192.0.2.10"}, {"X-Requested-With", "XMLHttpRequest"}};  // nobody signed in

std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& filename,
                      const std::string& bytes) {
  // The file part is written unconditionally, so this helper serves just the logo tests; updates
  // without a file go through post_json or post_form.
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  // The filename is put between quotes unescaped: spaces are fine, as in "Our Logo.PNG", but a
  // double quote would cut it short.
  body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"logo\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
  return body + "--" + BOUNDARY + "--\r\n";
}

// One program per fixture: its own install root, database and Library.
class ProgramFixture : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for every test, so settings saved in one are not seen by the
  // next. Within a test the program stays up, and the cases of a table build on what earlier ones
  // stored.
  void SetUp() override {
    program_ = std::make_unique<RunningProgram>(dir_.path(), free_port(), free_port(),
                                                std::map<std::string, std::string>{{"VESPERON_PUBLIC_URL", ""}});
    // If the program does not answer, this fatal failure keeps the test body from running, and the
    // log says why.
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }

  Reply post(const std::string& target, const std::string& body, const std::string& type, Fields fields = AJAX) {
    // Added to a copy of the fields, so the shared constants stay as they are.
    fields.emplace_back("Content-Type", type);
    return fetch(program_->http_port(), "POST", target, fields, body);
  }
  Reply post_json(const std::string& target, const Json& body, Fields fields = AJAX) {
    return post(target, body.dump(), "application/json", std::move(fields));
  }
  Reply post_form(const std::string& target, const Fields& form, Fields fields = AJAX) {
    // form_body encodes the pairs to match the Content-Type named here; the two have to change
    // together.
    return post(target, form_body(form), "application/x-www-form-urlencoded", std::move(fields));
  }
  // The settings page's island: the stored settings and owner as the page script reads them.
  Json page_values(const Fields& fields = {}) {
    // Fetches the page afresh on each call, so the tests compare what was really stored and shown,
    // not what the update's reply claimed.
    const Reply page = fetch(program_->http_port(), "GET", "/setting/", fields);
    EXPECT_EQ(page.status, 200) << page.body;
    const auto island = context_island(page.body);
    EXPECT_TRUE(island.has_value()) << page.body;
    // A page without the island fails the test above, and the empty object merely lets the helper
    // return.
    return island ? Json::parse(*island) : Json::object();
  }

  // Must stand before program_: members are destroyed last to first, so the folder outlives the
  // program using it.
  TempDir dir_;
  std::unique_ptr<RunningProgram> program_;
};

using SettingRoutes = ProgramFixture;

TEST_F(SettingRoutes, UpdatesSaveOnlyTheSettingFieldsAndRefuseBadInputWithoutChanges) {
  struct Case {
    const char* what;
    Json body;
    bool as_form;
    int status;
    std::string error_or_message;
    const char* theme_after;
    const char* name_after;
  };
  // The order matters, because a refused case must leave what the last accepted one stored. The
  // second sends "blue" and Arial, yet the theme stays "light" from the first. "  GKI Kasih  " is
  // stored trimmed, and `name` and `workspace_name` both set the owner's name.
  const std::vector<Case> cases = {
      {"fields saved, identity ignored",
       Json{{"theme", "light"}, {"font", "Georgia"}, {"primary_color", "#ff0000"}, {"timezone", "Asia/Makassar"},
            {"user_id", 999}, {"id", 77}, {"name", "  GKI Kasih  "}},
       false, 200, "Pengaturan berhasil disimpan", "light", "GKI Kasih"},
      {"unknown theme", Json{{"theme", "blue"}, {"font", "Arial"}}, false, 400, "Mode tampilan tidak valid.", "light",
       "GKI Kasih"},
      {"blank workspace name", Json{{"workspace_name", "   "}, {"theme", "dark"}}, true, 400, "Nama wajib diisi", "light",
       "GKI Kasih"},
      {"blank name answered in the input's language", Json{{"name", ""}, {"language", "en"}}, false, 400,
       "Name is required", "light", "GKI Kasih"},
      {"system theme, form input, English reply", Json{{"theme", "system"}, {"language", "en"}, {"workspace_name", "Studio"}},
       true, 200, "Settings saved successfully", "system", "Studio"},
  };
  for (const auto& c : cases) {
    Reply reply;
    if (c.as_form) {
      Fields form;
      // A form carries text alone, and get<std::string> throws for a number. Cases marked as_form
      // may therefore hold string values only; the one with numeric ids goes as JSON.
      for (const auto& [key, value] : c.body.items()) form.emplace_back(key, value.get<std::string>());
      reply = post_form("/setting/update", form);
    } else {
      reply = post_json("/setting/update", c.body);
    }
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    const Json answer = Json::parse(reply.body);
    // Accepted updates answer under "message", refused ones under "error". The empty default turns
    // a missing key into a readable mismatch.
    EXPECT_EQ(answer.value(c.status == 200 ? "message" : "error", ""), c.error_or_message) << c.what;
    const Json values = page_values();
    EXPECT_EQ(values["settings"]["theme"], c.theme_after) << c.what;
    EXPECT_EQ(values["owner"]["name"], c.name_after) << c.what;
    // The first case sends user_id 999, and no later one may show it: the owner of the settings is
    // not taken from the input.
    EXPECT_NE(values["settings"]["user_id"], 999) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(answer["settings"]["name"], c.name_after) << c.what;
    }
  }
  // The last accepted case sent no font, colour or time zone, so these values, stored by the
  // first, also show that fields left out of an update are kept.
  const Json settings = page_values()["settings"];
  EXPECT_EQ(settings["font"], "Georgia");  // the refused update's font never landed
  EXPECT_EQ(settings["primary_color"], "#ff0000");
  EXPECT_EQ(settings["timezone"], "Asia/Makassar");
}

TEST_F(SettingRoutes, LogoUploadsAreStoredServedAndBadExtensionsKeepTheOtherChanges) {
  const std::string type = std::string("multipart/form-data; boundary=") + BOUNDARY;
  // The refusal covers the logo alone: the reply is 400, yet the theme sent in the same form is
  // expected in the settings afterwards.
  Reply reply = post("/setting/update", multipart({{"theme", "light"}}, "company.bmp", "BM-bytes"), type);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["error"], "Terjadi kesalahan");
  EXPECT_EQ(page_values()["settings"]["theme"], "light");
  // Null and not an empty string or the refused name, so the page knows that there is no logo.
  EXPECT_TRUE(page_values()["settings"]["logo"].is_null());

  // The PNG signature holds a byte above 127 and both CR LF and a bare LF, so the comparisons
  // below would catch an upload that is cut or altered at line ends.
  const std::string png = "\x89PNG\r\n\x1a\nlogo-bytes";
  reply = post("/setting/update", multipart({{"workspace_name", "GKI"}, {"language", "en"}}, "Our Logo.PNG", png), type);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = Json::parse(reply.body);
  EXPECT_EQ(answer["message"], "Settings saved successfully");
  const std::string logo = answer["settings"]["logo"];
  // The stored name is made by the program: "Our Logo.PNG" becomes something like user_1_42.png,
  // with the extension in lower case and nothing else kept from the upload.
  EXPECT_TRUE(std::regex_match(logo, std::regex(R"(user_\d+_\d+\.png)"))) << logo;
  const Json values = page_values();
  // The name appears under both owner and settings, and the two must agree after an upload.
  EXPECT_EQ(values["owner"]["logo"], logo);
  EXPECT_EQ(values["settings"]["logo"], logo);
  EXPECT_EQ(util::read_file(program_->library() / "media" / "icons" / logo), png);
  // Fetched through the program as a page would load it; the check before read the file straight
  // from disk.
  const Reply served = fetch(program_->http_port(), "GET", "/setting/library-media/icons/" + logo);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
  // A ".partial" file would be an upload that was begun but not renamed to its final name.
  for (const auto& entry : fs::directory_iterator(program_->library() / "media" / "icons"))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
}

TEST_F(SettingRoutes, PlainFormPostsGetANoticeAndTheRedirectScriptsGetJson) {
  struct Case {
    const char* target;
    Fields form;
    const char* notice;
  };
  // Covers both outcomes, since a plain post is redirected whether it succeeded or not. A library
  // path of two blanks counts as no path at all.
  const std::vector<Case> cases = {
      {"/setting/update", {{"theme", "dark"}, {"workspace_name", "GKI"}}, "Pengaturan berhasil disimpan"},
      {"/setting/update", {{"theme", "blue"}}, "Mode tampilan tidak valid."},
      {"/setting/library", {{"library_path", "  "}}, "Pilih lokasi library terlebih dahulu."},
      {"/setting/library/pick-folder", {},
       "Dialog folder hanya tersedia di aplikasi desktop. Masukkan path folder secara manual."},
  };
  for (const auto& c : cases) {
    // The empty fields leave out the AJAX header, which is the one difference from the scripted
    // post below.
    const Reply plain = post_form(c.target, c.form, {});
    EXPECT_EQ(plain.status, 302) << c.target << ": " << plain.body;
    EXPECT_EQ(plain.header("Location"), "/setting/") << c.target;
    // The notice belongs to the browser that posted, so the cookies of the redirect go along with
    // the next request. Without them the page would have no notice to show.
    const Reply page = fetch(program_->http_port(), "GET", "/setting/", {{"Cookie", plain.cookie_header()}});
    EXPECT_NE(page.body.find(c.notice), std::string::npos) << c.target << " shows no notice: " << page.body;

    const Reply scripted = post_form(c.target, c.form);
    // rfind from position 0 is a prefix test, so a charset behind the type is allowed.
    EXPECT_EQ(scripted.header("Content-Type").rfind("application/json", 0), 0u) << c.target;
    const Json answer = Json::parse(scripted.body);
    EXPECT_EQ(answer.value(scripted.status == 200 ? "message" : "error", ""), c.notice) << c.target;
  }
  // The loop takes the expected key from whatever status came back, so the status of this refusal
  // is pinned down here.
  EXPECT_EQ(post_form("/setting/library/pick-folder", {}).status, 400);
}

TEST_F(SettingRoutes, TheLanguageSwitchStoresIdOrEnAndReturnsToTheSamePage) {
  const std::string here = "http://127.0.0.1";  // the Host the test client sends
  struct Case {
    const char* language;
    std::string referer;
    const char* stored;
    const char* location;
  };
  // The cases run in order. "fr" comes after "en" was stored and must give "id", so an unknown
  // language falls back to Indonesian and does not keep the old choice. A Referer on this host is
  // cut to its path and query; none, or one from another host, leads to /dashboard.
  const std::vector<Case> cases = {
      {"en", here + "/library?tab=songs", "en", "/library?tab=songs"},
      {"fr", here + "/studio", "id", "/studio"},
      {"en", "", "en", "/dashboard"},
      {"id", "https://elsewhere.example/phish", "id", "/dashboard"},  // never a way off this program
  };
  for (const auto& c : cases) {
    Fields headers;
    // An empty Referer is left out altogether, as a browser does that sends none.
    if (!c.referer.empty()) headers.emplace_back("Referer", c.referer);
    const Reply reply = post_form("/setting/language", {{"language", c.language}}, headers);
    EXPECT_EQ(reply.status, 302) << c.language;
    EXPECT_EQ(reply.header("Location"), c.location) << c.language << " from " << c.referer;
    // Read without any cookie from the switch, so the language must come from the stored settings.
    const Json values = page_values();
    EXPECT_EQ(values["settings"]["language"], c.stored) << c.language;
    EXPECT_EQ(values["active_language"], c.stored) << c.language;
  }
  // The last case stored "id", so the page itself must now be marked as Indonesian. A new case at
  // the end of the table would change this.
  const Reply studio = fetch(program_->http_port(), "GET", "/setting/");
  EXPECT_NE(studio.body.find("<html lang=\"id\">"), std::string::npos);
}

TEST_F(SettingRoutes, EveryRouteNeedsASignedInUser) {
  const std::vector<std::pair<const char*, const char*>> routes = {
      {"GET", "/setting/"},          {"POST", "/setting/update"},          {"POST", "/setting/library"},
      {"GET", "/setting/library/status"}, {"POST", "/setting/library/pick-folder"}, {"POST", "/setting/language"}};
  // The page, the status query and the changing routes are all refused alike. The posts carry no
  // body, so the refusal cannot depend on the input.
  for (const auto& [method, target] : routes) {
    const Reply reply = fetch(program_->http_port(), method, target, PHONE);
    EXPECT_EQ(reply.status, 401) << method << " " << target << ": " << reply.body;
  }
}

TEST_F(SettingRoutes, MovingTheLibraryTakesItsFilesAndNamesBothFolders) {
  const fs::path old_root = program_->library();
  // A file with known content, so that the moves below can be followed from folder to folder.
  util::atomic_write(old_root / "songs" / "db_song.json", R"({"songs": []})");
  const fs::path data = dir_.path() / "Data";
  fs::create_directories(data);

  // The blanks around the path must be trimmed, since the replies are compared with the bare
  // folder.
  Reply reply = post_json("/setting/library", Json{{"library_path", "  " + data.string() + "  "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json answer = Json::parse(reply.body);
  EXPECT_EQ(answer["message"], "Folder Data Vesperon berhasil diperbarui.");
  EXPECT_EQ(answer["library_path"], data.string());
  // The chosen folder is not itself called "library", so a Library folder is made inside it:
  // choosing Data gives Data/Library. The chosen folder and the active one are therefore reported
  // separately.
  EXPECT_EQ(answer["active_library_path"], (data / "Library").string());
  EXPECT_EQ(util::read_file(data / "Library" / "songs" / "db_song.json"), R"({"songs": []})");
  // Together with the check before, this shows that the file was moved and not copied, and that it
  // had arrived by the time the reply came.
  EXPECT_FALSE(fs::exists(old_root / "songs" / "db_song.json"));
  Json status = Json::parse(fetch(program_->http_port(), "GET", "/setting/library/status", AJAX).body);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["active_library_path"], (data / "Library").string());
  EXPECT_EQ(page_values()["library_path"], data.string());

  // A folder already named "library" is the root itself; the shown folder is its parent.
  const fs::path named = dir_.path() / "Other" / "library";
  // This folder does not exist yet, so the program has to create it along with its parent. The
  // lower-case "library" counts as the root, so no second Library is put inside.
  reply = post_form("/setting/library", {{"library_path", named.string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  answer = Json::parse(reply.body);
  EXPECT_EQ(answer["active_library_path"], named.string());
  EXPECT_EQ(answer["library_path"], (dir_.path() / "Other").string());
  EXPECT_TRUE(fs::exists(named / "songs" / "db_song.json"));

  // A folder that cannot be made: the Library stays where it is.
  util::atomic_write(dir_.path() / "plain-file", "x");
  // A folder cannot be created beneath a regular file, which makes this fail on any system,
  // whatever the user's rights.
  const fs::path impossible = dir_.path() / "plain-file" / "inside";
  reply = post_json("/setting/library", Json{{"library_path", impossible.string()}});
  EXPECT_EQ(reply.status, 400) << reply.body;
  // The message names the full path that was tried, including the Library part that the program
  // added, not just what was typed.
  EXPECT_EQ(Json::parse(reply.body)["error"],
            "Gagal membuat folder library di " + (impossible / "Library").string() + ".");
  // The active folder is the one from the previous move, not the first one: a failed move changes
  // neither the setting nor the files.
  EXPECT_EQ(page_values()["active_library_path"], named.string());
  EXPECT_TRUE(fs::exists(named / "songs" / "db_song.json"));
}

}  // namespace
}  // namespace vesperon::testing
