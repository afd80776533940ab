/*
 * Appends each piece to a buffer and scans it for marker pairs, so an image split over several
 * pieces comes out once its end marker has arrived.
 */
#include "media/jpeg_cutter.hpp"

namespace vesperon::media {

namespace {

constexpr std::string_view START_MARKER("\xFF\xD8", 2);
constexpr std::string_view END_MARKER("\xFF\xD9", 2);

}  // namespace

std::vector<std::string> JpegCutter::feed(std::string_view piece) {
  buffer_.append(piece);
  std::vector<std::string> images;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t start = buffer_.find(START_MARKER, consumed);
    if (start == std::string::npos) break;
    const std::size_t end = buffer_.find(END_MARKER, start + 2);
    if (end == std::string::npos) break;
    images.emplace_back(buffer_, start, end + 2 - start);
    consumed = end + 2;
  }
  // One erase after the loop keeps `consumed` valid during it; an unfinished image stays for the
  // next call.
  buffer_.erase(0, consumed);
  if (images.empty() && buffer_.size() > JPEG_BUFFER_LIMIT) buffer_.erase(0, buffer_.size() - JPEG_BUFFER_KEEP);
  return images;
}

}  // namespace vesperon::media
