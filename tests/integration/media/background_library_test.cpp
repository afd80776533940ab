// The background library routes against the running program, with a local HTTPS stand-in playing both
// the collection's API host and its media file host (own certificate, trusted through the test-only CA
// setting). What the program asked for is read back from the stand-in's request log.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;
using Params = std::vector<std::pair<std::string, std::string>>;

// search() and the delete request send this header as it is; import() copies it first, because it
// has to add a content type.
const Fields AJAX = {{"X-Requested-With", "XMLHttpRequest"}};

// The stand-in server process (tests/fixtures/commons/standin.py), ended when the suite ends. It makes
// its certificate and files first, so the wait for its port file is generous.
class StandIn {
 public:
  // Starts the server and blocks until its port file appears, for at most 600 rounds of 100 ms,
  // that is 60 seconds. The constructor reports no failure itself: port_ stays 0 when the process
  // or the port file is missing, and the suite setup tests for that value.
  explicit StandIn(const fs::path& dir) : dir_(dir) {
    const std::string script = COMMONS_STANDIN;
    std::vector<std::string> argv = {"python3", script, dir.string()};
    // The argument array holds pointers into the strings of argv, so argv must stay unchanged
    // until the spawn call returns. The closing null pointer marks the end of the list.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // A failed spawn leaves no usable process id. Setting it to 0 ends the wait below at once and
    // makes the destructor do nothing.
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, raw.data(), environ) != 0) pid_ = 0;
    for (int i = 0; i < 600 && pid_ && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(dir / "port")) port_ = static_cast<std::uint16_t>(std::stoi(util::read_file(dir / "port")));
  }
  // The guard matters because kill() with process id 0 would signal the whole process group, the
  // test itself included. Waiting after the signal reaps the child and makes sure it no longer
  // uses the directory when that is removed.
  ~StandIn() {
    if (!pid_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  std::string api_host() const { return "localhost:" + std::to_string(port_); }
  std::string file_host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string file(const std::string& name) const { return "https://" + file_host() + "/files/" + name; }
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  fs::path served(const std::string& name) const { return dir_ / "files" / name; }
  // Reads the whole log again on each call, one JSON value per line, oldest first. Tests take the
  // size before an action and compare or index from it afterwards, so entries of earlier tests do
  // not disturb them. A missing log gives an empty list.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    const auto text = util::try_read_file(dir_ / "requests.log").value_or("");
    std::size_t start = 0;
    // Only text closed by a newline is parsed. With "{..}\n{.." in the file, the first line is
    // returned and the unfinished second one is left for a later call.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(Json::parse(text.substr(start, end - start)));
    return out;
  }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

class BackgroundLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    stand_in_ = new StandIn(dir_->path() / "standin");
    ASSERT_NE(stand_in_->port(), 0) << "the stand-in server did not start";
    port_ = free_port();
    program_ = new RunningProgram(dir_->path(), port_, free_port(),
                                  {{"VESPERON_PUBLIC_URL", ""},
                                   {"VESPERON_COMMONS_API_HOST", stand_in_->api_host()},
                                   {"VESPERON_COMMONS_FILE_HOST", stand_in_->file_host()},
                                   {"VESPERON_COMMONS_CA_FILE", stand_in_->ca_file().string()}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  // Goes backwards through the setup: the program ends before the server it calls, and the
  // directory goes last because both have files in it.
  static void TearDownTestSuite() {
    delete program_;
    delete stand_in_;
    delete dir_;
  }

  static fs::path media() { return dir_->path() / "Library" / "media"; }
  // Percent-encodes each byte that is not a letter or digit, so " 100 " becomes "%20100%20". The
  // bytes are taken as unsigned char because a negative value would be invalid for isalnum() and
  // would index outside the digit string.
  static std::string encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c)) out.push_back(static_cast<char>(c));
      else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    }
    return out;
  }
  // An empty type or offset is left out of the address altogether, which lets the cases with empty
  // values check what the program does without the parameter.
  static Reply search(const std::string& q, const std::string& type = "", const std::string& offset = "") {
    std::string target = "/media/background-library/search?q=" + encode(q);
    if (!type.empty()) target += "&type=" + encode(type);
    if (!offset.empty()) target += "&gsroffset=" + encode(offset);
    return fetch(port_, "GET", target, AJAX);
  }
  static Reply import(const Json& body) {
    Fields fields = AJAX;
    fields.emplace_back("Content-Type", "application/json");
    return fetch(port_, "POST", "/media/background-library/import", fields, body.dump());
  }
  static Json body_of(const Reply& reply) { return Json::parse(reply.body); }
  // Before the first import there may be no file. An empty object stands for that, so a before and
  // after comparison works in either state.
  static Json attribution() {
    auto text = util::try_read_file(media() / "background_attribution.json");
    return text ? Json::parse(*text) : Json::object();
  }
  // Names in a media folder, temporary ones included.
  static std::set<std::string> names_in(const std::string& type) {
    std::set<std::string> names;
    // With the error code the iterator does not throw for a folder that does not exist yet; the
    // loop then has nothing to visit and the set is empty.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(media() / type, ec)) names.insert(entry.path().filename().string());
    return names;
  }
  // The query of the last API request, in the order it was sent.
  static Params last_api_query() {
    // Each API request found replaces the one before, so the last remains; requests for media
    // files have another path and are passed over. The list of pairs keeps order and repeated
    // keys, which a map would lose.
    Params out;
    for (const auto& request : stand_in_->requests())
      if (request["path"] == "/w/api.php") {
        out.clear();
        for (const auto& pair : request["query"]) out.emplace_back(pair[0], pair[1]);
      }
    return out;
  }

  static TempDir* dir_;
  static StandIn* stand_in_;
  static std::uint16_t port_;
  static RunningProgram* program_;
};
TempDir* BackgroundLibrary::dir_ = nullptr;
StandIn* BackgroundLibrary::stand_in_ = nullptr;
std::uint16_t BackgroundLibrary::port_ = 0;
RunningProgram* BackgroundLibrary::program_ = nullptr;

