#pragma once
// The Windows capture devices: FFmpeg's DirectShow listing ("-list_devices true -f dshow -i dummy")
// read back into device records. The parser is plain text work and is built and tested on every
// platform; running the listing happens only in the Windows build.
//
// Threads: any; no state.
#include <filesystem>
#include <string_view>
#include <vector>

#include "media/capture_device.hpp"

namespace vesperon::media {

struct DeviceLists {
  std::vector<CaptureDevice> video;
  std::vector<CaptureDevice> audio;
};

// The devices of a listing's standard output followed by its standard error: section headers
// ("DirectShow video devices" / "DirectShow audio devices", any case) set the kind for "(none)"
// lines, "alternative name" lines are skipped, names are de-duplicated per kind without regard to
// letter case (first occurrence wins).
DeviceLists parse_directshow_listing(std::string_view standard_output, std::string_view standard_error);

// Runs the listing with a 12-second limit. Empty lists when FFmpeg cannot start or passes the limit.
DeviceLists run_directshow_listing(const std::filesystem::path& ffmpeg);

}  // namespace vesperon::media
