/*
 * Checks the text rules for file names, slugs, user text and protocol tokens, mostly through
 * tables of input and expected output. User text follows Unicode rules for white space and case,
 * while protocol tokens are compared and trimmed as ASCII only.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace vesperon::util {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

// Separators and spaces become underscores, then leading dots and underscores go, so
// "../../etc/passwd" ends as "etc_passwd". Windows device names gain a leading underscore even
// with an extension; COM10 is not one of them. The result is empty when nothing usable remains.
TEST(SafeFileName, ReducesOutsideNamesToPlainAscii) {
  const Case cases[] = {
      {"Lagu Baru.json", "Lagu_Baru.json"},
      {"Café Ünïcode.pptx", "Cafe_Unicode.pptx"},
      {"../../etc/passwd", "etc_passwd"},
      {"a\\b/c.txt", "a_b_c.txt"},
      {"  spaced \t out  ", "spaced_out"},
      {"...hidden", "hidden"},
      {"__init__.py", "init__.py"},
      {"weird!@#$%^&*()name.mp4", "weirdname.mp4"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"LPT1.log", "_LPT1.log"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"ﬁle.txt", "file.txt"},  // compatibility ligature decomposes to ASCII
      {"日本語", ""},
      {"", ""},
      {"...", ""},
      {"_._", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.input), c.expected) << "input: " << c.input;
}

// Unlike safe_file_name, slugs drop an accented letter instead of reducing it, so "Café" gives
// "caf". An input with nothing left falls back to a fixed word, different for the two kinds.
TEST(Slugs, SongAndBibleRules) {
  const struct {
    const char* input;
    const char* song;
    const char* bible;
  } cases[] = {
      {"Amazing Grace", "amazing_grace", "amazing-grace"},
      {"  Kidung Jemaat 1 ", "kidung_jemaat_1", "kidung-jemaat-1"},
      {"--Terjemahan Baru (TB)--", "terjemahan_baru_tb", "terjemahan-baru-tb"},
      {"Café", "caf", "caf"},
      {"", "item", "bible"},
      {"!!!", "item", "bible"},
      {"\u212A", "k", "k"},  // KELVIN SIGN lower-cases to ASCII k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slugify(c.input), c.song) << c.input;
    EXPECT_EQ(bible_slug(c.input), c.bible) << c.input;
  }
}

TEST(Text, StripAndCaseRules) {
  EXPECT_EQ(strip("\u00a0 \t hi there \n\u3000"), "hi there");
  EXPECT_EQ(strip(""), "");
  // Case folding expands ß to ss, so the result can have more letters than the input.
  EXPECT_EQ(casefold("STRASSE Straße"), "strasse strasse");
  EXPECT_EQ(to_lower("ÀBC"), "àbc");
  EXPECT_TRUE(is_valid_utf8("héllo"));
  EXPECT_FALSE(is_valid_utf8("\xff\xfe"));
  // A lead byte with its continuation byte missing.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
}

// White space at both ends disappears instead of becoming a space. The invalid byte \xff is kept,
// and the run after it still collapses.
TEST(Text, CollapsingWhiteSpaceJoinsEveryRunWithOneSpace) {
  struct Case { std::string_view input, expected; };
  for (const auto& c : {Case{"  Kamera \t\n  Depan ", "Kamera Depan"}, Case{"\u00a0A\u3000\u2003B\u0085", "A B"},
                        Case{"", ""}, Case{" \t ", ""}, Case{"tanpa", "tanpa"}, Case{"x\xff  y", "x\xff y"}}) {
    EXPECT_EQ(collapse_whitespace(c.input), c.expected) << c.input;
  }
}

// The last pair is Ä and ä in UTF-8. Their second bytes differ by 0x20, just like ASCII upper and
// lower case, yet they must compare unequal.
TEST(Text, ProtocolTokensCompareAndTrimAsAscii) {
  struct Case { std::string_view a, b; bool equal; };
  for (const auto& c : {Case{"Content-Length", "content-length", true}, Case{"HOST", "host", true},
                        Case{"host", "hosts", false}, Case{"", "", true}, Case{"\xc3\x84", "\xc3\xa4", false}}) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(trim(" \t chunked \r\n"), "chunked");
  EXPECT_EQ(trim("\v\f"), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\u00a0x"), "\u00a0x");  // non-ASCII space is a user-text matter (strip)
}

}  // namespace
}  // namespace vesperon::util
