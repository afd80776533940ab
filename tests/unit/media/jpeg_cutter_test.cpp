// Cutting JPEG images out of FFmpeg's pipe output however the pieces fall, and the buffer bound.
#include "media/jpeg_cutter.hpp"

#include <gtest/gtest.h>

namespace vesperon::media {
namespace {

std::string jpeg(char fill, std::size_t body = 20) { return "\xFF\xD8" + std::string(body, fill) + "\xFF\xD9"; }

std::vector<std::string> feed_in_pieces(const std::string& stream, std::size_t piece) {
  JpegCutter cutter;
  std::vector<std::string> images;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto got = cutter.feed(std::string_view(stream).substr(at, piece));
    images.insert(images.end(), got.begin(), got.end());
  }
  return images;
}

TEST(JpegCutter, ImagesComeOutWholeWhateverThePieceSize) {
  const std::string stream = "noise" + jpeg('a') + jpeg('b', 0) + "\x00\x01" + jpeg('c', 3);
  for (std::size_t piece : {1u, 2u, 3u, 7u, 24u, 1000u}) {
    EXPECT_EQ(feed_in_pieces(stream, piece), (std::vector<std::string>{jpeg('a'), jpeg('b', 0), jpeg('c', 3)})) << piece;
  }
}

TEST(JpegCutter, EndMarkerMustComeAfterTheStartMarker) {
  JpegCutter cutter;
  // FF D8 D9: the D8 is also the FF of no end marker, so the image is not complete yet.
  EXPECT_TRUE(cutter.feed(std::string("\xFF\xD8\xD9", 3)).empty());
  const auto images = cutter.feed(std::string("\xFF\xD9", 2));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], std::string("\xFF\xD8\xD9\xFF\xD9", 5));
  // A stray end marker before any start is dropped with the next image.
  EXPECT_EQ(cutter.feed("\xFF\xD9zz" + jpeg('d')), std::vector<std::string>{jpeg('d')});
  EXPECT_EQ(cutter.buffered(), 0u);
}

TEST(JpegCutter, BufferBeyondFourMebibytesWithoutAnImageKeepsItsLastKibibyte) {
  JpegCutter cutter;
  const std::string opening = "\xFF\xD8";
  cutter.feed(opening + std::string(JPEG_BUFFER_LIMIT - 2, 'x'));
  EXPECT_EQ(cutter.buffered(), JPEG_BUFFER_LIMIT);  // at the limit, not beyond: kept
  cutter.feed("yy");
  EXPECT_EQ(cutter.buffered(), JPEG_BUFFER_KEEP);
  // The image whose start was cut away is lost; the next one comes through.
  EXPECT_EQ(cutter.feed(std::string("\xFF\xD9", 2) + jpeg('e')), std::vector<std::string>{jpeg('e')});
}

TEST(JpegCutter, AnImageLargerThanTheBoundStillPassesWhenItCompletesInOnePiece) {
  JpegCutter cutter;
  const std::string big = jpeg('f', JPEG_BUFFER_LIMIT + 10);
  const auto images = cutter.feed(big);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].size(), big.size());
}

}  // namespace
}  // namespace vesperon::media
