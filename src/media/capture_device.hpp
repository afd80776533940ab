#pragma once
// A capture device as the media page, the Studio and the preview see it, and what FFmpeg is given to
// open it. Plain record; no state.
#include <string>

#include "util/json_io.hpp"

namespace vesperon::media {

enum class CaptureInput {
  V4l2,         // -f v4l2 -i <node>
  Alsa,         // -f alsa -i hw:<card>,<device> (audio; listed, never previewed)
  DirectShow,   // -f dshow -i video=<name> (the Windows build)
  TestSource,   // -f lavfi -i <graph>: the test-only source, see test_capture_source()
};

struct CaptureDevice {
  std::string id;       // "v4l2:<path>", "alsa:<card>,<device>", "dshow:<name>", "dshow-audio:<name>", "test:<name>"
  std::string label;    // the device's name
  std::string backend;  // "v4l2", "alsa", "directshow" or "test"
  CaptureInput input = CaptureInput::V4l2;
  std::string source;   // what follows -i: the device node, the ALSA hw name, "video=<name>" or the lavfi graph

  bool operator==(const CaptureDevice&) const = default;
};

// The device entry of the device-list answer: {id, label, backend}. The FFmpeg input stays private.
util::Json device_entry(const CaptureDevice& device);

}  // namespace vesperon::media
