/*
 * Runs one child process, cuts JPEG images from its output on a reader thread and hands the newest
 * to a viewer loop. read_loop publishes images by raising the sequence number under the mutex;
 * serve_frames passes back the last number it sent, so next_frame can tell new from seen. The
 * finished flag wakes waiters when no more will come.
 */
#include "media/frame_stream.hpp"

#include <spdlog/spdlog.h>

#include "media/jpeg_cutter.hpp"

namespace vesperon::media {

std::unique_ptr<FrameStream> FrameStream::start(const std::vector<std::string>& argv) {
  auto child = util::PipedChild::start(argv);
  if (!child) return nullptr;
  std::unique_ptr<FrameStream> stream(new FrameStream(std::move(child)));
  // The thread holds a raw pointer to the stream; the destructor's stop joins it before the
  // members go.
  stream->reader_ = std::thread([raw = stream.get()] { raw->read_loop(); });
  return stream;
}

FrameStream::~FrameStream() { stop(); }

void FrameStream::stop() {
  // The flag and the child's end let read_loop leave. The mutex must not be held during the join,
  // because the loop takes it once more on its way out.
  stopping_ = true;
  child_->stop(STOP_GRACE);
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void FrameStream::read_loop() {
  JpegCutter cutter;
  std::string piece(READ_PIECE, '\0');
  try {
    // The wait is short so that stop() is never held up by a child that keeps its output open.
    while (!stopping_) {
      const auto n = child_->read_some(piece.data(), piece.size(), std::chrono::milliseconds(200));
      if (!n) continue;
      if (*n == 0) break;
      auto images = cutter.feed(std::string_view(piece.data(), *n));
      if (images.empty()) continue;
      std::lock_guard lock(mutex_);
      latest_ = std::move(images.back());
      // Skipped images count too: three in one piece raise the number by 3, though only the last
      // is kept.
      sequence_ += images.size();
      changed_.notify_all();
    }
  } catch (const std::exception& e) {
    spdlog::warn("Frame reader stopped: {}", e.what());
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

std::optional<FrameStream::Frame> FrameStream::next_frame(std::uint64_t after, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return sequence_ > after || finished_; });
  // A newer frame wins over the finished flag, so the last one can still be fetched after the end.
  if (sequence_ > after) return Frame{latest_, sequence_};
  return std::nullopt;
}

bool FrameStream::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::string mjpeg_part(std::string_view jpeg) {
  std::string part;
  part.reserve(jpeg.size() + 96);
  part += "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  part += std::to_string(jpeg.size());
  part += "\r\n\r\n";
  part += jpeg;
  part += "\r\n";
  return part;
}

void serve_frames(FrameStream& stream, const ViewerSink& viewer, std::chrono::milliseconds check) {
  std::uint64_t sent = 0;
  for (;;) {
    auto frame = stream.next_frame(sent, check);
    if (frame) {
      if (!viewer.write(mjpeg_part(frame->jpeg))) return;
      sent = frame->sequence;
      continue;
    }
    if (stream.finished()) {
      // The last frames may have come together with the end.
      if (auto last = stream.next_frame(sent, std::chrono::milliseconds(0))) viewer.write(mjpeg_part(last->jpeg));
      return;
    }
    if (viewer.connected && !viewer.connected()) return;
  }
}

}  // namespace vesperon::media
