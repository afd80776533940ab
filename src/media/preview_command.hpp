#pragma once
// The FFmpeg commands of the live pictures: the capture-device preview (size and frame-rate
// normalisation of the request's query) and the RTSP restream. Both write MJPEG images to standard
// output for FrameStream and favour latency over smoothness (no input buffering, one queued packet,
// frames dropped rather than delayed).
//
// Threads: any; no state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/capture_device.hpp"

namespace vesperon::media {

struct PreviewFormat {
  bool native = false;  // "auto" / "maximum": the device's own format, no size or rate asked for
  int width = 1280;
  int height = 720;
  std::string fps = "30.0";  // as FFmpeg gets it: "30.0", "29.97", or "30" when the default replaced the value
  bool operator==(const PreviewFormat&) const = default;
};

// The query's `resolution`, `width`, `height` and `fps` (absent: nothing). An unreadable width,
// height or frame rate makes all three the defaults; a size other than 1920×1080, 1280×720 or
// 640×480 becomes 1280×720; a rate outside 1…240 (or not a finite number) becomes 30.
PreviewFormat preview_format(std::optional<std::string_view> resolution, std::optional<std::string_view> width,
                             std::optional<std::string_view> height, std::optional<std::string_view> fps);

// The whole preview command for a listed device.
std::vector<std::string> preview_arguments(const std::filesystem::path& ffmpeg, const CaptureDevice& device,
                                           const PreviewFormat& format);

// The restream command for a registered RTSP address; `transport` "udp" or anything else for "tcp".
std::vector<std::string> restream_arguments(const std::filesystem::path& ffmpeg, const std::string& url,
                                            std::string_view transport);

}  // namespace vesperon::media
