// The live picture and sound routes of the running program with the real FFmpeg: the device list and
// preview against the test-only generated source, the HLS meter against a sine tone served over
// HTTP, the RTSP restream against a local RTSP camera; and, for each, that the FFmpeg it starts ends
// when its viewer leaves or the program stops.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "integration/media/capture_stream.hpp"
#include "security/output_token.hpp"
#include "util/child_process.hpp"
#include "util/json_io.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, since
// inside one it would name a different variable. Helper hands it to the spawn call so that its
// children inherit the test's environment.
extern char** environ;

namespace vesperon::testing {
namespace {
using util::Json;
using namespace std::chrono_literals;

// The program gets this key as SECRET_KEY, and the restream test makes its token with it. Both
// must use the same value or the token would be refused.
constexpr const char* SECRET = "capture-test-key";
const Fields PHONE = {{"Host", "192.0.2.10"}};  // not the operator's machine: nobody is signed in

// A helper program of the test (an HTTP file server, an RTSP camera), ended with the test.
class Helper {
 public:
  // Starts the program with its output going to the log file. Success means only that a process
  // was made; users of this class also wait for its port before they rely on it.
  explicit Helper(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    // The actions run in the child in the order they are added: standard output is opened on the
    // log first, then standard error is made a copy of it. In the reverse order, errors would go
    // to the test's own output.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), environ) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  // SIGKILL cannot be caught, so the wait that follows is short. Without a started process nothing
  // may be signalled, because process id 0 would mean the test's own group.
  ~Helper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// Blocks until FFmpeg ends, with a limit of 120 seconds. A failing ASSERT marks the test as failed
// but leaves only this function, so the caller goes on.
void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = util::run_child(argv, util::ChildOptions{std::chrono::seconds(120), {}, {}});
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// One program serves all these tests. To recognise the FFmpeg of its own request, a test lists the
// running ones first and then looks for a newcomer. The registry file is shared too, so a test
// that needs entries writes them itself.
class CaptureRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    program_ = new RunningProgram(dir_->path(), free_port(), free_port(),
                                  {{"VESPERON_PUBLIC_URL", ""}, {"SECRET_KEY", SECRET}, {"VESPERON_TEST_CAPTURE_SOURCE", "lavfi"}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    delete program_;
    delete dir_;
  }
  static std::uint16_t port() { return program_->http_port(); }
  static pid_t program_pid() { return program_->pid(); }
  // Only descendants of the program count. The FFmpeg runs that prepare test material are children
  // of the test process and do not appear here.
  static std::vector<pid_t> ffmpegs() { return descendants_named(program_pid(), "ffmpeg"); }
  // Replaces the whole registry while the program is running. The tests expect the next request to
  // see the new content without a restart.
  static void write_registry(const Json& registry) {
    util::atomic_write(program_->library() / "media" / "media_sources.json", registry.dump(2));
  }

  static TempDir* dir_;
  static RunningProgram* program_;
};
TempDir* CaptureRoutes::dir_ = nullptr;
RunningProgram* CaptureRoutes::program_ = nullptr;

// Reads `count` whole JPEG parts of an MJPEG answer; the test fails on a malformed one.
void read_frames(StreamedAnswer& answer, int count) {
  // The buffer lives across reads because a read can end in the middle of an image, and the rest
  // then arrives with the next one.
  std::string body;
  int whole = 0;
  // One read can bring several images, so more than the wanted number may be taken. The 20 seconds
  // apply to each read, not to all of them together.
  while (whole < count) {
    ASSERT_TRUE(answer.more(body, 20s)) << "the stream ended after " << whole << " frames";
    for (const auto& image : take_mjpeg_parts(body)) {
      ASSERT_TRUE(is_whole_jpeg(image)) << "part " << whole << " is no whole JPEG image";
      ++whole;
    }
  }
}

TEST_F(CaptureRoutes, DeviceListOffersTheTestSourceAndTheRegisteredCameras) {
  // The key "extra" has no meaning to the test beyond being unusual: the list must return the
  // camera exactly as registered, unknown keys included.
  const Json camera = {{"id", "ip-camera-1"}, {"name", "Balcony"}, {"protocol", "rtsp"}, {"url", "rtsp://192.0.2.5/s"},
                       {"transport", "udp"},  {"enabled", true},   {"extra", "kept"}};
  write_registry(Json{{"ip_cameras", Json::array({camera})}});
  const Reply reply = fetch(port(), "GET", "/media/video-devices");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json list = Json::parse(reply.body);
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["devices"], Json::array({Json{{"id", "test:testsrc2"}, {"label", "Test Source"}, {"backend", "test"}}}));
  // The sound devices depend on the machine the test runs on, so only the type is checked, whereas
  // the video list must hold the generated source and nothing else.
  EXPECT_TRUE(list["audio_devices"].is_array());
  EXPECT_EQ(list["ip_cameras"], Json::array({camera}));
  EXPECT_EQ(list["backend"], "v4l2");
  EXPECT_EQ(list["ffmpeg_available"], true);
  EXPECT_EQ(fetch(port(), "GET", "/media/video-devices", PHONE).status, 302);  // a login is needed
}

TEST_F(CaptureRoutes, PreviewSendsWholeFramesAndItsFfmpegEndsWhenTheViewerLeaves) {
  // Taken before the stream is opened, as otherwise the preview's own FFmpeg could already be in
  // the list and would not count as new.
  const auto before = ffmpegs();
  StreamedAnswer answer(port(), "/media/video-device-preview?device=test:testsrc2&resolution=auto");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "multipart/x-mixed-replace; boundary=frame");
  EXPECT_EQ(answer.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(answer.header("Pragma"), "no-cache");
  EXPECT_EQ(answer.header("X-Accel-Buffering"), "no");
  read_frames(answer, 10);
  // Asked for only after ten frames have arrived, when the process behind them must exist. Its id
  // is kept to follow it after the viewer has gone.
  const auto ffmpeg = new_ffmpeg(program_pid(), before, 5s);
  ASSERT_TRUE(ffmpeg) << "no FFmpeg child while frames arrive";
  answer.close();
  EXPECT_TRUE(ends_within(*ffmpeg, 3s)) << "FFmpeg " << *ffmpeg << " outlived its viewer";
}

TEST_F(CaptureRoutes, PreviewRefusalsStartNoFfmpeg) {
  const auto before = ffmpegs();
  struct Case {
    std::string target;
    int status;
  };
  // The first three name a device that is not offered, a label nobody has, and no device at all.
  // The last names the working test source and fails only because the request comes from a device
  // that is not signed in.
  for (const Case& c : std::vector<Case>{{"/media/video-device-preview?device=/dev/video0", 404},
                                         {"/media/video-device-preview?device=Unknown%20Camera", 404},
                                         {"/media/video-device-preview", 404},
                                         {"/media/video-device-preview?device=test:testsrc2", 302}}) {
    const Reply reply = fetch(port(), "GET", c.target, c.status == 302 ? PHONE : Fields{});
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "Perangkat video tidak tersedia."}})) << c.target;
    }
  }
  // A process started and then abandoned by one of the refusals would show up as an additional
  // entry.
  EXPECT_EQ(ffmpegs(), before);
}

