// The song-text test and the title match score.
#include <gtest/gtest.h>

#include "easyworship/easyworship.hpp"

namespace vesperon::easyworship {
namespace {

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
  EXPECT_EQ(match_key("\xC3\x89l"), "l");
}

}  // namespace
}  // namespace vesperon::easyworship
