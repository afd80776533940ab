#include "lyrics/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesperon::lyrics {
namespace {

using Slides = std::vector<Slide>;

Slide slide(std::string text, std::string label, std::int64_t index) { return Slide{std::move(text), std::move(label), index}; }

TEST(SplitLyrics, MarkerLinesLabelTheirBlocks) {
  struct Case {
    const char* marker;
    const char* label;
  };
  // The marker line as typed and the label its slide must carry.
  const Case cases[] = {
      {"VERSE 1", "Verse 1"},   {"[v 2]", "Verse 2"},   {"v2", "V2"},          {"Bait 3:", "Verse 3"},
      {"bait3", "Bait3"},       {"(Ref)", "Reff"},      {"Refrain", "Chorus"}, {"refrein 2", "Reff 2"},
      {"KOOR", "Chorus"},       {"Solo", "Instrumental"}, {"pre chorus", "Pre chorus"}, {"Pre-Reff", "Pre-Reff"},
      {"post-chorus", "Post-Chorus"}, {"outro.", "Outro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    EXPECT_EQ(split_lyrics(std::string(c.marker) + "\nHaleluya"), (Slides{slide("Haleluya", c.label, 0)}));
  }
}

TEST(SplitLyrics, WhichLinesAreMarkers) {
  struct Case {
    const char* line;
    bool marker;
  };
  const Case cases[] = {
      {"[Chorus]", true},
      {"(Chorus)", true},
      {"Chorus:", true},
      {"chorus 2.", true},
      {"   CHORUS   ", true},
      {"Interlude)", true},
      {"Prechorus", true},
      {"[ Bridge ]", true},
      {"Verse\xC2\xA0" "2", true},           // no-break space between word and number
      {"Verse \xD9\xA2", true},              // ARABIC-INDIC DIGIT TWO is a decimal digit
      {"\xE2\x84\xAAoor", true},             // KELVIN SIGN matches "k" without regard to case
      {"Vamp", true},
      {"coda:", true},
      {"Ending", true},
      {"[tag]", true},
      {"Hook 2", true},
      {"ayat3", true},
      {"post chorus", true},
      {"Intro", true},
      {"instrumental.", true},
      {"OUTRO", true},
      {"V", true},
      {"v :", true},
      {"va", false},
      {"Verses", false},
      {"Kasih setia", false},
      {"Chorus (x2)", false},
      {"Bridge 2", false},
      {"Pre-Chorus 2", false},
      {"[Verse 1] Amazing grace", false},
      {"(2x)", false},
      {"Verse 1: Amazing grace", false},
      {"Chorus::", false},
      {"Reffrain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Slides slides = split_lyrics(std::string(c.line) + "\nHaleluya");
    ASSERT_EQ(slides.size(), 1u);
    if (c.marker) {
      EXPECT_EQ(slides[0].text, "Haleluya");
      EXPECT_NE(slides[0].label, "");
    } else {
      // Not a marker: stays in the text exactly as written (trimmed), brackets and all.
      EXPECT_EQ(slides[0].text, std::string(c.line) + "\nHaleluya");
      EXPECT_EQ(slides[0].label, "");
    }
  }
}

TEST(SplitLyrics, BlocksSeparateAtBlankLinesWhateverTheLineEnds) {
  const Slides expected{slide("Satu\nDua", "", 0), slide("Tiga", "", 1), slide("Empat", "", 2)};
  const char* variants[] = {
      "Satu\nDua\n\nTiga\n\nEmpat",
      "Satu\r\nDua\r\n\r\nTiga\r\n\r\nEmpat\r\n",
      "Satu\rDua\r\rTiga\r\rEmpat",
      "Satu\nDua\n\n\n\nTiga\n \t \n\nEmpat",      // three blank lines; a blank line of spaces and tabs
      "\n\n  Satu  \n\tDua\t\n\nTiga\n\xE3\x80\x80\nEmpat\n\n",  // IDEOGRAPHIC SPACE on a blank line
  };
  for (const char* lyrics : variants) {
    SCOPED_TRACE(testing::PrintToString(std::string(lyrics)));
    EXPECT_EQ(split_lyrics(lyrics), expected);
  }
  // A single line feed never separates blocks; spaces inside a line stay.
  EXPECT_EQ(split_lyrics("Satu  dua\nTiga"), (Slides{slide("Satu  dua\nTiga", "", 0)}));
}

TEST(SplitLyrics, NoVisibleTextGivesNoSlide) {
  EXPECT_TRUE(split_lyrics(std::nullopt).empty());
  EXPECT_TRUE(split_lyrics("").empty());
  EXPECT_TRUE(split_lyrics(" \r\n\t\n\xC2\xA0").empty());
}

TEST(SplitLyrics, MarkerOnlyBlocks) {
  // At the top: an empty slide with the label, and the label goes on to the next block.
  EXPECT_EQ(split_lyrics("Verse 1\n\nAmazing grace\nHow sweet"),
            (Slides{slide("", "Verse 1", 0), slide("Amazing grace\nHow sweet", "Verse 1", 1)}));
  // Further down: no slide, and the next slide's index skips the marker block.
  EXPECT_EQ(split_lyrics("Satu\n\n[Chorus]\n\nDua\n\nTiga"),
            (Slides{slide("Satu", "", 0), slide("Dua", "Chorus", 2), slide("Tiga", "Chorus", 3)}));
  // Several markers in one block: the last one wins.
  EXPECT_EQ(split_lyrics("Intro\nVerse 2\n\nSatu"), (Slides{slide("", "Verse 2", 0), slide("Satu", "Verse 2", 1)}));
}

TEST(SplitLyrics, MarkerInsideABlockLabelsTheWholeBlockAndStaysInForce) {
  EXPECT_EQ(split_lyrics("Verse 1\nSatu\n\nDua\nReff\nTiga\n\nEmpat\n\nBridge\nLima"),
            (Slides{slide("Satu", "Verse 1", 0), slide("Dua\nTiga", "Reff", 1), slide("Empat", "Reff", 2),
                    slide("Lima", "Bridge", 3)}));
}

TEST(SplitLyrics, ASharedSplitterGivesTheSameSlides) {
  // Markers and look-alikes repeated across songs, in both roles, so remembered judgements are reused.
  const std::vector<std::string> songs{
      "Verse 1\nSatu\n\n[Chorus]\nDua", "Chorus\n\nTiga\n\nVerse 1\nEmpat", "Chorus (x2)\nVerse 1",
      "v2\nLima\n\n(Ref)\nEnam", "Bridge 2\nBridge\nTujuh", "Verse 1\nSatu\n\n[Chorus]\nDua", "", "Tag"};
  LyricsSplitter splitter;
  for (int round = 0; round < 2; ++round)
    for (const std::string& lyrics : songs) {
      SCOPED_TRACE(lyrics);
      EXPECT_EQ(splitter.split(lyrics), split_lyrics(lyrics));
    }
  EXPECT_THROW(splitter.split("\xC3"), LyricsEncodingError);
}

TEST(SplitLyrics, InvalidUtf8IsRefused) {
  EXPECT_THROW(split_lyrics("Satu\xC3"), LyricsEncodingError);
  EXPECT_THROW(normalize_section_label("\xFFverse"), LyricsEncodingError);
}

TEST(NormalizeSectionLabel, ReplacementsAndTitleCase) {
  struct Case {
    std::optional<std::string_view> label;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \t ", ""},
      {"  verse \t  2  ", "Verse 2"},
      {"VERSE2", "Verse2"},
      {"pre-chorus", "Pre-Chorus"},
      {"V 3", "Verse 3"},
      {"REFF", "Reff"},
      {"ref", "Reff"},
      {"refrain", "Chorus"},
      {"refrein", "Reff"},
      {"hook  B", "Chorus B"},
      {"bridge aKHIR", "Bridge aKHIR"},  // only the first word changes
      {"\xC3\x89TAPE un", "\xC3\x89tape un"},
      {"\xC3\xA9tape-\xC3\xA9t\xC3\xA9", "\xC3\x89tape-\xC3\x89t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label ? std::string(*c.label) : "<absent>");
    EXPECT_EQ(normalize_section_label(c.label), c.expected);
  }
}

TEST(Slides, BuilderNormalisesAndJsonKeepsKeyOrder) {
  EXPECT_EQ(make_slide("Satu", "koor", 4), slide("Satu", "Chorus", 4));
  EXPECT_EQ(make_slide("Satu"), (Slide{"Satu", "", std::nullopt}));
  EXPECT_EQ(util::dump_compact(slide_to_json(slide("Satu", "Verse", 2))),
            R"({"text":"Satu","label":"Verse","block_index":2})");
  EXPECT_EQ(util::dump_compact(slides_to_json({placeholder_slide()})),
            R"([{"text":"Lirik belum tersedia.","label":"","block_index":null}])");
}

}  // namespace
}  // namespace vesperon::lyrics