TEST_F(CaptureRoutes, PreviewSizeComesFromTheQuery) {
  // The device is given here by its label "Test Source", while the other previews use the id
  // "test:testsrc2"; both must lead to the same source.
  StreamedAnswer answer(port(), "/media/video-device-preview?device=Test%20Source&width=640&height=480&fps=10");
  ASSERT_EQ(answer.status, 200);
  std::string body;
  std::vector<std::string> images;
  while (images.empty() && answer.more(body, 20s)) images = take_mjpeg_parts(body);
  ASSERT_FALSE(images.empty());
  // The JPEG's start-of-frame segment names its size: FF C0, length, precision, height, width.
  const std::string& jpeg = images.front();
  // From the marker at offset 0, the length takes bytes 2 and 3, the precision byte 4, the height
  // bytes 5 and 6, and the width bytes 7 and 8, the high byte first.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The cast matters where char is signed: the low byte of 480 is 224 and would otherwise be read
  // as -32.
  const auto byte = [&](std::size_t at) { return int(static_cast<unsigned char>(jpeg[at])); };
  // 480 is stored as 1 and 224, since 1 * 256 + 224 = 480; the width 640 is stored as 2 and 128.
  EXPECT_EQ(byte(sof + 5) * 256 + byte(sof + 6), 480);
  EXPECT_EQ(byte(sof + 7) * 256 + byte(sof + 8), 640);
  answer.close();
}

