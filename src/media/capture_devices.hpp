#pragma once
// The capture devices this machine offers the media page and the previews: Video4Linux and ALSA on
// Linux, DirectShow in the Windows build, plus — only when VESPERON_TEST_CAPTURE_SOURCE is set — a
// test source that FFmpeg generates itself, so the preview can be exercised where no camera exists.
//
// VESPERON_TEST_CAPTURE_SOURCE (test-only, off by default; never set it on a production machine):
//   "lavfi"          a device "test:testsrc2" labelled "Test Source" whose input is FFmpeg's testsrc2
//                    pattern at the requested size and rate;
//   "lavfi:<graph>"  the same device with <graph> as the whole lavfi input, which paces itself (a
//                    "realtime" filter) and ignores the requested size (benchmarks stamp frames).
//
// The lists are cached for CACHE_LIFETIME under one lock; the lister runs outside the lock, so two
// simultaneous listings may both run and the later result stays.
//
// Threads: any.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "media/directshow_listing.hpp"

namespace vesperon::media {

inline constexpr std::chrono::seconds CACHE_LIFETIME{15};

// The video and audio devices; `refresh` lists again even when the cache is young. Empty lists when
// FFmpeg is not found (nothing could show the devices then); the cache is left as it was.
DeviceLists capture_devices(bool refresh = false);

// The test source of VESPERON_TEST_CAPTURE_SOURCE, when set to a known value.
std::optional<CaptureDevice> test_capture_source();

// The listed video device a preview request names: `query` trimmed, matched against the ids, then
// the labels, then (as on Windows) the labels after a leading "dshow:". Nothing when none matches.
std::optional<CaptureDevice> find_video_device(const std::vector<CaptureDevice>& devices, std::string_view query);

}  // namespace vesperon::media
