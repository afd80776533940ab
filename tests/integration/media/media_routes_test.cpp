// The media routes driven over HTTP as the media page, the Studio and the output windows drive them,
// against the running program with its own Library and the real FFmpeg.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "security/output_token.hpp"
#include "util/child_process.hpp"
#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;

// Handed to the program as SECRET_KEY and used again for the test's own OutputTokenSerializer. The
// two have to match, or a token made here would not verify there.
constexpr const char* SECRET = "media-test-key";
constexpr const char* BOUNDARY = "----vesperon-media-boundary";
const Fields AJAX = {{"X-Requested-With", "XMLHttpRequest"}};
const Fields PHONE = {{"Host", "192.0.2.10"}};  // not the operator's machine: nobody is signed in

// Writes the body by hand: the text fields first, then one file part that is always called
// media_file, then the closing delimiter with its extra two dashes. Names go in unescaped, so
// callers must keep quotes and line breaks out of them.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& filename,
                      const std::string& bytes) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"media_file\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
  return body + "--" + BOUNDARY + "--\r\n";
}

// Runs FFmpeg or ffprobe; the test fails when it does.
std::string run(const std::vector<std::string>& argv) {
  util::ChildOptions options;
  options.time_limit = std::chrono::seconds(120);
  const auto result = util::run_child(argv, options);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only in
  // functions returning void. After a failure the output is still returned and the caller goes on.
  EXPECT_EQ(result.exit_code, 0) << argv[0] << ": " << result.output;
  return result.output;
}

// One program and one Library serve the whole suite, so files and records from one test are still
// there in the next. The first test expects an empty logo list after its deletion, and the colour
// test counts exactly 20 names; a new test that leaves logos or colours behind would upset them if
// it ran earlier.
class MediaRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path src = dir_->path() / "src";
    fs::create_directories(src);
    const std::string lavfi = "testsrc=duration=2:size=160x120:rate=10";
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=120x160", "-frames:v", "1", (src / "tall.png").string()});
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", lavfi, "-c:v", "mpeg4", (src / "clip.mov").string()});
    // The sine track is there to be dropped: the converted MP4 is later checked for having no
    // audio stream, which would prove nothing with a source that has no sound.
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", lavfi, "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "wmv2", "-c:a",
         "wmav2", (src / "old.wmv").string()});
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", lavfi, "-c:v", "libvpx", "-b:v", "200k", (src / "logo.webm").string()});
    // A file beside the media folders that no media request may ever reach.
    util::atomic_write(dir_->path() / "Library" / "media" / "secret.png", "secret");
    port_ = free_port();
    program_ = new RunningProgram(dir_->path(), port_, free_port(), {{"VESPERON_PUBLIC_URL", ""}, {"SECRET_KEY", SECRET}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    delete program_;
    delete dir_;
  }

  static fs::path media() { return dir_->path() / "Library" / "media"; }
  static std::string source_bytes(const char* name) { return util::read_file(dir_->path() / "src" / name); }
  static Reply get(const std::string& target, const Fields& fields = {}) { return fetch(port_, "GET", target, fields); }
  static Reply post(const std::string& target, const std::string& body = {}, std::string type = "application/x-www-form-urlencoded") {
    Fields fields = AJAX;
    fields.emplace_back("Content-Type", type);
    return fetch(port_, "POST", target, fields, body);
  }
  // `status` is the answer the caller expects, 200 unless a refusal is wanted. The body is parsed
  // either way, so a refusal has to be JSON too; anything else makes parse throw and fails the
  // test.
  static Json upload(const std::string& route, const std::string& type, const std::string& filename, const std::string& bytes,
                     int status = 200) {
    const Reply reply = post(route, multipart({{"media_type", type}}, filename, bytes),
                             std::string("multipart/form-data; boundary=") + BOUNDARY);
    EXPECT_EQ(reply.status, status) << reply.body;
    return Json::parse(reply.body);
  }

  static TempDir* dir_;
  static std::uint16_t port_;
  static RunningProgram* program_;
};
TempDir* MediaRoutes::dir_ = nullptr;
std::uint16_t MediaRoutes::port_ = 0;
RunningProgram* MediaRoutes::program_ = nullptr;