// Construction renders the tones, writes the master playlist and then starts the server, which may
// need a moment to listen. ready() has to succeed before url() is handed to the program.
class HlsSource {
 public:
  // A master playlist with two audio renditions of a sine tone, the second (louder) marked
  // DEFAULT=YES, both by relative addresses; served by a local HTTP server.
  explicit HlsSource(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder / "quiet");
    fs::create_directories(folder / "loud");
    // The volumes differ by a factor of 100, which is 40 dB, so the measured level shows clearly
    // which rendition was read. Twelve seconds of tone are enough for 25 messages, whose 24 gaps
    // of 80 ms take 1.92 seconds.
    for (const auto& [name, volume] : {std::pair{"quiet", "0.01"}, std::pair{"loud", "1.0"}}) {
      run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=12", "-af", std::string("volume=") + volume,
                  "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                  (folder / name / "index.m3u8").string()});
    }
    // The quiet rendition is listed first and is also the variant stream's own address. Only a
    // reader that follows the DEFAULT mark ends up at the loud one.
    util::atomic_write(folder / "master.m3u8",
                       "#EXTM3U\n"
                       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Quiet\",URI=\"quiet/index.m3u8\"\n"
                       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Loud\",DEFAULT=YES,URI=\"loud/index.m3u8\"\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=64000,AUDIO=\"aud\"\nquiet/index.m3u8\n");
    port_ = free_port();
    // Python's server writes each request to standard error, which Helper sends to the log; that
    // is how the test sees what was fetched. The log lies beside the served folder, not in it.
    server_ = std::make_unique<Helper>(std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                                "--directory", folder.string(), std::to_string(port_)},
                                       folder.parent_path() / "http-server.log");
  }
  bool ready() const { return server_->started() && wait_for_port(port_, 10s); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  std::string log() const { return util::try_read_file(folder_.parent_path() / "http-server.log").value_or(""); }

 private:
  fs::path folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Helper> server_;
};

