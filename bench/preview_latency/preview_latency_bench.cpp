// Latency of the device preview: how long after FFmpeg made a frame it reaches the viewer, through
// the built program's /media/video-device-preview against the same FFmpeg command read straight from
// its pipe (the anchor). Target: p50 and p99 within 1.5x of the anchor's.
//
// The time stamp is part of the picture: the test source's graph sets each frame's time stamp to the
// wall clock when the frame is made (setpts=RTCTIME) and paints its milliseconds (mod 2^24) as 24
// black or white 16x16 blocks across the top; the reader decodes the JPEG and reads the blocks back,
// which survives JPEG compression and needs no clock but the machine's own. The frame then gets a
// plain frame-count time stamp again, as the encoder wants strictly rising ones.
//
// Rounds alternate (program, anchor, program, anchor ...); each round's p50/p99 are taken and the
// medians over rounds are reported, with the load average.
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "integration/media/capture_stream.hpp"
#include "media/capture_device.hpp"
#include "media/ffmpeg.hpp"
#include "media/jpeg_cutter.hpp"
#include "media/preview_command.hpp"
#include "util/piped_child.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace {
using namespace std::chrono_literals;
using vesperon::testing::StreamedAnswer;

constexpr int ROUNDS = 5;
constexpr int WARM_UP_FRAMES = 15;
constexpr int FRAMES_PER_ROUND = 150;  // five seconds at 30 frames per second
constexpr std::int64_t STAMP_MODULUS = 1 << 24;

const std::string STAMPED_SOURCE =
    "testsrc2=size=640x480:rate=30,realtime,settb=1/1000000,setpts=RTCTIME,"
    "geq=lum='if(lt(Y\\,16)\\,255*mod(floor(mod(T*1000\\,16777216)/pow(2\\,floor(X/16)))\\,2)\\,p(X\\,Y))'"
    ":cb='if(lt(Y\\,8)\\,128\\,p(X\\,Y))':cr='if(lt(Y\\,8)\\,128\\,p(X\\,Y))',"
    "setpts=N/(30*TB)";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The frame's stamp (ms mod 2^24), or -1 when the image cannot be read.
std::int64_t stamp_of(const std::string& jpeg) {
  try {
    vips::VImage image = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    std::int64_t stamp = 0;
    for (int bit = 0; bit < 24; ++bit)
      if (image.getpoint(bit * 16 + 8, 8)[0] > 128) stamp |= std::int64_t(1) << bit;
    return stamp;
  } catch (const vips::VError&) {
    return -1;
  }
}

double latency_of(const std::string& jpeg, std::int64_t arrived_ms) {
  const std::int64_t stamp = stamp_of(jpeg);
  if (stamp < 0) return -1;
  std::int64_t delta = (arrived_ms - stamp) % STAMP_MODULUS;
  if (delta < 0) delta += STAMP_MODULUS;
  if (delta > STAMP_MODULUS / 2) delta -= STAMP_MODULUS;
  return double(delta);
}

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))]; };
  return {at(0.50), at(0.99)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Frames through the program's preview route.
std::vector<double> through_route(std::uint16_t port) {
  StreamedAnswer answer(port, "/media/video-device-preview?device=test:testsrc2&resolution=auto");
  if (answer.status != 200) throw std::runtime_error("preview answered " + std::to_string(answer.status));
  std::vector<double> samples;
  std::string body;
  int seen = 0;
  while (seen < WARM_UP_FRAMES + FRAMES_PER_ROUND) {
    if (!answer.more(body, 20s)) throw std::runtime_error("the preview stream ended");
    const std::int64_t arrived = now_ms();
    for (const auto& image : vesperon::testing::take_mjpeg_parts(body)) {
      if (++seen <= WARM_UP_FRAMES) continue;
      if (const double latency = latency_of(image, arrived); latency >= 0) samples.push_back(latency);
    }
  }
  answer.close();
  return samples;
}

// The same command read straight from FFmpeg's standard output.
std::vector<double> straight_from_pipe(const std::filesystem::path& ffmpeg) {
  const vesperon::media::CaptureDevice device{"test:testsrc2", "Test Source", "test",
                                              vesperon::media::CaptureInput::TestSource, STAMPED_SOURCE};
  auto child = vesperon::util::PipedChild::start(
      vesperon::media::preview_arguments(ffmpeg, device, vesperon::media::preview_format("auto", {}, {}, {})));
  if (!child) throw std::runtime_error("FFmpeg did not start");
  vesperon::media::JpegCutter cutter;
  std::vector<double> samples;
  std::string piece(16384, '\0');
  int seen = 0;
  while (seen < WARM_UP_FRAMES + FRAMES_PER_ROUND) {
    const auto n = child->read_some(piece.data(), piece.size(), 20s);
    if (!n) throw std::runtime_error("FFmpeg sent nothing for 20 s");
    if (*n == 0) throw std::runtime_error("FFmpeg's output ended after " + std::to_string(seen) + " frames");
    const std::int64_t arrived = now_ms();
    for (const auto& image : cutter.feed(std::string_view(piece.data(), *n))) {
      if (++seen <= WARM_UP_FRAMES) continue;
      if (const double latency = latency_of(image, arrived); latency >= 0) samples.push_back(latency);
    }
  }
  child->stop();
  return samples;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  const auto ffmpeg = vesperon::media::ffmpeg_executable();
  if (!ffmpeg) {
    std::cerr << "bench_preview_latency: FFmpeg is needed\n";
    return 1;
  }
  try {
    vesperon::TempDir dir;
    vesperon::testing::RunningProgram program(dir.path(), vesperon::testing::free_port(), vesperon::testing::free_port(),
                                              {{"VESPERON_TEST_CAPTURE_SOURCE", "lavfi:" + STAMPED_SOURCE}});
    if (!program.wait_for_http()) throw std::runtime_error("the program did not start: " + program.log_text());
    std::vector<double> ours_p50, ours_p99, anchor_p50, anchor_p99;
    const std::string load_before = load_average();
    for (int round = 0; round < ROUNDS; ++round) {
      const Figures ours = percentiles(through_route(program.http_port()));
      const Figures anchor = percentiles(straight_from_pipe(*ffmpeg));
      ours_p50.push_back(ours.p50);
      ours_p99.push_back(ours.p99);
      anchor_p50.push_back(anchor.p50);
      anchor_p99.push_back(anchor.p99);
      std::printf("round %d: preview p50 %.0f ms p99 %.0f ms | pipe p50 %.0f ms p99 %.0f ms\n", round + 1, ours.p50, ours.p99,
                  anchor.p50, anchor.p99);
    }
    const double p50 = median(ours_p50), p99 = median(ours_p99), a50 = median(anchor_p50), a99 = median(anchor_p99);
    std::printf("preview latency (640x480 @ 30 fps, %d frames x %d rounds; load average %s -> %s)\n", FRAMES_PER_ROUND, ROUNDS,
                load_before.c_str(), load_average().c_str());
    std::printf("  through the preview route: p50 %.1f ms, p99 %.1f ms\n", p50, p99);
    std::printf("  straight from the pipe:    p50 %.1f ms, p99 %.1f ms\n", a50, a99);
    std::printf("  ratio p50 %.2fx, p99 %.2fx (target <= 1.5x)\n", p50 / std::max(a50, 1.0), p99 / std::max(a99, 1.0));
  } catch (const std::exception& e) {
    std::cerr << "bench_preview_latency: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
