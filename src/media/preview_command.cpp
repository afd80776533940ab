#include "media/preview_command.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/text.hpp"

namespace vesperon::media {

namespace {

// A whole number as a Python int() reads it: white space around, an optional sign, digits.
std::optional<long long> read_integer(std::string_view text) {
  text = util::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number; nothing for text that is not one, and for infinities and NaN, which no device
// rate can be.
std::optional<double> read_decimal(std::string_view text) {
  const std::string trimmed(util::trim(text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  if (std::isnan(value)) return std::nullopt;
  return value;
}

// The shortest decimal text that reads back as `value`, with ".0" on whole numbers ("30.0").
std::string decimal_text(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

const std::vector<std::string> LOW_DELAY_INPUT = {"-fflags", "nobuffer", "-flags", "low_delay", "-thread_queue_size", "1"};
const std::vector<std::string> MJPEG_OUTPUT = {"-an", "-fps_mode", "drop", "-f", "image2pipe", "-vcodec", "mjpeg",
                                               "-q:v", "3", "-flush_packets", "1", "pipe:1"};

void append(std::vector<std::string>& to, const std::vector<std::string>& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

PreviewFormat preview_format(std::optional<std::string_view> resolution, std::optional<std::string_view> width,
                             std::optional<std::string_view> height, std::optional<std::string_view> fps) {
  PreviewFormat format;
  const std::string mode = util::ascii_lower(util::trim(resolution.value_or("")));
  format.native = mode == "auto" || mode == "maximum";
  const auto w = width ? read_integer(*width) : std::optional<long long>(1280);
  const auto h = height ? read_integer(*height) : std::optional<long long>(720);
  const auto rate = fps ? read_decimal(*fps) : std::optional<double>(30.0);
  if (!w || !h || !rate) {
    format.fps = "30";
    return format;
  }
  const bool known_size = (*w == 1920 && *h == 1080) || (*w == 1280 && *h == 720) || (*w == 640 && *h == 480);
  if (known_size) {
    format.width = int(*w);
    format.height = int(*h);
  }
  format.fps = (*rate < 1 || *rate > 240) ? "30" : decimal_text(*rate);
  return format;
}

std::vector<std::string> preview_arguments(const std::filesystem::path& ffmpeg, const CaptureDevice& device,
                                           const PreviewFormat& format) {
  std::vector<std::string> argv = {ffmpeg.string(), "-hide_banner", "-loglevel", "error"};
  append(argv, LOW_DELAY_INPUT);
  const std::string size = std::to_string(format.width) + "x" + std::to_string(format.height);
  switch (device.input) {
    case CaptureInput::TestSource: {
      // A generated source runs as fast as it can unless it is read at its own rate; a graph given
      // in the setting paces itself (its "realtime" filter), so its time stamps may be anything.
      if (!device.source.empty()) {
        append(argv, {"-f", "lavfi", "-i", device.source});
        break;
      }
      append(argv, {"-re", "-f", "lavfi", "-i", format.native ? "testsrc2" : "testsrc2=size=" + size + ":rate=" + format.fps});
      break;
    }
    case CaptureInput::DirectShow:
    case CaptureInput::V4l2:
    case CaptureInput::Alsa:
      append(argv, {"-f", device.input == CaptureInput::DirectShow ? "dshow" : "v4l2"});
      if (!format.native) append(argv, {"-video_size", size, "-framerate", format.fps});
      append(argv, {"-i", device.source});
      break;
  }
  append(argv, MJPEG_OUTPUT);
  return argv;
}

std::vector<std::string> restream_arguments(const std::filesystem::path& ffmpeg, const std::string& url,
                                            std::string_view transport) {
  std::vector<std::string> argv = {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-nostdin"};
  append(argv, {"-fflags", "nobuffer", "-flags", "low_delay"});
  // A camera that stops answering ends the stream (and the output page reconnects) instead of
  // holding a connection and an FFmpeg forever: 10 s without data.
  append(argv, {"-rtsp_transport", transport == "udp" ? "udp" : "tcp", "-timeout", "10000000", "-i", url});
  append(argv, MJPEG_OUTPUT);
  return argv;
}

}  // namespace vesperon::media