TEST_F(CaptureRoutes, MeterReportsTheDefaultRenditionsLevelsAtMostOncePer80Ms) {
  HlsSource source(dir_->path() / "hls");
  ASSERT_TRUE(source.ready()) << source.log();
  const auto before = ffmpegs();
  const auto started = std::chrono::steady_clock::now();
  // The stream address has a query of its own, so it is encoded. Otherwise its "?" and "=" would
  // mix with the query of the meter route.
  StreamedAnswer answer(port(), "/media/hls-audio-meter?url=" + form_encode(source.url("master.m3u8?session=s1")));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
  EXPECT_EQ(answer.header("X-Accel-Buffering"), "no");
  std::string body;
  std::vector<Json> levels;
  bool ready = false;
  while (levels.size() < 25 && answer.more(body, 20s)) {
    // An event ends with an empty line. Complete events are cut from the front of the buffer, and
    // an unfinished one stays there until more text arrives.
    for (std::size_t end; (end = body.find("\n\n")) != std::string::npos; body.erase(0, end + 2)) {
      const std::string event = body.substr(0, end);
      if (event == "event: ready\ndata: {}") {
        EXPECT_TRUE(levels.empty()) << "ready must come first";
        ready = true;
      } else {
        ASSERT_TRUE(event.starts_with("data: ")) << event;
        // The six characters of "data: " are dropped and the remainder is parsed as JSON.
        levels.push_back(Json::parse(event.substr(6)));
      }
    }
  }
  // Looked up while the stream is still open, since closing it is expected to end the process. The
  // result is checked only after the levels.
  const auto ffmpeg = new_ffmpeg(program_pid(), before, 1s);
  answer.close();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(ready);
  ASSERT_EQ(levels.size(), 25u) << source.log();
  // Begins at the lowest level the loop accepts, so a stream of silence would leave it at -60 and
  // fail the comparison with -30.
  double loudest = -60;
  for (const Json& level : levels) {
    ASSERT_TRUE(level["db"].is_number()) << level.dump();
    EXPECT_GE(level["db"].get<double>(), -60.0);
    EXPECT_LE(level["db"].get<double>(), 0.0);
    EXPECT_TRUE(level["pts"].is_number() || level["pts"].is_null()) << level.dump();
    loudest = std::max(loudest, level["db"].get<double>());
  }
  // Every message left the server at least 80 ms after the one before, all within this time.
  EXPECT_LE(double(levels.size() - 1) * 0.08, elapsed);
  // The loud rendition (a sine of amplitude 1/8 is about -21 dBFS) was metered, not the quiet one
  // (about -61 dBFS), and it was asked for with the master's query.
  EXPECT_GT(loudest, -30.0);
  EXPECT_NE(source.log().find("GET /loud/index.m3u8?session=s1"), std::string::npos) << source.log();
  ASSERT_TRUE(ffmpeg);
  EXPECT_TRUE(ends_within(*ffmpeg, 3s)) << "the meter's FFmpeg outlived its viewer";
}

TEST_F(CaptureRoutes, MeterRefusesAddressesThatAreNoHttpStreams) {
  // In turn: nothing, a foreign scheme, a scheme without a host, a local file, and a host without
  // a scheme.
  for (const char* url : {"", "ftp://example.org/a.m3u8", "http://", "file:///etc/passwd", "example.org/a.m3u8"}) {
    const Reply reply = fetch(port(), "GET", std::string("/media/hls-audio-meter?url=") + form_encode(url));
    EXPECT_EQ(reply.status, 400) << url;
    EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "Alamat HLS tidak valid."}})) << url;
  }
}

// Runs the fixture's camera on a free port given on its command line. As with the HLS source,
// ready() must hold before the address is used; it waits up to 20 seconds for the port.
class RtspCamera {
 public:
  explicit RtspCamera(const fs::path& folder) {
    port_ = free_port();
    server_ = std::make_unique<Helper>(
        std::vector<std::string>{"/usr/bin/python3", (fs::path(VESPERON_FIXTURES) / "rtsp" / "serve.py").string(),
                                 std::to_string(port_)},
        folder / "rtsp-server.log");
  }
  bool ready() const { return server_->started() && wait_for_port(port_, 20s); }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Helper> server_;
};

// Builds one registry entry for a feed. The address goes in twice, as the source and inside the
// config, and both must agree.
Json ip_camera_feed(const std::string& id, const std::string& protocol, const std::string& url, const std::string& transport) {
  return Json{{"id", id},
              {"name", "Kamera " + id},
              {"type", "ip_camera"},
              {"source", url},
              {"config", {{"ip_camera_id", ""}, {"protocol", protocol}, {"url", url}, {"transport", transport}}},
              {"enabled", true}};
}

