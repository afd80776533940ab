// The song-text test and the title match score.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "easyworship/easyworship.hpp"
#include "easyworship/title_matcher.hpp"

namespace vesperon::easyworship {
namespace {

// Each case is built to meet one rule and stay clear of the others. The line of ###, $$$, %%% and
// &&& still has 15 ASCII letters, so it is refused for its symbols and not for too few letters.
// The letter rule is held from both sides: "Kasih Tuhan" has 10 and fails, while "Kasih Tuhan!ab"
// has exactly 12 and passes.
TEST(SongText, OnlyPlausibleLyricsPass) {
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"ordinary lyrics", "Kasih setiaMu ya Tuhan\nBesar anugerahMu", true},
      {"accented letters are not suspicious", "\xC3\x89l est\xC3\xA1 aqu\xC3\xAD cantando siempre", true},
      {"empty", "   \n ", false},
      {"a media file name", "Latar belakang video intro.MP4 untuk lagu", false},
      {"media extension followed by a letter is not a file", "Nyanyikan .mp4x bersama semua orang", true},
      {"a web address", "Lihat HTTPS://contoh.org untuk lagu ini", false},
      {"a file address", "file://C:/lagu/lirik ini bukan lirik", false},
      {"a replacement character", "Lagu rusak \xEF\xBF\xBD di tengah teks", false},
      {"fewer than 12 ascii letters", "Kasih Tuhan", false},
      {"exactly 12 ascii letters", "Kasih Tuhan!ab", true},
      {"too many suspicious characters", "Kasih setia Tuhan ### $$$ %%% &&&", false},
      {"too few printable characters", std::string("Kasih setia Tuhan kita") + std::string(3, '\x01') + "\xE2\x80\x8B\xE2\x80\x8B", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_song_text(c.text), c.expected) << c.name;
}

// A title whose whole key occurs in the memo's key scores 100. Otherwise the score is the share of
// its tokens found, times 80, cut down to an integer: 1 of 2 gives 40, 2 of 3 gives 53. Repeated
// tokens count again, so "Kasih Kasih Setia" against "kasih" is 2 of 3 and not 1 of 2.
TEST(TitleScore, ContainedKeysScoreFullTokensScoreTheirShare) {
  struct Case {
    const char* title;
    const char* memo;
    int expected;
  };
  const std::vector<Case> cases = {
      {"Amazing Grace!", "amazing grace how sweet the sound", 100},
      {"Kasih Setia Tuhan", "Setia dan kasih", 53},   // 2 of 3 tokens: 2/3 x 80 truncated
      {"Kasih Setia", "kasih saja", 40},              // 1 of 2
      {"Kasih Kasih Setia", "kasih", 53},             // tokens counted with repetition
      {"Abc", "abc abc abc", 0},                      // title key shorter than 4
      {"A B C D", "abcd", 100},                       // key contained even without tokens
      {"A B C D", "dcba", 0},                         // no token longer than one character
      {"Kasih", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(title_match_score(c.title, c.memo), c.expected) << c.title << " / " << c.memo;
}

TEST(TitleScore, MatchKeyKeepsOnlyLowerAsciiLettersAndDigits) {
  EXPECT_EQ(match_key("Amazing Grace! (2)"), "amazinggrace2");
  // The two UTF-8 bytes of the accented capital are dropped, not folded to a plain e.
  EXPECT_EQ(match_key("\xC3\x89l"), "l");
}

}  // namespace
}  // namespace vesperon::easyworship

namespace vesperon::easyworship {
namespace {

// The one-pass scoring of many titles against many memos gives exactly the pairs the plain score gives.
TEST(TitleScore, ScoringAllPairsAtOnceAgreesWithThePlainScore) {
  // "kasihsetia" equals two other words joined, so keys can match across word borders. The
  // one-letter and one-digit entries produce tokens too short to count.
  const char* const WORDS[] = {"kasih", "setia", "bapa", "kami", "ya", "a", "tuhan", "kasihsetia", "12", "1", "amin"};
  std::uint32_t seed = 7;
  // The comma first advances the seed, with unsigned wraparound, then yields 15 of its upper bits,
  // a number from 0 to 32767.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  auto text = [&](int words) {
    std::string out;
    for (int i = 0; i < words; ++i) out += std::string(WORDS[next() % std::size(WORDS)]) + (next() % 3 ? " " : "");
    return out;
  };
  std::vector<std::string> titles, memos, keys;
  for (int i = 0; i < 60; ++i) titles.push_back(text(1 + static_cast<int>(next() % 4)));
  // The word count runs from 0 to 11, so empty memos can take part as well.
  for (int i = 0; i < 40; ++i) memos.push_back(text(static_cast<int>(next() % 12)));
  // score_pairs takes memo keys that are already normalized. Keys keep the order of memos, so the
  // memo index means the same on both sides.
  for (const auto& memo : memos) keys.push_back(match_key(memo));
  // Sets make the comparison independent of the order in which score_pairs reports its pairs.
  std::set<std::tuple<int, std::size_t, std::size_t>> expected, got;
  for (std::size_t t = 0; t < titles.size(); ++t)
    for (std::size_t m = 0; m < memos.size(); ++m)
      if (const int score = title_match_score(titles[t], memos[m]); score >= 45) expected.emplace(score, t, m);
  for (const auto& pair : detail::score_pairs(titles, keys, 45)) got.emplace(pair.score, pair.title, pair.memo);
  EXPECT_EQ(got, expected);
  EXPECT_GT(expected.size(), 20u) << "the cases must reach the threshold often enough to mean something";
}

}  // namespace
}  // namespace vesperon::easyworship
