/*
 * Lists the machine's capture devices, keeps the lists for a short time and looks up a video
 * device by id or label. A call first tries the cache under the lock, then finds FFmpeg and runs
 * the platform's listing unlocked, and takes the lock again to store the outcome. The optional
 * test source joins the video list before storing, so it is cached like a real device.
 */
#include "media/capture_devices.hpp"

#include <cstdlib>
#include <mutex>

#include "media/ffmpeg.hpp"
#include "media/linux_capture_listing.hpp"
#include "util/text.hpp"

namespace vesperon::media {

namespace {

struct DeviceCache {
  std::chrono::steady_clock::time_point timestamp{};  // when `lists` was made; epoch: never
  DeviceLists lists;
};
std::mutex DEVICE_CACHE_LOCK;  // guards DEVICE_CACHE
DeviceCache DEVICE_CACHE;

DeviceLists list_platform_devices(const fs::path& ffmpeg) {
#ifdef _WIN32
  return run_directshow_listing(ffmpeg);
#else
  (void)ffmpeg;
  return DeviceLists{list_v4l2_devices(), list_alsa_capture_devices()};
#endif
}

}  // namespace

std::optional<CaptureDevice> test_capture_source() {
  const char* setting = std::getenv("VESPERON_TEST_CAPTURE_SOURCE");
  if (!setting) return std::nullopt;
  const std::string_view value = util::trim(setting);
  if (value == "lavfi") return CaptureDevice{"test:testsrc2", "Test Source", "test", CaptureInput::TestSource, ""};
  // A bare "lavfi:" has six characters and gives no device; "lavfi:testsrc2,realtime" gives the
  // source "testsrc2,realtime".
  if (value.starts_with("lavfi:") && value.size() > 6)
    return CaptureDevice{"test:testsrc2", "Test Source", "test", CaptureInput::TestSource, std::string(value.substr(6))};
  return std::nullopt;
}

DeviceLists capture_devices(bool refresh) {
  {
    std::lock_guard lock(DEVICE_CACHE_LOCK);
    // A steady clock may count from boot, so shortly after it the zero timestamp could look young;
    // this test keeps the unfilled cache from being served.
    const bool listed = DEVICE_CACHE.timestamp != std::chrono::steady_clock::time_point{};
    if (!refresh && listed && std::chrono::steady_clock::now() - DEVICE_CACHE.timestamp < CACHE_LIFETIME)
      return DEVICE_CACHE.lists;
  }
  const auto ffmpeg = ffmpeg_executable();
  if (!ffmpeg) return {};
  DeviceLists lists = list_platform_devices(*ffmpeg);
  if (auto test = test_capture_source()) lists.video.push_back(std::move(*test));
  std::lock_guard lock(DEVICE_CACHE_LOCK);
  // Taken after the listing, so a slow one does not use up the cache lifetime.
  DEVICE_CACHE.timestamp = std::chrono::steady_clock::now();
  DEVICE_CACHE.lists = lists;
  return lists;
}

std::optional<CaptureDevice> find_video_device(const std::vector<CaptureDevice>& devices, std::string_view query) {
  const std::string_view wanted = util::trim(query);
  if (wanted.empty()) return std::nullopt;
  // Each pass covers all devices, so an id match late in the list beats an earlier label match.
  for (const auto& device : devices)
    if (device.id == wanted) return device;
  for (const auto& device : devices)
    if (device.label == wanted) return device;
  if (wanted.starts_with("dshow:")) {
    // "dshow: USB Cam" matches the label "USB Cam", even when the space kept it from matching an
    // id.
    const std::string_view name = util::trim(wanted.substr(6));
    for (const auto& device : devices)
      if (!name.empty() && device.label == name) return device;
  }
  return std::nullopt;
}

util::Json device_entry(const CaptureDevice& device) {
  return util::Json{{"id", device.id}, {"label", device.label}, {"backend", device.backend}};
}

}  // namespace vesperon::media
