#pragma once
// Cuts complete JPEG images out of a byte stream that arrives in arbitrary pieces (FFmpeg's
// image2pipe output): from the first start marker FF D8 to the first end marker FF D9 at least two
// bytes after it, both included. Bytes before a start marker are dropped with the image that follows
// them. Memory is bounded: when no complete image is buffered and the buffer has grown beyond
// JPEG_BUFFER_LIMIT, only its last JPEG_BUFFER_KEEP bytes are kept.
//
// Threads: one cutter belongs to one reader.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesperon::media {

inline constexpr std::size_t JPEG_BUFFER_LIMIT = 4 * 1024 * 1024;
inline constexpr std::size_t JPEG_BUFFER_KEEP = 1024;

class JpegCutter {
 public:
  // Appends `piece` and gives every image it completes, in order.
  std::vector<std::string> feed(std::string_view piece);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

}  // namespace vesperon::media
