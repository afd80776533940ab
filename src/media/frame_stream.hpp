#pragma once
// A live MJPEG picture from FFmpeg: one FFmpeg child writing JPEG images to its standard output,
// one reader thread cutting them out (JpegCutter) and keeping only the newest, and the viewer's side
// that waits for a newer frame than the last it sent. A slow viewer therefore skips frames instead of
// falling behind. Used by the device preview and the RTSP restream.
//
// Lifetime: the FFmpeg child lives as long as the FrameStream; destroying it (or stop) asks FFmpeg to
// end, gives it STOP_GRACE, kills it, and joins the reader. Every way a response ends destroys its
// stream, so no FFmpeg outlives its viewer.
//
// Threads: the reader thread and the viewer share the latest frame, its sequence number and the
// finished flag under one mutex and condition variable; next_frame copies the frame under the lock.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/piped_child.hpp"

namespace vesperon::media {

inline constexpr std::chrono::milliseconds STOP_GRACE{2000};
inline constexpr std::size_t READ_PIECE = 16384;

class FrameStream {
 public:
  // Starts FFmpeg with `argv` (standard error discarded) and the reader. Nothing when FFmpeg cannot be
  // started.
  static std::unique_ptr<FrameStream> start(const std::vector<std::string>& argv);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  struct Frame {
    std::string jpeg;
    std::uint64_t sequence = 0;
  };
  // Waits up to `wait` for a frame newer than `after`. A frame when one is there; nothing when the wait
  // passed or the stream has finished (see finished()).
  std::optional<Frame> next_frame(std::uint64_t after, std::chrono::milliseconds wait);
  bool finished();
  pid_t pid() const { return child_->pid(); }
  void stop();

 private:
  explicit FrameStream(std::unique_ptr<util::PipedChild> child) : child_(std::move(child)) {}
  void read_loop();

  std::unique_ptr<util::PipedChild> child_;
  std::thread reader_;
  std::mutex mutex_;                // guards latest_, sequence_, finished_
  std::condition_variable changed_;
  std::string latest_;
  std::uint64_t sequence_ = 0;
  bool finished_ = false;
  std::atomic<bool> stopping_{false};
};

// What a viewer's connection offers the MJPEG writer: write one piece (false once the viewer is
// gone) and whether the viewer is still there.
struct ViewerSink {
  std::function<bool(std::string_view)> write;
  std::function<bool()> connected;
};

// One part of the multipart/x-mixed-replace answer (boundary "frame") around a JPEG image.
std::string mjpeg_part(std::string_view jpeg);

// Sends the newest frame each time there is a newer one, until the stream finishes and its last
// frame is sent, the viewer leaves or a write fails. Checks for a departed viewer at least every
// `check` while no frame comes.
void serve_frames(FrameStream& stream, const ViewerSink& viewer,
                  std::chrono::milliseconds check = std::chrono::milliseconds(250));

}  // namespace vesperon::media
