// The shared golden cases of the lyric splitter: the browser's splitter (web/src/lib/lyrics.ts) is held
// to the same file by the browser suite, so the editor's preview and the live slides cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>

#include "lyrics/split.hpp"

namespace vesperon::lyrics {
namespace {

TEST(SplitLyricsGolden, EveryCaseGivesItsSlides) {
  std::ifstream in(std::string(VESPERON_FIXTURES) + "/lyrics/split_golden.json");
  ASSERT_TRUE(in) << "golden file missing";
  const util::Json cases = util::Json::parse(in);
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(slides_to_json(split_lyrics(c["lyrics"].get<std::string>())), c["slides"]);
  }
}

}  // namespace
}  // namespace vesperon::lyrics
