// The text and bytes FFmpeg and a remote HLS server hand the capture routes: a DirectShow listing, an
// image2pipe MJPEG stream (fed in pieces whose sizes the input's bytes choose), a master playlist and
// the meter's output lines. Properties: nothing throws; every image cut out is whole (FF D8 … FF D9);
// the cutter's buffer stays within its bound; every level message carries a level in -60…0.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "media/directshow_listing.hpp"
#include "media/hls_meter.hpp"
#include "media/jpeg_cutter.hpp"
#include "util/json_io.hpp"

using namespace vesperon::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vesperon::fuzz::input_text(data, size);

  const DeviceLists lists = parse_directshow_listing(text.substr(0, text.size() / 2), text.substr(text.size() / 2));
  for (const auto& device : lists.video) FUZZ_CHECK(!device.label.empty() && device.id == "dshow:" + device.label);
  for (const auto& device : lists.audio) FUZZ_CHECK(!device.label.empty() && device.id == "dshow-audio:" + device.label);

  JpegCutter cutter;
  std::size_t seed = text.empty() ? 1 : static_cast<unsigned char>(text.front());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t piece = 1 + (seed % 97);
    seed = seed * 31 + 7;
    for (const auto& image : cutter.feed(text.substr(at, piece))) {
      FUZZ_CHECK(image.size() >= 4 && image.starts_with("\xFF\xD8") && image.ends_with("\xFF\xD9"));
    }
    FUZZ_CHECK(cutter.buffered() <= JPEG_BUFFER_LIMIT + piece);
    at += piece;
  }

  if (const auto uri = choose_audio_rendition(text)) {
    (void)resolve_rendition("https://cdn.example/live/master.m3u8?token=t", *uri);
  }

  MeterReader reader(MeterReader::Clock::time_point{});
  auto now = MeterReader::Clock::time_point{};
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    now += METER_INTERVAL;
    if (const auto message = reader.line(text.substr(start, end - start), now)) {
      FUZZ_CHECK(message->starts_with("data: ") && message->ends_with("\n\n"));
      const auto value = vesperon::util::Json::parse(message->substr(6));
      FUZZ_CHECK(value["db"].get<double>() >= -60.0 && value["db"].get<double>() <= 0.0);
    }
    start = end + 1;
  }
  return 0;
}
