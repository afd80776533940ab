// The deck routes driven over HTTP as the Studio and the output pages drive them, against the running
// program with its own Library.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "presentations/child_process.hpp"
#include "security/output_token.hpp"
#include "test_pdf.hpp"
#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/running_program.hpp"
#include "util/stable_id.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;

constexpr const char* SECRET = "presentation-test-key";
constexpr const char* BOUNDARY = "----vesperon-test-boundary";
const Fields PHONE = {{"Host", "192.0.2.10"}};  // not the operator's machine: nobody is signed in

// A part with a file name is sent as a file, one without as a text field. An empty name still
// makes a file part, which is what a browser sends when no file was chosen.
struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> filename;
};

std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + part.value + "\r\n";
  }
  return body + "--" + BOUNDARY + "--\r\n";
}

// The tests share one Library, and imported decks pile up in it. They therefore look for their own
// deck ids or compare the list before and after instead of counting on a fixed number.
class PresentationRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path library = dir_->path() / "Library";
    // Written straight into the Library as a playlist of user 1 with no items, so the deck added
    // later is its sole entry.
    util::write_store_json(library / "playlists" / "minggu.json",
                           Json{{"user_id", 1}, {"name", "Minggu"}, {"date", "2026-12-20T09:00:00"}, {"items", Json::array()}});
    write_test_pdf(dir_->path() / "deck.pdf", {A4_PORTRAIT, WIDE_16_9});
    // An import a crash left behind two days ago: start-up removes it.
    fs::create_directories(library / "presentations" / "vesperon-presentation-crashed" / "slides");
    // Set after the inner folder is made, because creating an entry updates the time of its
    // parent. The other way round the folder would look new.
    fs::last_write_time(library / "presentations" / "vesperon-presentation-crashed",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    port_ = free_port();
    program_ = new RunningProgram(dir_->path(), port_, free_port(), {{"VESPERON_PUBLIC_URL", ""}, {"SECRET_KEY", SECRET}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    // The program goes before the folder it was started with. Both pointers may still be null if
    // set-up stopped early, and deleting null does nothing.
    delete program_;
    delete dir_;
  }

  static fs::path decks() { return dir_->path() / "Library" / "presentations"; }
  static std::string pdf_bytes() { return util::read_file(dir_->path() / "deck.pdf"); }

  static Reply get(const std::string& target, const Fields& fields = {}) { return fetch(port_, "GET", target, fields); }
  static Reply post_json(const std::string& target, const Json& body) {
    return fetch(port_, "POST", target, {{"Content-Type", "application/json"}, {"X-Requested-With", "XMLHttpRequest"}},
                 body.dump());
  }
  static Reply upload(const std::vector<Part>& parts) {
    return fetch(port_, "POST", "/library/presentations/import",
                 {{"Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY},
                  {"X-Requested-With", "XMLHttpRequest"}},
                 multipart(parts));
  }
  // Imports the test PDF and answers the new deck's payload.
  static Json import_deck(const std::string& name = "deck.pdf", const std::string& title = "") {
    const Reply reply = upload({{"presentation_file", pdf_bytes(), name}, {"title", title, std::nullopt}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json answer = Json::parse(reply.body);
    EXPECT_EQ(answer["message"], "Presentasi berhasil diimpor");
    return answer["presentation"];
  }
  static std::vector<std::string> listed_ids() {
    const Reply reply = get("/library/presentations");
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> ids;
    // Kept in a variable of its own: before C++23, looping straight over
    // Json::parse(...)["presentations"] would walk through a temporary that is already gone.
    const Json answer = Json::parse(reply.body);
    for (const auto& deck : answer["presentations"]) ids.push_back(deck["id"]);
    return ids;
  }
  // `slide` counts from 0 while the file names count from 1, so slide 1 is slide-0002.png.
  static std::string asset(const Json& deck, int slide = 0) { return deck["slides"][slide]["image_url"]; }

  static inline TempDir* dir_ = nullptr;
  static inline RunningProgram* program_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

// The playlist's id is derived from its path below Library, so it is worked out here instead of
// being asked for. The path must be the one SetUpTestSuite writes, or the add-presentation calls
// would address another playlist.
const std::int64_t MINGGU_ID = util::stable_id("playlists/minggu.json");

TEST_F(PresentationRoutes, AnImportedPdfIsListedAndItsImagesAreServedWithValidators) {
  const Json deck = import_deck("Khotbah.pdf", "  Khotbah Natal  ");
  const std::string id = deck["id"];
  EXPECT_EQ(deck["title"], "Khotbah Natal");
  EXPECT_EQ(deck["format"], "PDF");
  EXPECT_EQ(deck["slide_count"], 2);
  EXPECT_EQ(deck["aspect_ratio"], "4:3");
  EXPECT_EQ(deck["native_available"], false);
  EXPECT_EQ(deck["slides"][1]["image_url"], "/library/presentations/" + id + "/asset/slides/slide-0002.png");
  EXPECT_EQ(deck["slides"][1]["thumbnail_url"], "/library/presentations/" + id + "/asset/thumbnails/slide-0002.jpg");
  EXPECT_EQ(listed_ids().front(), id);

  const Reply image = get(asset(deck, 1));
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.header("Content-Type"), "image/png");
  EXPECT_EQ(image.body, util::read_file(decks() / id / "slides" / "slide-0002.png"));
  EXPECT_NE(image.header("Cache-Control").find("max-age=86400"), std::string::npos) << image.header("Cache-Control");
  const std::string etag = image.header("ETag");
  ASSERT_FALSE(etag.empty());
  // Each validator is sent alone, and each must be enough for a 304.
  EXPECT_EQ(get(asset(deck, 1), {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(get(asset(deck, 1), {{"If-Modified-Since", image.header("Last-Modified")}}).status, 304);
  const Reply thumbnail = get(deck["slides"][0]["thumbnail_url"]);
  EXPECT_EQ(thumbnail.status, 200);
  EXPECT_EQ(thumbnail.header("Content-Type"), "image/jpeg");
}

TEST_F(PresentationRoutes, APowerPointDeckIsImportedThroughLibreOffice) {
  // The deck is the flat ODP fixture saved as PPTX by LibreOffice itself.
  const fs::path work = dir_->path() / "pptx";
  presentations::ChildOptions options;
  options.time_limit = std::chrono::seconds(120);
  // HOME and the profile both lie in the work folder, so this LibreOffice has a profile of its own
  // and does not meet the settings or the lock of another one that is running.
  options.environment = {"HOME=" + work.string()};
  const auto converted = presentations::run_child(
      {"soffice", "-env:UserInstallation=file://" + (work / "profile").string(), "--headless", "--convert-to", "pptx",
       "--outdir", work.string(), std::string(VESPERON_FIXTURES) + "/presentations/two_slides.fodp"},
      options);
  ASSERT_EQ(converted.exit_code, 0) << converted.output;
  // --convert-to names its output after the input, hence two_slides.pptx. It is uploaded as
  // Sermon.PPTX without a title: the capital extension must be accepted and the title taken from
  // the file name.
  const Reply reply = upload({{"presentation_file", util::read_file(work / "two_slides.pptx"), std::string("Sermon.PPTX")}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json deck = Json::parse(reply.body)["presentation"];
  EXPECT_EQ(deck["title"], "Sermon");
  EXPECT_EQ(deck["format"], "PPTX");
  EXPECT_EQ(deck["mode"], "interactive");
  EXPECT_EQ(deck["native_available"], true);
  EXPECT_EQ(deck["slide_count"], 2);
  EXPECT_TRUE(fs::is_regular_file(decks() / deck["id"].get<std::string>() / "source.pptx"));
  EXPECT_EQ(get(asset(deck, 1)).status, 200);
}

TEST_F(PresentationRoutes, StartUpRemovesImportFoldersACrashLeftBehind) {
  EXPECT_FALSE(fs::exists(decks() / "vesperon-presentation-crashed"));
}

TEST_F(PresentationRoutes, RefusedImportsAnswerTheirMessagesAndWriteNothing) {
  const auto before = listed_ids();
  // The status tells two kinds apart: 400 when no file was chosen, by a missing part or an empty
  // name, and 422 when a file came but cannot be used. A null `error` accepts any text, as the
  // wording for a damaged PDF is not fixed here.
  struct Case {
    std::vector<Part> parts;
    int status;
    const char* error;
  } cases[] = {
      {{{"title", "x", std::nullopt}}, 400, "Pilih file PPT, PPTX, atau PDF terlebih dahulu."},
      {{{"presentation_file", "abc", std::string("")}}, 400, "Pilih file PPT, PPTX, atau PDF terlebih dahulu."},
      {{{"presentation_file", "hello", std::string("notes.txt")}}, 422, "Gunakan file PPT, PPTX, atau PDF."},
      {{{"presentation_file", "", std::string("kosong.pdf")}}, 422, "File presentasi kosong atau belum dapat dibaca."},
      {{{"presentation_file", "%PDF-1.4 garbage", std::string("rusak.pdf")}}, 422, nullptr},
  };
  for (const auto& c : cases) {
    const Reply reply = upload(c.parts);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const Json answer = Json::parse(reply.body);
    if (c.error) EXPECT_EQ(answer["error"], c.error);
    else EXPECT_TRUE(answer["error"].is_string());
  }
  EXPECT_EQ(listed_ids(), before);
  std::error_code ec;
  // The error_code overloads do not throw; if the folder cannot be read, the loop ends at once. A
  // refused import must not leave a work folder with this prefix behind.
  for (fs::directory_iterator it(decks(), ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().filename().string().starts_with("vesperon-presentation-")) << it->path();
}

TEST_F(PresentationRoutes, AssetsNeedASignedInUserOrTheOwnersOutputToken) {
  const Json deck = import_deck();
  const std::string id = deck["id"];
  const security::OutputTokenSerializer tokens(SECRET);
  const std::string base = "/library/presentations/" + id + "/asset/";
  // Without a sign-in, a missing, empty or made-up token gives 401. A properly signed token for
  // user 2 gives 404, the same as for a slide that does not exist, so the answer does not reveal
  // the deck. The signed-in user gets 404 too for paths that leave the slides folder and for the
  // source file; slide-0009 is simply not there in a two-page deck.
  struct Case {
    std::string target;
    Fields fields;
    int status;
  } cases[] = {
      {base + "slides/slide-0001.png", PHONE, 401},
      {base + "slides/slide-0001.png?token=", PHONE, 401},
      {base + "slides/slide-0001.png?token=forged.token", PHONE, 401},
      {base + "slides/slide-0001.png?token=" + tokens.make(1), PHONE, 200},
      {base + "slides/slide-0001.png?token=" + tokens.make(2), PHONE, 404},
      {base + "slides/..%2Fmetadata.json", {}, 404},
      {base + "slides/../metadata.json", {}, 404},
      {base + "source/source.pdf", {}, 404},
      {base + "thumbnails/slide-0009.jpg", {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(c.target, c.fields);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "") << "the route's own empty answer";
    } else if (c.status == 401) {
      EXPECT_EQ(Json::parse(reply.body)["error"], "Unauthorized");
    }
  }
}

TEST_F(PresentationRoutes, ADeckInAPlaylistIsHiddenOthersAreDeleted) {
  const Json scheduled = import_deck("dipakai.pdf");
  const Json loose = import_deck("lepas.pdf");
  const std::string playlist_path = "/library/" + std::to_string(MINGGU_ID) + "/add-presentation";

  // The two refusals differ: an unknown deck gives 404, while a real deck for an unknown playlist
  // gives 400.
  EXPECT_EQ(post_json(playlist_path, Json{{"presentation_id", "nope"}}).status, 404);
  const Reply wrong_playlist = post_json("/library/99/add-presentation", Json{{"presentation_id", scheduled["id"]}});
  EXPECT_EQ(wrong_playlist.status, 400);
  EXPECT_EQ(Json::parse(wrong_playlist.body)["error"], "Presentasi belum dapat dimasukkan ke jadwal.");
  const Reply added = post_json(playlist_path, Json{{"presentation_id", scheduled["id"]}});
  ASSERT_EQ(added.status, 200) << added.body;
  const Json answer = Json::parse(added.body);
  EXPECT_EQ(answer["message"], "Presentasi dimasukkan ke jadwal.");
  EXPECT_EQ(answer["playlist"]["id"], MINGGU_ID);
  EXPECT_EQ(answer["playlist"]["date"], "20 Dec 2026 09:00");
  const Json& item = answer["playlist"]["details"].back();
  EXPECT_EQ(item["type"], "presentation");
  EXPECT_EQ(item["content"], scheduled["id"]);
  EXPECT_EQ(item["presentation"]["slide_count"], 2);
  EXPECT_EQ(item["library_status"], "unavailable");

  const Reply hidden = post_json("/library/presentations/" + scheduled["id"].get<std::string>() + "/delete", Json::object());
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(Json::parse(hidden.body),
            Json::parse(R"({"message":"Presentasi dihapus dari Library dan tetap tersedia pada Jadwal.","preserved_for_schedule":true})"));
  const auto ids = listed_ids();
  // Hiding takes the deck off the list, but its images are still served and its folder stays,
  // since the playlist refers to it.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), scheduled["id"]), 0);
  EXPECT_EQ(get(asset(scheduled)).status, 200) << "the schedule still shows its slides";
  EXPECT_TRUE(fs::exists(decks() / scheduled["id"].get<std::string>()));

  const std::string loose_id = loose["id"];
  const Reply deleted = post_json("/library/presentations/" + loose_id + "/delete", Json::object());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Json::parse(deleted.body), Json::parse(R"({"message":"Presentasi berhasil dihapus."})"));
  EXPECT_FALSE(fs::exists(decks() / loose_id));
  EXPECT_EQ(get(asset(loose)).status, 404);
  // A second delete does not count as success: the deck is no longer found, so the answer is 404.
  const Reply again = post_json("/library/presentations/" + loose_id + "/delete", Json::object());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Json::parse(again.body)["error"], "Presentasi tidak ditemukan.");
}

TEST_F(PresentationRoutes, AnImportInProgressReportsItsPagesAndIsGoneWhenDone) {
  // Sixty pages are meant to keep the rendering going long enough for a poll about every 5 ms to
  // catch it at work.
  write_test_pdf(dir_->path() / "long.pdf", std::vector<PageSize>(60, A4_PORTRAIT));
  const std::string bytes = util::read_file(dir_->path() / "long.pdf");
  const std::string progress = "/library/presentations/import/progress?key=upload-60";
  // A key no import has used yet is not an error; the reply is exactly {"active":false}, with no
  // counts or phase.
  EXPECT_EQ(Json::parse(get(progress).body), Json::parse(R"({"active":false})"));

  // Runs on a thread of its own so that the progress can be polled while the upload waits for its
  // answer. import_key has to equal the key in the progress URL. `bytes` is captured by reference
  // and outlives the future, whose destructor waits for the task.
  auto done = std::async(std::launch::async, [&] {
    return upload({{"import_key", "upload-60", std::nullopt}, {"presentation_file", bytes, std::string("long.pdf")}});
  });
  int last_done = 0;
  bool saw_rendering = false;
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    const Json state = Json::parse(get(progress).body);
    // Polls that come before the import has begun, after it has ended or in another phase are
    // skipped; the total and the rising count are checked during rendering only.
    if (!state["active"].get<bool>() || state["phase"] != "rendering") continue;
    saw_rendering = true;
    EXPECT_EQ(state["total"], 60);
    // Equal is allowed, because two polls can fall on the same page.
    EXPECT_GE(state["done"].get<int>(), last_done) << "pages only ever go up";
    last_done = state["done"].get<int>();
  }
  EXPECT_EQ(done.get().status, 200);
  // Without this flag the loop could skip every poll, and the test would pass with the checks
  // inside never run.
  EXPECT_TRUE(saw_rendering) << "the page would have shown no progress";
  EXPECT_EQ(Json::parse(get(progress).body)["active"], false);
  EXPECT_NE(get(progress, PHONE).status, 200) << "nobody signed in: no progress of anyone";
}

}  // namespace
}  // namespace vesperon::testing