TEST_F(MediaRoutes, UploadsOfEveryKindAreStoredConvertedAndListed) {
  const Json image = upload("/media/upload", "images", "Tall Photo.PNG", source_bytes("tall.png"));
  ASSERT_TRUE(image["ok"].get<bool>());
  // The stored name differs from the one sent: the space becomes an underscore, another underscore
  // follows the stem, and the extension is lower-cased. Later requests therefore use the name from
  // the reply.
  const std::string image_name = image["item"]["name"];
  EXPECT_EQ(image_name.rfind("Tall_Photo_", 0), 0u);
  EXPECT_TRUE(image_name.ends_with(".png"));
  EXPECT_EQ(image["item"]["is_portrait"], true);  // read from the header by the image library
  EXPECT_EQ(image["item"]["delete_url"], "/media/file/images/" + image_name + "/delete");

  const Json mov = upload("/media/upload", "videos", "clip.mov", source_bytes("clip.mov"));
  const std::string mov_name = mov["item"]["name"];
  EXPECT_TRUE(mov_name.ends_with(".mov"));
  EXPECT_EQ(mov["item"]["thumb_url"], "/setting/library-media-thumb/videos/" + mov_name);

  const Json wmv = upload("/media/upload", "videos", "old.wmv", source_bytes("old.wmv"));
  const std::string mp4 = wmv["item"]["name"];
  // ASSERT, because the next line cuts four characters off the name and relies on them being
  // ".mp4": a stored old_x.mp4 must have no old_x.wmv beside it, so the upload does not stay in
  // its first format.
  ASSERT_TRUE(mp4.ends_with(".mp4")) << wmv.dump();
  EXPECT_FALSE(fs::exists(media() / "videos" / (mp4.substr(0, mp4.size() - 4) + ".wmv")));
  // ffprobe prints one line per stream, here something like h264,video,yuv420p. The word audio
  // would appear as the codec type of a second line, so its absence shows that the sound was left
  // out.
  const std::string streams = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,pix_fmt", "-of",
                                   "csv=p=0", (media() / "videos" / mp4).string()});
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("yuv420p"), std::string::npos) << streams;
  EXPECT_EQ(streams.find("audio"), std::string::npos) << streams;

  const Json logo = upload("/media/upload", "logos", "logo.webm", source_bytes("logo.webm"));
  EXPECT_TRUE(logo["item"].is_null());
  EXPECT_EQ(logo["logo"]["media_type"], "videos");
  EXPECT_TRUE(fs::exists(media() / "videos" / logo["logo"]["filename"].get<std::string>()));

  const Json overlay = upload("/media/overlay/upload", "", "lower third.png", source_bytes("tall.png"));
  EXPECT_EQ(overlay["item"]["config"], Json::parse(R"({"filename":")" + overlay["item"]["name"].get<std::string>() +
                                                   R"(","x":50,"y":50,"width":60,"opacity":100,"target":"both"})"));
  const Json refused = upload("/media/overlay/upload", "", "photo.jpg", "x", 422);
  EXPECT_EQ(refused["message"], "Format file belum didukung.");
  EXPECT_EQ(upload("/media/upload", "documents", "a.pdf", "x", 422)["message"], "Format file belum didukung.");

  const Reply page = get("/media/");
  ASSERT_EQ(page.status, 200);
  for (const std::string& name : {image_name, mov_name, mp4, overlay["item"]["name"].get<std::string>()})
    EXPECT_NE(page.body.find(name), std::string::npos) << name;

  // Deleting answers success also for a missing file; the selected logo's file takes its record along.
  EXPECT_EQ(Json::parse(post("/media/file/images/" + image_name + "/delete").body)["message"], "Media berhasil dihapus.");
  EXPECT_FALSE(fs::exists(media() / "images" / image_name));
  EXPECT_EQ(post("/media/file/presentations/x.png/delete").status, 400);
  const std::string logo_file = logo["logo"]["filename"];
  ASSERT_EQ(post("/media/file/videos/" + logo_file + "/delete").status, 200);
  // The registry is read from disk after the delete was answered, so both changes must be written
  // by then: the record gone from the list, and the selection back to null.
  const Json registry = util::read_json_file(media() / "media_sources.json");
  EXPECT_TRUE(registry["logos"].empty());
  EXPECT_TRUE(registry["selected_logo_id"].is_null());
}

TEST_F(MediaRoutes, ThumbnailsAreMadeServedWithValidatorsAndRemadeAfterTheVideoChanges) {
  const std::string name = upload("/media/upload", "videos", "thumb.mov", source_bytes("clip.mov"))["item"]["name"];
  const std::string target = "/setting/library-media-thumb/videos/" + name;
  const Reply first = get(target);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first.body.substr(0, 2), "\xFF\xD8");
  const std::string etag = first.header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(get(target, {{"If-None-Match", etag}}).status, 304);

  const fs::path thumb = media() / ".thumbnails" / "videos" / (name.substr(0, name.size() - 4) + ".jpg");
  ASSERT_TRUE(fs::exists(thumb));
  // The video changes (a newer file): the next request makes a new thumbnail.
  fs::last_write_time(thumb, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The thumbnail is backdated by an hour so that the video written next is newer without any
  // waiting. The time is read back because a file system may store it less exactly than it was
  // given.
  const auto stale = fs::last_write_time(thumb);
  // The bytes are the same clip as before, so what must trigger the remake is the file being
  // newer, not different content.
  util::atomic_write(media() / "videos" / name, source_bytes("clip.mov"));
  // Carries the old ETag on purpose: a 304 here would leave the page with the outdated picture.
  const Reply second = get(target, {{"If-None-Match", etag}});
  EXPECT_GT(fs::last_write_time(thumb), stale);
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.header("ETag"), etag);

  // Two requests at once for a new video both get the one thumbnail.
  const std::string other = upload("/media/upload", "videos", "twice.mov", source_bytes("clip.mov"))["item"]["name"];
  // launch::async gives each request its own thread; a deferred one would not start until its
  // get(), after the other had finished. The video was uploaded just now under a new name, so no
  // earlier request has asked for its thumbnail.
  auto a = std::async(std::launch::async, [&] { return get("/setting/library-media-thumb/videos/" + other); });
  auto b = std::async(std::launch::async, [&] { return get("/setting/library-media-thumb/videos/" + other); });
  const Reply ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(rb.status, 200);
  EXPECT_EQ(ra.body, rb.body);

  // Not a video, or not decodable: 404.
  util::atomic_write(media() / "videos" / "broken.mp4", "not a video");
  EXPECT_EQ(get("/setting/library-media-thumb/videos/broken.mp4").status, 404);
  EXPECT_EQ(get("/setting/library-media-thumb/images/x.png").status, 404);
}