TEST_F(BackgroundLibrary, SearchSendsTheParametersOfEachKindInOrder) {
  const Params common = {{"action", "query"}, {"format", "json"}, {"formatversion", "2"}, {"generator", "search"}};
  // rest is what must follow the common parameters. An empty type has to search images, " 100 "
  // has to arrive trimmed as gsroffset 100, and "abc" has to leave gsroffset out entirely.
  const struct {
    std::string type, offset;
    Params rest;
  } cases[] = {
      {"video", "", {{"gsrsearch", "sunrise filetype:video"}, {"gsrnamespace", "6"}, {"gsrlimit", "50"}, {"prop", "videoinfo"},
                     {"viprop", "url|mime|size|extmetadata|derivatives|dimensions"}, {"viurlwidth", "640"}}},
      {"", "", {{"gsrsearch", "sunrise filetype:bitmap"}, {"gsrnamespace", "6"}, {"gsrlimit", "50"}, {"prop", "imageinfo"},
                {"iiprop", "url|mime|size|extmetadata"}, {"iiurlwidth", "640"}}},
      {"image", " 100 ", {{"gsrsearch", "sunrise filetype:bitmap"}, {"gsrnamespace", "6"}, {"gsrlimit", "50"}, {"gsroffset", "100"},
                          {"prop", "imageinfo"}, {"iiprop", "url|mime|size|extmetadata"}, {"iiurlwidth", "640"}}},
      {"", "abc", {{"gsrsearch", "sunrise filetype:bitmap"}, {"gsrnamespace", "6"}, {"gsrlimit", "50"}, {"prop", "imageinfo"},
                   {"iiprop", "url|mime|size|extmetadata"}, {"iiurlwidth", "640"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type=" + c.type + " offset=" + c.offset);
    // The spaces around the word test trimming: each case expects gsrsearch to begin directly with
    // "sunrise".
    const Reply reply = search("  sunrise ", c.type, c.offset);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["type"], c.type == "video" ? "video" : "image");
    Params expected = common;
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    // Comparing lists of pairs makes a changed order or an additional parameter fail, not just a
    // wrong value.
    EXPECT_EQ(last_api_query(), expected);
    EXPECT_EQ(stand_in_->requests().back()["user_agent"], "Vesperon/1.0 background-library");
  }
}

TEST_F(BackgroundLibrary, SearchKeepsAcceptedFilesOnTheFileHostOnly) {
  const Json images = body_of(search("sunrise"));
  ASSERT_EQ(images["results"].size(), 2u) << images.dump(1);  // the TIFF and the off-host file are left out
  const Json& first = images["results"][0];
  EXPECT_EQ(first["title"], "Sunrise 1.jpg");
  EXPECT_EQ(first["image_url"], stand_in_->file("photo.jpg"));
  EXPECT_EQ(first["thumbnail_url"], stand_in_->file("photo.jpg"));
  // For images the preview address is present but empty; only the video below is expected to have
  // one.
  EXPECT_EQ(first["preview_url"], "");
  EXPECT_EQ(first["artist"], "Ani & Budi");
  EXPECT_EQ(first["license"], "CC BY-SA 4.0");
  EXPECT_EQ(first["width"], 320);
  EXPECT_EQ(first["media_type"], "images");
  EXPECT_EQ(images["results"][1]["title"], "Sunrise 4.jpg");

  const Json videos = body_of(search("sunrise", "video"));
  ASSERT_EQ(videos["results"].size(), 1u) << videos.dump(1);
  const Json& video = videos["results"][0];
  // Versions 480/720/1080/2160 (plus a wider one without a transcode key and an MP4): 720 previews, 1080 imports.
  EXPECT_EQ(video["preview_url"], stand_in_->file("clip.webm?w=720"));
  EXPECT_EQ(video["image_url"], stand_in_->file("clip.webm?w=1080"));
  EXPECT_EQ(video["artist"], "Own work");
  EXPECT_EQ(video["license"], "Lisensi terbuka");
  EXPECT_EQ(video["media_type"], "videos");
}

TEST_F(BackgroundLibrary, ContinuationFollowsTheAnswerOrAFullPage) {
  // An offset given by the collection wins, as in "continued" with 120. Otherwise a full page of
  // 50 adds 50 to the offset asked for: none gives 50, 100 gives 150, and the unusable "abc"
  // counts as 0 and gives 50. A page of 49 ends the search with null.
  const struct {
    std::string q, offset;
    Json continuation;
  } cases[] = {
      {"fifty", "", Json{{"gsroffset", "50"}}},
      {"fifty", "100", Json{{"gsroffset", "150"}}},
      {"fifty", "abc", Json{{"gsroffset", "50"}}},
      {"fortynine", "", nullptr},
      {"continued", "", Json{{"gsroffset", "120"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q + " offset=" + c.offset);
    const Reply reply = search(c.q, "", c.offset);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["continuation"], c.continuation);
  }
}

TEST_F(BackgroundLibrary, SearchFailuresAnswerTheirMessage) {
  // Blank input is the caller's mistake and gets 400, while a failure at the collection gets 503.
  // The whole body is compared, so an additional key in the answer would also fail.
  const struct {
    std::string q;
    int status;
    const char* message;
  } cases[] = {{"   ", 400, "Masukkan kata kunci pencarian."}, {"broken", 503, "Koleksi online tidak dapat dihubungi."}};
  for (const auto& c : cases) {
    const Reply reply = search(c.q);
    EXPECT_EQ(reply.status, c.status) << c.q;
    EXPECT_EQ(body_of(reply), (Json{{"ok", false}, {"message", c.message}}));
  }
}

TEST_F(BackgroundLibrary, AddressesOffTheFileHostAreRefusedBeforeAnyRequest) {
  const std::string port = std::to_string(stand_in_->port());
  // The addresses differ from an accepted one in the host name, the scheme, a suffix on the host,
  // a user part, a foreign scheme, and finally by being empty.
  const std::string addresses[] = {
      "https://" + stand_in_->api_host() + "/files/photo.jpg",  // the stand-in answers there too
      "http://" + stand_in_->file_host() + "/files/photo.jpg",
      "https://" + stand_in_->file_host() + ".evil/files/photo.jpg",
      "https://user@" + stand_in_->file_host() + "/files/photo.jpg",
      "ftp://" + stand_in_->file_host() + "/files/photo.jpg",
      "",
  };
  for (const auto& address : addresses) {
    const std::size_t before = stand_in_->requests().size();
    const Reply reply = import(Json{{"image_url", address}, {"title", "x.jpg"}});
    EXPECT_EQ(reply.status, 400) << address;
    EXPECT_EQ(body_of(reply)["message"], "Sumber gambar tidak valid.");
    EXPECT_EQ(stand_in_->requests().size(), before) << address;
  }
}

TEST_F(BackgroundLibrary, FailedImportsLeaveNoFileAndNoAttribution) {
  // The same photo.jpg that can be imported as an image is refused as a video, so the check
  // depends on the media type asked for and not on the file alone.
  const struct {
    std::string file, media_type, message;
  } cases[] = {
      {"to-other.jpg", "images", "Redirect sumber tidak valid."},
      {"to-plain.jpg", "images", "Redirect sumber tidak valid."},
      {"huge.jpg", "images", "Ukuran gambar melebihi 25 MB."},
      {"anim.gif", "images", "Format gambar tidak didukung."},
      {"damaged.png", "images", "Gambar tidak dapat diunduh."},
      {"missing.jpg", "images", "Gambar tidak dapat diunduh."},
      {"photo.jpg", "videos", "Format video tidak didukung."},
      {"to-other.jpg", "videos", "Redirect sumber tidak valid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as " + c.media_type);
    // These states are taken per case because the folders are shared with other tests. names_in()
    // lists temporary files too, so a download left half done would also show up as a difference.
    const auto before = names_in(c.media_type);
    const Json attributed = attribution();
    const std::size_t requests = stand_in_->requests().size();
    const Reply reply = import(Json{{"media_type", c.media_type}, {"image_url", stand_in_->file(c.file)}, {"title", "Failed.jpg"}});
    EXPECT_EQ(reply.status, 422) << reply.body;
    EXPECT_EQ(body_of(reply), (Json{{"ok", false}, {"message", c.message}}));
    EXPECT_EQ(names_in(c.media_type), before);
    EXPECT_EQ(attribution(), attributed);
    // Only entries added by this import are looked at, starting from the log size taken before it.
    for (std::size_t i = requests; i < stand_in_->requests().size(); ++i)
      EXPECT_EQ(stand_in_->requests()[i]["host"], stand_in_->file_host()) << "a redirect reached another host";
  }
}

TEST_F(BackgroundLibrary, ImportsTakeTheFirstFreeNameAndKeepTheirAttributionUntilDeleted) {
  // The address redirects within the file host, which is allowed, and the stored bytes must equal
  // photo.jpg. The ending ".JPG" in the title has to come out in lower case.
  const Json body = {{"image_url", stand_in_->file("to-same.jpg")}, {"title", "Sunset.JPG"}, {"source_url", "https://x/wiki/Sunset"},
                     {"artist", "Ani"}, {"license", "CC BY 4.0"}};
  const auto started = std::chrono::system_clock::now();
  std::vector<std::string> stored;
  // The same import runs twice: the first gets the plain name, and the second finds it taken and
  // gets "_2" before the ending.
  for (int i = 0; i < 2; ++i) {
    const Reply reply = import(body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json answer = body_of(reply);
    stored.push_back(answer["filename"]);
    EXPECT_EQ(answer["item"]["name"], answer["filename"]);
    EXPECT_EQ(answer["item"]["media_type"], "images");
    EXPECT_EQ(answer["item"]["is_logo"], false);
    EXPECT_EQ(answer["item"]["delete_url"], "/media/file/images/" + stored.back() + "/delete");
    EXPECT_EQ(util::read_file(media() / "images" / stored.back()), util::read_file(stand_in_->served("photo.jpg")));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"Sunset.jpg", "Sunset_2.jpg"}));

  const std::string text = util::read_file(media() / "background_attribution.json");
  // The file's layout is pinned as well as its content: indented by two spaces, source_url first
  // in the record, and no newline at the end.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"Sunset.jpg\": {\n    \"source_url\""), std::string::npos) << text;
  const Json record = Json::parse(text)["Sunset.jpg"];
  // The expected order is not alphabetical, so this holds only while the JSON type keeps keys in
  // the order they stand in the file.
  std::vector<std::string> order;
  for (const auto& [key, value] : record.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"source_url", "artist", "license", "license_url", "media_type", "imported_at"}));
  EXPECT_EQ(record["artist"], "Ani");
  EXPECT_EQ(record["license_url"], "");
  EXPECT_EQ(record["media_type"], "images");
  // The time is stored in whole seconds. A start at 100.9 is cut to 100, and the second taken off
  // lowers the bound to 99, which leaves room for rounding.
  EXPECT_GE(record["imported_at"].get<std::int64_t>(), std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count() - 1);

  // Deleting the file must remove its own record only, and the rewritten attribution file must
  // keep the layout without a final newline.
  const Reply deleted = fetch(port_, "POST", "/media/file/images/Sunset.jpg/delete", AJAX);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(attribution().contains("Sunset.jpg"));
  EXPECT_NE(util::read_file(media() / "background_attribution.json").back(), '\n');
  EXPECT_TRUE(attribution().contains("Sunset_2.jpg"));
}

