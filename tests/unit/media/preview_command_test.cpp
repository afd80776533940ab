// The preview's size and frame-rate rules over a table of queries, and the commands FFmpeg gets for
// a device preview and an RTSP restream.
#include "media/preview_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesperon::media {
namespace {

using Q = std::optional<std::string_view>;

TEST(PreviewFormat, QueryValuesAreNormalisedAsATable) {
  struct Case {
    // An empty optional stands for a parameter missing from the query, which differs from one
    // whose text can't be read.
    Q resolution, width, height, fps;
    PreviewFormat expected;
  };
  // The spelling of the rate tells the paths apart: a rate that was read as a number is printed
  // with a decimal, "30.0", while a replaced one is the plain text "30". The tests compare this
  // text exactly.
  const PreviewFormat defaults_replaced{false, 1280, 720, "30"};
  // An unknown size falls back to 1280x720 but keeps the rate that was asked for, and a rate out
  // of range falls back alone: "500" gives "30" at the same size. Only text that can't be read
  // replaces all three values. "inf" does count as a number, so it is merely out of range and
  // 1920x1080 stays, whereas "nan" loses the size too.
  const Case cases[] = {
      {{}, {}, {}, {}, {false, 1280, 720, "30.0"}},                      // nothing asked: the defaults as read
      {{}, "1920", "1080", "60", {false, 1920, 1080, "60.0"}},
      {{}, "640", "480", "29.97", {false, 640, 480, "29.97"}},
      {{}, "800", "600", "30", {false, 1280, 720, "30.0"}},               // unknown size
      {{}, "1920", "720", "25", {false, 1280, 720, "25.0"}},              // a known width with another height
      {{}, "1280", "720", "500", {false, 1280, 720, "30"}},               // rate above 240
      {{}, "1280", "720", "0.5", {false, 1280, 720, "30"}},               // below 1
      {{}, "1280", "720", "240", {false, 1280, 720, "240.0"}},
      {{}, "abc", "1080", "60", defaults_replaced},                       // one unreadable value: all three
      {{}, "1920", "1080", "fast", defaults_replaced},
      {{}, "1920.0", "1080", "60", defaults_replaced},                    // a width is a whole number
      {{}, "1920", "1080", "nan", defaults_replaced},
      {{}, "1920", "1080", "inf", {false, 1920, 1080, "30"}},
      {{}, " 640 ", "+480", " 15 ", {false, 640, 480, "15.0"}},
      {"auto", {}, {}, {}, {true, 1280, 720, "30.0"}},
      {" Maximum ", "1920", "1080", {}, {true, 1920, 1080, "30.0"}},
      {"1080p", "1920", "1080", {}, {false, 1920, 1080, "30.0"}},        // any other mode asks for the size
  };
  for (const Case& c : cases) {
    const PreviewFormat got = preview_format(c.resolution, c.width, c.height, c.fps);
    // A "-" in the message marks a parameter that was absent.
    EXPECT_EQ(got, c.expected) << c.width.value_or("-") << "x" << c.height.value_or("-") << "@" << c.fps.value_or("-")
                               << " " << c.resolution.value_or("-") << " → " << got.width << "x" << got.height << "@"
                               << got.fps << (got.native ? " native" : "");
  }
}

// Compares whole arguments, so a word inside a longer one, such as the size within a filter graph,
// is not found.
bool has(const std::vector<std::string>& argv, const std::string& word) {
  return std::find(argv.begin(), argv.end(), word) != argv.end();
}

TEST(PreviewCommand, DeviceNodeWithSizeAndRateOrNativeFormat) {
  // Of these fields only the input kind and the last one, the node to open, reach the command; the
  // id and the display name do not.
  const CaptureDevice camera{"v4l2:/dev/v4l/by-id/usb-cam", "HD Webcam", "v4l2", CaptureInput::V4l2, "/dev/video0"};
  const auto sized = preview_arguments("/usr/bin/ffmpeg", camera, preview_format({}, "640", "480", "15"));
  // The whole list is compared because order matters to FFmpeg: options apply to the next file
  // named, so size and rate must stand before -i and the encoder settings after it.
  EXPECT_EQ(sized, (std::vector<std::string>{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer",
                                             "-flags", "low_delay", "-thread_queue_size", "1", "-f", "v4l2", "-video_size",
                                             "640x480", "-framerate", "15.0", "-i", "/dev/video0", "-an", "-fps_mode", "drop",
                                             "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "3", "-flush_packets", "1",
                                             "pipe:1"}));
  // preview_format still fills in 1280x720 for "auto", but its native flag makes the command leave
  // out both size and rate.
  const auto native = preview_arguments("ffmpeg", camera, preview_format("auto", {}, {}, {}));
  EXPECT_FALSE(has(native, "-video_size"));
  EXPECT_FALSE(has(native, "-framerate"));
  EXPECT_TRUE(has(native, "/dev/video0"));

  const CaptureDevice windows{"dshow:HD Webcam", "HD Webcam", "directshow", CaptureInput::DirectShow, "video=HD Webcam"};
  const auto dshow = preview_arguments("ffmpeg", windows, preview_format("auto", {}, {}, {}));
  EXPECT_TRUE(has(dshow, "dshow"));
  EXPECT_TRUE(has(dshow, "video=HD Webcam"));
  EXPECT_FALSE(has(dshow, "-video_size"));
}

TEST(PreviewCommand, TestSourceIsPacedAndSizedInItsGraph) {
  const CaptureDevice test{"test:testsrc2", "Test Source", "test", CaptureInput::TestSource, ""};
  const auto argv = preview_arguments("ffmpeg", test, preview_format({}, "640", "480", "25"));
  // A generated picture has no clock of its own; without -re FFmpeg would produce frames as fast
  // as it can.
  EXPECT_TRUE(has(argv, "-re"));
  // With an empty source the graph is built from the asked format, so the size goes in here and
  // not into -video_size.
  EXPECT_TRUE(has(argv, "testsrc2=size=640x480:rate=25.0"));
  EXPECT_FALSE(has(argv, "-video_size"));
  CaptureDevice stamped = test;
  // A source that is already set is passed on word for word, with its own size of 320x240, and the
  // command then has no -re.
  stamped.source = "testsrc2=size=320x240,format=yuv420p";
  const auto given = preview_arguments("ffmpeg", stamped, preview_format({}, {}, {}, {}));
  EXPECT_TRUE(has(given, stamped.source));
  EXPECT_FALSE(has(given, "-re"));
}

TEST(RestreamCommand, TransportIsTcpUnlessUdpIsRegistered) {
  for (const auto& [given, used] : std::initializer_list<std::pair<const char*, const char*>>{
           {"udp", "udp"}, {"tcp", "tcp"}, {"", "tcp"}, {"http", "tcp"}}) {
    const auto argv = restream_arguments("ffmpeg", "rtsp://cam.local/stream", given);
    const auto at = std::find(argv.begin(), argv.end(), "-rtsp_transport");
    // Stops the test before the iterator is dereferenced, in case the option is missing.
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(*(at + 1), used) << given;
    const auto input = std::find(argv.begin(), argv.end(), "-i");
    ASSERT_NE(input, argv.end());
    EXPECT_EQ(*(input + 1), "rtsp://cam.local/stream");
    // The output comes last and is standard output.
    EXPECT_EQ(argv.back(), "pipe:1");
  }
}

}  // namespace
}  // namespace vesperon::media
