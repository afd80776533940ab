// The feed and IP camera routes of the running program, driven over HTTP as the media page and the
// phone pairing drive them: replies, status codes, the redirect of plain form posts, deleting a camera
// in use and the repair the media page runs.
#include <gtest/gtest.h>

#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;

const Fields PHONE = {{"Host", "192.0.2.10"}};  // not the operator's machine: nobody is signed in

// All tests share one running program, its directory and its port through the static members, so
// the program is started once per suite and not once per test. What separates the tests is the
// registry file, which SetUp resets. Checks go two ways: the HTTP reply through reply_json, and
// the file on disk through stored(), so a reply that claims success without saving is noticed.
class FeedRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory and the port must exist before the program, which is given both. The second
    // free_port() call supplies another port that no test uses directly.
    dir_ = new TempDir();
    port_ = free_port();
    program_ = new RunningProgram(dir_->path(), port_, free_port(), {{"VESPERON_PUBLIC_URL", ""}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the program goes first, because it was started on the directory's
    // path.
    delete program_;
    delete dir_;
  }
  // The program keeps running while its registry is replaced by an empty object. Index lookups
  // such as feeds[0] and the exact counts depend on this reset, and it works only as long as the
  // program takes up changes made to the file from outside.
  void SetUp() override { util::atomic_write(registry_file(), "{}"); }

  static fs::path registry_file() { return dir_->path() / "Library" / "media" / "media_sources.json"; }
  static Json stored() { return util::read_json_file(registry_file()); }
  // A JSON request as the media page sends it.
  static Reply send(const std::string& method, const std::string& target, const Json& body = Json::object(), Fields extra = {}) {
    Fields fields = {{"Content-Type", "application/json"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    // An empty object becomes an empty body, not "{}", so the DELETE calls that pass no JSON send
    // nothing after the headers.
    return fetch(port_, method, target, fields, body.empty() ? std::string() : body.dump());
  }
  static Json reply_json(const Reply& reply) { return Json::parse(reply.body); }
  static Reply form_post(const std::string& target, const Fields& form) {
    return fetch(port_, "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, form_body(form));
  }
  // The protocol is fixed to mjpeg, so the url must suit it. The check is an EXPECT because a
  // fatal ASSERT cannot be used in a function that returns a value; after a failure the test
  // therefore goes on with whatever the reply holds.
  static Json add_camera(const std::string& name, const std::string& url) {
    const Reply reply = send("POST", "/media/ip-camera", Json{{"name", name}, {"protocol", "mjpeg"}, {"url", url}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply_json(reply)["camera"];
  }

  static TempDir* dir_;
  static std::uint16_t port_;
  static RunningProgram* program_;
};
TempDir* FeedRoutes::dir_ = nullptr;
std::uint16_t FeedRoutes::port_ = 0;
RunningProgram* FeedRoutes::program_ = nullptr;

TEST_F(FeedRoutes, CamerasAreAddedUpdatedAndRefusedWithTheirStatusAndMessage) {
  // Outer blanks and inner runs of blanks are there on purpose: "  Kamera   Mimbar " must come
  // back as "Kamera Mimbar".
  const Reply added = send("POST", "/media/ip-camera", Json{{"name", "  Kamera   Mimbar "}, {"protocol", "MJPEG"},
                                                             {"url", "http://10.1.1.1/video.mjpg"}});
  ASSERT_EQ(added.status, 200) << added.body;
  const Json camera = reply_json(added)["camera"];
  EXPECT_EQ(reply_json(added)["message"], "IP Camera berhasil ditambahkan.");
  EXPECT_EQ(camera["name"], "Kamera Mimbar");
  // Comparing the whole array shows both that the reply equals the stored record and that exactly
  // one camera was saved.
  EXPECT_EQ(stored()["ip_cameras"], Json::array({camera}));

  // The form fields of a plain post are read too.
  const Reply by_form = form_post("/media/ip-camera", {{"name", "Lewat Form"}, {"url", "rtsp://10.1.1.2/s"}});
  EXPECT_EQ(by_form.status, 200) << by_form.body;
  EXPECT_EQ(reply_json(by_form)["camera"]["protocol"], "rtsp");

  struct Case {
    std::string method, target;
    Json body;
    int status;
    std::string message;
  };
  const std::string path = "/media/ip-camera/" + camera["id"].get<std::string>();
  // The cases run in order against the two cameras stored above. Names clash regardless of case
  // and repeated blanks: "LEWAT  FORM" hits "Lewat Form" and gives 409. "KAMERA MIMBAR" sent to
  // that camera's own path gives 200, since a camera does not clash with itself. The pairing code
  // with five digits is refused, while the feed test below has one with six accepted.
  const Case cases[] = {
      {"POST", "/media/ip-camera", Json{{"name", "kamera mimbar"}, {"url", "rtsp://x"}}, 409, "Nama IP Camera sudah digunakan."},
      {"POST", "/media/ip-camera", Json{{"name", "X"}, {"protocol", "hls"}, {"url", "rtsp://x"}}, 400,
       "Alamat stream tidak sesuai dengan protokol yang dipilih."},
      {"POST", "/media/ip-camera", Json{{"name", "X"}, {"protocol", "orbicast"}, {"url", "orbicast:12345"}}, 400,
       "Kode pairing Orbicast tidak valid."},
      {"POST", "/media/ip-camera", Json{{"url", "rtsp://x"}}, 400, "Nama IP Camera wajib diisi."},
      {"PUT", "/media/ip-camera/ip-camera-1", Json{{"name", "X"}, {"url", "rtsp://x"}}, 404, "IP Camera tidak ditemukan."},
      {"PUT", path, Json{{"name", "LEWAT  FORM"}, {"url", "rtsp://x"}}, 409, "Nama IP Camera sudah digunakan."},
      {"PUT", path, Json{{"name", "KAMERA MIMBAR"}, {"protocol", "hls"}, {"url", "https://cam/live.m3u8"}}, 200,
       "IP Camera berhasil diperbarui."},
      {"DELETE", "/media/ip-camera/ip-camera-1", Json::object(), 404, "IP Camera tidak ditemukan."},
  };
  for (const auto& c : cases) {
    const Reply reply = send(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << reply.body;
    const Json answer = reply_json(reply);
    EXPECT_EQ(answer["message"], c.message) << c.target;
    EXPECT_EQ(answer["ok"], c.status == 200) << c.target;
  }
  // The one successful PUT changed the camera in place: it keeps its position and its id.
  EXPECT_EQ(stored()["ip_cameras"][0]["protocol"], "hls");
  EXPECT_EQ(stored()["ip_cameras"][0]["id"], camera["id"]);

  // Nobody signed in: nothing changes.
  const Reply stranger = send("POST", "/media/ip-camera", Json{{"name", "Y"}, {"url", "rtsp://y"}}, PHONE);
  // The exact refusal status is left open; the unchanged count of two cameras is what proves
  // nothing was added.
  EXPECT_NE(stranger.status, 200);
  EXPECT_EQ(stored()["ip_cameras"].size(), 2u);
}

TEST_F(FeedRoutes, FeedsAnswerJsonToScriptsAndRedirectPlainFormPosts) {
  // Numbers sent as text must be stored as numbers: "29.97" becomes 29.97 and "90" becomes 90. A
  // volume of 0 comes back as 100.
  const Reply json = send("POST", "/media/feed", Json{{"type", "webcam"}, {"name", "Kamera Laptop"}, {"device_id", "browser:abc"},
                                                       {"fps", "29.97"}, {"audio_volume", 0}, {"rotation", "90"}});
  ASSERT_EQ(json.status, 200) << json.body;
  const Json feed = reply_json(json)["feed"];
  EXPECT_EQ(reply_json(json)["message"], "Feed berhasil ditambahkan.");
  EXPECT_TRUE(reply_json(json)["camera"].is_null());
  EXPECT_EQ(feed["config"]["fps"], 29.97);
  EXPECT_EQ(feed["config"]["audio_volume"], 100);
  EXPECT_EQ(feed["config"]["rotation"], 90);

  const Reply plain = form_post("/media/feed", {{"name", "Dari Form"}, {"source", "rtmp://server/live"}});
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.header("Location"), "/media/");
  EXPECT_EQ(stored()["feeds"].size(), 2u);
  // A refused plain post redirects just like an accepted one, so only the stored count tells them
  // apart.
  const Reply refused_plain = form_post("/media/feed", {{"name", "dari  FORM"}, {"source", "x"}});
  EXPECT_EQ(refused_plain.status, 302);
  EXPECT_EQ(stored()["feeds"].size(), 2u);
  // The same form with the X-Requested-With header gets the 409 and a code instead of the
  // redirect. The message quotes the name as typed, double blank included, although the comparison
  // ignores it.
  const Reply ajax_form = fetch(port_, "POST", "/media/feed",
                                {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Requested-With", "XMLHttpRequest"}},
                                form_body({{"name", "dari  FORM"}, {"source", "x"}}));
  EXPECT_EQ(ajax_form.status, 409);
  EXPECT_EQ(reply_json(ajax_form)["code"], "duplicate_feed_name");
  EXPECT_EQ(reply_json(ajax_form)["message"], "Nama \"dari  FORM\" sudah digunakan. Gunakan nama lain.");

  // Updating by PUT or POST answers JSON in both cases and keeps the id.
  const std::string path = "/media/feed/" + feed["id"].get<std::string>();
  const Reply put = send("PUT", path, Json{{"type", "webcam"}, {"name", "Kamera Laptop"}, {"device_id", "browser:def"}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(reply_json(put)["message"], "Feed berhasil diperbarui.");
  // The feed turns from webcam into capture_card, yet stays first in the list under the same id.
  const Reply post = form_post(path, {{"type", "capture_card"}, {"name", "Capture"}, {"device_id", "v4l2:/dev/video2"}});
  EXPECT_EQ(post.status, 200) << post.body;
  EXPECT_EQ(stored()["feeds"][0]["type"], "capture_card");
  EXPECT_EQ(stored()["feeds"][0]["id"], feed["id"]);
  EXPECT_EQ(send("PUT", "/media/feed/feed-1", Json{{"source", "x"}}).status, 404);
  EXPECT_EQ(send("PUT", path, Json{{"type", "ndi"}}).status, 400);
  EXPECT_EQ(send("PUT", path, Json{{"name", "DARI FORM"}, {"source", "x"}}).status, 409);

  // A draft camera comes back beside its feed, and both are stored.
  const Reply drafted = send("POST", "/media/feed", Json{{"name", "Ponsel"}, {"ip_camera_draft", {{"name", "Ponsel Depan"},
      {"protocol", "orbicast"}, {"url", "ORBICAST:123456"}}}});
  ASSERT_EQ(drafted.status, 200) << drafted.body;
  EXPECT_EQ(reply_json(drafted)["camera"]["url"], "ORBICAST:123456");
  // The id given to the new camera must also be written into the feed, or the two records would
  // not be linked.
  EXPECT_EQ(reply_json(drafted)["feed"]["config"]["ip_camera_id"], reply_json(drafted)["camera"]["id"]);
  EXPECT_EQ(stored()["ip_cameras"].size(), 1u);

  // Deleting: AJAX gets JSON (404 for an unknown id), a plain post the redirect.
  const Reply gone = fetch(port_, "POST", path + "/delete", {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(reply_json(gone)["message"], "Feed berhasil dihapus.");
  const Reply again = fetch(port_, "POST", path + "/delete", {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(reply_json(again)["message"], "Feed tidak ditemukan.");
  // The feed is already gone here, and a plain post is still redirected.
  EXPECT_EQ(fetch(port_, "POST", path + "/delete").status, 302);
  // Three feeds were created and one deleted: 3 - 1 = 2.
  EXPECT_EQ(stored()["feeds"].size(), 2u);
}

TEST_F(FeedRoutes, ACameraInUseIsDeletedOnlyWithClearFeedsAndThePageRepairsVanishedCameras) {
  const Json camera = add_camera("Kamera Balkon", "http://10.2.2.2/video");
  const std::string id = camera["id"];
  // Both later name lists are compared in this order of creation.
  for (const char* name : {"Balkon Lebar", "Balkon Dekat"}) {
    const Reply reply = send("POST", "/media/feed", Json{{"type", "ip_camera"}, {"name", name}, {"protocol", "mjpeg"},
                                                         {"source", camera["url"]}, {"ip_camera_id", id}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  const Reply asked = send("DELETE", "/media/ip-camera/" + id);
  EXPECT_EQ(asked.status, 409);
  EXPECT_EQ(reply_json(asked)["code"], "ip_camera_in_use");
  EXPECT_EQ(reply_json(asked)["feeds"], Json::array({"Balkon Lebar", "Balkon Dekat"}));
  // The value "true" does not count as consent; the next request shows that "1" does.
  EXPECT_EQ(send("DELETE", "/media/ip-camera/" + id + "?clear_feeds=true").status, 409);
  const Reply cleared = send("DELETE", "/media/ip-camera/" + id + "?clear_feeds=1");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(reply_json(cleared)["cleared_feeds"], Json::array({"Balkon Lebar", "Balkon Dekat"}));
  EXPECT_EQ(reply_json(cleared)["updated_feeds"].size(), 2u);
  for (const Json& feed : stored()["feeds"]) {
    EXPECT_EQ(feed["enabled"], false);
    EXPECT_EQ(feed["source"], "");
    EXPECT_EQ(feed["config"]["source_missing"], true);
  }

  // A camera removed from the file by hand: the media page puts its feed into the source-missing state.
  const Json other = add_camera("Kamera Samping", "http://10.2.2.3/video");
  ASSERT_EQ(send("POST", "/media/feed", Json{{"type", "ip_camera"}, {"name", "Samping"}, {"protocol", "mjpeg"},
                                            {"source", other["url"]}, {"ip_camera_id", other["id"]}}).status, 200);
  // The camera is taken out behind the program's back, leaving its feed with an id that no longer
  // exists.
  Json registry = stored();
  registry["ip_cameras"] = Json::array();
  util::write_store_json(registry_file(), registry);
  // This GET also writes: the repair is expected in the file right after the page is served.
  const Reply page = fetch(port_, "GET", "/media/");
  ASSERT_EQ(page.status, 200);
  // Index 2, because the two cleared feeds keep their places 0 and 1.
  const Json repaired = stored()["feeds"][2];
  EXPECT_EQ(repaired["name"], "Samping");
  EXPECT_EQ(repaired["config"]["source_missing"], true);
  EXPECT_EQ(repaired["enabled"], false);
  // The page itself must already carry the repaired state, not the one from before the repair. The
  // match is on exact text, without a blank after the colon.
  EXPECT_NE(page.body.find("\"source_missing\":true"), std::string::npos);
}

}  // namespace
}  // namespace vesperon::testing