TEST_F(MediaRoutes, LibraryMediaNeedsAUserOrAnOutputTokenAndStaysInsideItsFolder) {
  util::atomic_write(media() / "images" / "altar.png", source_bytes("tall.png"));
  const security::OutputTokenSerializer tokens(SECRET);
  const std::string good = tokens.make(1);
  struct Case {
    std::string target;
    Fields fields;
    int status;
  };
  // secret.png lies one folder above images, so images/../secret.png, with its slash or dots
  // percent-encoded or not, names a file that exists. The 404 therefore means that the path was
  // refused and not merely that nothing was found.
  const std::vector<Case> cases = {
      {"/setting/library-media/images/altar.png", {}, 200},  // the workspace user on this machine
      {"/setting/library-media/images/altar.png", PHONE, 401},
      {"/setting/library-media/images/altar.png?token=forged.token", PHONE, 401},
      {"/setting/library-media/images/altar.png?token=" + good, PHONE, 200},
      {"/setting/library-media/presentations/altar.png", {}, 404},
      {"/setting/library-media/images/../secret.png", {}, 404},
      {"/setting/library-media/images/..%2fsecret.png", {}, 404},
      {"/setting/library-media/images/%2e%2e%2fsecret.png", {}, 404},
      {"/setting/library-media/images//etc/passwd", {}, 404},
      {"/setting/library-media/images/%2Fetc%2Fpasswd", {}, 404},
      {"/setting/library-media/images/nothing.png", {}, 404},
  };
  for (const auto& c : cases) {
    const Reply reply = get(c.target, c.fields);
    EXPECT_EQ(reply.status, c.status) << c.target;
    // Checked for refusals as well. "secret" is both the content of the file and part of its name,
    // so an error page that repeated the path would fail here too.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
    if (reply.status == 200) {
      EXPECT_EQ(reply.header("Content-Type"), "image/png");
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    }
  }
  // A range includes both ends, so 0-3 is four bytes: 0x89 and the letters PNG, the start of the
  // PNG signature.
  const Reply part = get("/setting/library-media/images/altar.png", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "\x89PNG");
}

TEST_F(MediaRoutes, ColoursAddedAtOnceAllSurviveAndLogoRulesHold) {
  // The futures are kept, because the destructor of one from std::async waits for its task.
  // Dropped at once, they would make the 20 requests run one after another.
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 20; ++i)
    replies.push_back(std::async(std::launch::async, [i] { return post("/media/color", "name=W" + std::to_string(i) + "&color=%23ABCDEF"); }));
  for (auto& reply : replies) EXPECT_EQ(reply.get().status, 200);
  const Json colors = util::read_json_file(media() / "media_sources.json")["colors"];
  std::set<std::string> names, ids;
  for (const auto& c : colors) {
    names.insert(c["name"].get<std::string>());
    ids.insert(c["id"].get<std::string>());
  }
  // Each request adds an entry to the same JSON file. Two that started from the same old state
  // would lose one name and leave 19 or fewer; two that drew the same id would make the id set
  // smaller than the list.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(ids.size(), colors.size());

  EXPECT_EQ(post("/media/color", "color=red").status, 400);
  const Reply logo = post("/media/logo/from-media", R"({"media_type":"color","color":"#ABCDEF"})", "application/json");
  ASSERT_EQ(logo.status, 200) << logo.body;
  EXPECT_EQ(Json::parse(logo.body)["source"], "#abcdef");
  EXPECT_EQ(Json::parse(post("/media/logo/clear").body)["message"], "Logo dikosongkan.");
  // A plain form post gets the redirect to the media page.
  const Reply plain = fetch(port_, "POST", "/media/color", {{"Content-Type", "application/x-www-form-urlencoded"}}, "color=bad");
  EXPECT_EQ(plain.status, 302);
  EXPECT_NE(plain.header("Location").find("/media/"), std::string::npos);
}

}  // namespace
}  // namespace vesperon::testing
