/*
 * Checks string ids derived from a CRC-32, and the text and number forms of one fixed instant.
 */
#include "util/stable_id.hpp"
#include "util/iso_time.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vesperon::util {
namespace {

TEST(StableId, ClearsTopBitOfZlibCrc) {
  // CRC-32 2942226095 with bit 31 cleared.
  EXPECT_EQ(stable_id("songs/db_song.json/0/abc"), 794742447);
  EXPECT_EQ(stable_id(""), 0);
  // Clearing bit 31 turns 0xCBF43926 into 0x4BF43926, which fits a positive signed 32-bit integer.
  EXPECT_EQ(stable_id("123456789"), 0xCBF43926 & 0x7FFFFFFF);
}

TEST(IsoTime, Formats) {
  const auto when = Clock::time_point(std::chrono::microseconds(1714530600123456LL));
  EXPECT_EQ(iso_utc_micro(when), "2024-05-01T02:30:00.123456+00:00");
  // The last 456 microseconds are dropped.
  EXPECT_EQ(unix_millis(when), 1714530600123LL);
  EXPECT_EQ(time_stamped_id("color", when), "color-1714530600123");
  // Local time depends on the machine's zone, so only the shape is checked.
  EXPECT_TRUE(std::regex_match(iso_local_seconds(when), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace vesperon::util
