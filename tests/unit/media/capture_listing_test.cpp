// The device listings: FFmpeg's DirectShow listing as recorded on a Windows machine (the parser is
// the Windows build's; the text is all it needs), and the Video4Linux / ALSA tables of a fixture tree
// laid out as the kernel lays out /sys, /dev and /proc/asound.
#include <gtest/gtest.h>

#include "media/capture_devices.hpp"
#include "media/directshow_listing.hpp"
#include "media/linux_capture_listing.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::media {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> ids(const std::vector<CaptureDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& device : devices) out.push_back(device.id);
  return out;
}

TEST(DirectShowListing, RecordedOutputGivesEachDeviceOnceInItsSection) {
  const std::string recorded = util::read_file(fs::path(VESPERON_FIXTURES) / "capture" / "dshow_listing.txt");
  const DeviceLists lists = parse_directshow_listing("", recorded);
  // A name without a kind word is no device line; the lower-case twin of "HD Webcam" is a duplicate;
  // the quoted "(none)" name takes the video section; names are trimmed.
  EXPECT_EQ(ids(lists.video), (std::vector<std::string>{"dshow:HD Webcam", "dshow:OBS Virtual Camera", "dshow:Capture Card 4K"}));
  // "(none)" after the audio header is audio; the alternative-name line (any case) and the empty name
  // are skipped; the second spelling of the microphone is a duplicate.
  EXPECT_EQ(ids(lists.audio),
            (std::vector<std::string>{"dshow-audio:Microphone (Realtek(R) Audio)", "dshow-audio:Line In (USB Audio)"}));
  ASSERT_FALSE(lists.video.empty());
  EXPECT_EQ(lists.video[0].label, "HD Webcam");
  EXPECT_EQ(lists.video[0].backend, "directshow");
  EXPECT_EQ(lists.video[0].source, "video=HD Webcam");
  EXPECT_EQ(lists.audio[0].backend, "directshow");
}

TEST(DirectShowListing, StandardOutputComesBeforeStandardErrorAndDuplicatesAcrossThemCollapse) {
  const DeviceLists lists = parse_directshow_listing("\"Cam A\" (video)", "\"CAM A\" (video)\n\"Cam B\" (video)\n");
  EXPECT_EQ(ids(lists.video), (std::vector<std::string>{"dshow:Cam A", "dshow:Cam B"}));
  // Before any section header "(none)" counts as video.
  EXPECT_EQ(ids(parse_directshow_listing("", "\"Thing\" (none)\n").video), std::vector<std::string>{"dshow:Thing"});
}

class LinuxListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two cameras; the first exposes a second (metadata) node, the second has no by-id link.
    node("video0", "HD Pro Webcam C920", "0");
    node("video1", "HD Pro Webcam C920", "1");
    node("video10", "Capture Card", "");
    node("video2", "USB Video", "0");
    fs::remove(dev() / "video2");  // listed by the kernel but the node is gone: unplugged meanwhile
    fs::create_directories(dev() / "v4l" / "by-id");
    fs::create_symlink("../../video1", dev() / "v4l" / "by-id" / "usb-046d_C920-video-index1");
    fs::create_symlink("../../video0", dev() / "v4l" / "by-id" / "usb-046d_C920-video-index0");
    util::atomic_write(root_.path() / "asound" / "cards",
                       " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0xf7f10000 irq 32\n"
                       " 1 [C920           ]: USB-Audio - HD Pro Webcam C920\n");
    util::atomic_write(root_.path() / "asound" / "pcm",
                       "00-00: ALC887-VD Analog : ALC887-VD Analog : playback 1 : capture 1\n"
                       "00-03: HDMI 0 : HDMI 0 : playback 1\n"
                       "01-00: USB Audio : USB Audio : capture 1\n");
  }
  fs::path dev() const { return root_.path() / "dev"; }
  void node(const std::string& name, const std::string& label, const std::string& index) {
    const fs::path entry = root_.path() / "sys" / "class" / "video4linux" / name;
    util::atomic_write(entry / "name", label + "\n");
    if (!index.empty()) util::atomic_write(entry / "index", index + "\n");
    util::atomic_write(dev() / name, "");
  }
  TempDir root_;
};

TEST_F(LinuxListing, PictureNodesInNumberOrderWithTheirStableIds) {
  const auto devices = list_v4l2_devices(root_.path() / "sys", dev());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, "v4l2:" + (dev() / "v4l" / "by-id" / "usb-046d_C920-video-index0").string());
  EXPECT_EQ(devices[0].label, "HD Pro Webcam C920");
  EXPECT_EQ(devices[0].backend, "v4l2");
  EXPECT_EQ(devices[0].source, (dev() / "video0").string());
  EXPECT_EQ(devices[1].id, "v4l2:" + (dev() / "video10").string());  // no stable link: the node
  EXPECT_EQ(devices[1].label, "Capture Card");
}

TEST_F(LinuxListing, AlsaCaptureEntriesWithTheirCardNames) {
  const auto devices = list_alsa_capture_devices(root_.path() / "asound");
  ASSERT_EQ(devices.size(), 2u);  // the HDMI output has no capture side
  EXPECT_EQ(devices[0].id, "alsa:0,0");
  EXPECT_EQ(devices[0].label, "ALC887-VD Analog (HDA Intel PCH)");
  EXPECT_EQ(devices[0].backend, "alsa");
  EXPECT_EQ(devices[0].source, "hw:0,0");
  EXPECT_EQ(devices[1].id, "alsa:1,0");
  EXPECT_EQ(devices[1].label, "USB Audio (HD Pro Webcam C920)");
}

TEST_F(LinuxListing, MissingTablesGiveNoDevices) {
  EXPECT_TRUE(list_v4l2_devices(root_.path() / "nothing", dev()).empty());
  EXPECT_TRUE(list_alsa_capture_devices(root_.path() / "nothing").empty());
}

TEST(PreviewDeviceMatch, OnlyListedIdsAndLabelsMatch) {
  const std::vector<CaptureDevice> listed = {
      {"v4l2:/dev/v4l/by-id/usb-cam", "HD Webcam", "v4l2", CaptureInput::V4l2, "/dev/video0"},
      {"v4l2:/dev/video2", "Capture Card", "v4l2", CaptureInput::V4l2, "/dev/video2"},
  };
  struct Case {
    const char* query;
    const char* found;  // the source of the device found, or nullptr
  };
  for (const Case& c : std::initializer_list<Case>{{"v4l2:/dev/v4l/by-id/usb-cam", "/dev/video0"},
                                                   {"  Capture Card ", "/dev/video2"},
                                                   {"dshow:HD Webcam", "/dev/video0"},
                                                   {"/dev/video0", nullptr},  // a node is not a listed id
                                                   {"v4l2:/dev/video0", nullptr},
                                                   {"hd webcam", nullptr},
                                                   {"", nullptr},
                                                   {"dshow:", nullptr}}) {
    const auto device = find_video_device(listed, c.query);
    if (c.found) {
      ASSERT_TRUE(device) << c.query;
      EXPECT_EQ(device->source, c.found) << c.query;
    } else {
      EXPECT_FALSE(device) << c.query;
    }
  }
}

}  // namespace
}  // namespace vesperon::media