TEST_F(CaptureRoutes, RtspFeedIsRestreamedToAnOutputTokenAndItsFfmpegEndsWithTheViewer) {
  RtspCamera camera(dir_->path());
  ASSERT_TRUE(camera.ready());
  // The two RTSP feeds share one camera and differ only in transport. The MJPEG feed is there for
  // the refusals below, as only RTSP feeds can be restreamed.
  write_registry(Json{{"feeds", Json::array({ip_camera_feed("feed-tcp", "rtsp", camera.url(), "tcp"),
                                             ip_camera_feed("feed-udp", "rtsp", camera.url(), "udp"),
                                             ip_camera_feed("feed-mjpeg", "mjpeg", "http://192.0.2.7/video.mjpg", "tcp")})}});
  // The streams are requested with the PHONE host, which has no login, so this token alone has to
  // open them.
  const std::string token = security::OutputTokenSerializer(SECRET).make(1);
  for (const char* feed : {"feed-tcp", "feed-udp"}) {
    // Taken anew for each feed, so the process of the second stream is not confused with that of
    // the first.
    const auto before = ffmpegs();
    StreamedAnswer answer(port(), std::string("/media/feed/") + feed + "/restream?token=" + token, PHONE);
    ASSERT_EQ(answer.status, 200) << feed;
    EXPECT_EQ(answer.header("Content-Type"), "multipart/x-mixed-replace; boundary=frame");
    read_frames(answer, 10);
    const auto ffmpeg = new_ffmpeg(program_pid(), before, 5s);
    ASSERT_TRUE(ffmpeg) << feed;
    answer.close();
    EXPECT_TRUE(ends_within(*ffmpeg, 3s)) << feed << ": FFmpeg outlived its viewer";
  }
  struct Case {
    std::string target;
    Fields fields;
    int status;
  };
  // Access is decided before the feed is looked at: without a valid token the answer is 401 even
  // for a feed that exists. The last case needs no token, being signed in, and so reaches the 404
  // for a feed that is not RTSP.
  const std::vector<Case> refused = {
      {"/media/feed/feed-tcp/restream", PHONE, 401},
      {"/media/feed/feed-tcp/restream?token=forged.token", PHONE, 401},
      {"/media/feed/feed-none/restream?token=" + token, PHONE, 404},
      {"/media/feed/feed-mjpeg/restream?token=" + token, PHONE, 404},
      {"/media/feed/feed-mjpeg/restream", {}, 404},  // signed in on the operator's machine
  };
  const auto before = ffmpegs();
  for (const Case& c : refused) EXPECT_EQ(fetch(port(), "GET", c.target, c.fields).status, c.status) << c.target;
  EXPECT_EQ(ffmpegs(), before);
}

// Uses a program of its own, because stopping the shared one would break the other tests of the
// suite.
TEST(CaptureShutdown, StoppingTheProgramWithAPreviewOpenLeavesNoFfmpeg) {
  TempDir dir;
  RunningProgram program(dir.path(), free_port(), free_port(), {{"VESPERON_TEST_CAPTURE_SOURCE", "lavfi"}});
  ASSERT_TRUE(program.wait_for_http()) << program.log_text();
  StreamedAnswer answer(program.http_port(), "/media/video-device-preview?device=test:testsrc2&resolution=auto");
  ASSERT_EQ(answer.status, 200);
  read_frames(answer, 2);
  // The list of earlier processes is empty because this program has just started and served only
  // this preview.
  const auto ffmpeg = new_ffmpeg(program.pid(), {}, 5s);
  ASSERT_TRUE(ffmpeg);
  ::kill(program.pid(), SIGTERM);
  // The preview is still open at this point, so the program has to stop with a viewer connected.
  // FFmpeg is then followed by its process id, as its parent is gone.
  EXPECT_TRUE(program.wait_exit(15s)) << program.log_text();
  EXPECT_TRUE(ends_within(*ffmpeg, 3s)) << "FFmpeg " << *ffmpeg << " outlived the program";
}

}  // namespace
}  // namespace vesperon::testing