TEST_F(BackgroundLibrary, AWebmVideoIsStreamedIntoTheVideosFolder) {
  const Reply reply = import(Json{{"media_type", "videos"}, {"image_url", stand_in_->file("clip.webm?w=1080")}, {"title", "Sunrise clip.webm"},
                                  {"license", "CC0"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = body_of(reply);
  EXPECT_EQ(answer["filename"], "Sunrise_clip.webm");  // the safe file name
  EXPECT_EQ(answer["item"]["media_type"], "videos");
  EXPECT_EQ(util::read_file(media() / "videos" / "Sunrise_clip.webm"), util::read_file(stand_in_->served("clip.webm")));
  // The exact set holds because no other test here stores a video; one that does would have to
  // change this check.
  EXPECT_EQ(names_in("videos"), (std::set<std::string>{"Sunrise_clip.webm"}));  // no temporary file left
  EXPECT_EQ(attribution()["Sunrise_clip.webm"]["media_type"], "videos");
}

TEST_F(BackgroundLibrary, BothRoutesNeedASignedInUser) {
  // The foreign Host value makes the request count as coming from another device. Any status but
  // 200 is accepted, so a redirect to a login passes as well as a refusal.
  const Fields phone = {{"Host", "192.0.2.10"}};
  EXPECT_NE(fetch(port_, "GET", "/media/background-library/search?q=sunrise", phone).status, 200);
  EXPECT_NE(fetch(port_, "POST", "/media/background-library/import", phone, "{}").status, 200);
}

}  // namespace
}  // namespace vesperon::testing
