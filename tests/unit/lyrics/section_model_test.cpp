/*
 * Tests the builder that turns songs' lyrics into a hashed naive Bayes model of section labels.
 * The cases climb with the pipeline: text is normalised and cut into features, features hash into
 * 512 buckets, blocks are judged as markers or text, a song yields labelled examples and a label
 * sequence, and all songs together yield the model. The last test compares a whole model with a
 * stored fixture, so a changed constant or rounding step that alters the numbers shows up there
 * even when the small cases still pass.
 */
#include "lyrics/section_model.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "lyrics/split.hpp"

namespace vesperon::lyrics {
namespace {

using util::Json;

// Binary mode keeps the fixture's bytes as stored, so line endings are not translated on Windows
// before parsing.
Json read_fixture(const std::string& name) {
  std::ifstream in(std::string(VESPERON_FIXTURES) + "/lyrics/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return Json::parse(buffer.str());
}

Json songs_of(const std::vector<std::string>& lyrics) {
  Json songs = Json::array();
  for (const std::string& text : lyrics) songs.push_back(Json{{"lyrics", text}});
  return songs;
}

// The copies are not merged by the builder: twelve equal songs give twelve examples of each label,
// which is what the threshold tests rely on.
std::vector<std::string> repeat(const std::string& lyrics, int times) { return std::vector<std::string>(times, lyrics); }

TEST(SectionFeatures, AmazingGrace) {
  // Order matters in this comparison: words, then word pairs, then three-character and
  // four-character pieces, with the space written as an underscore. "amazing grace" has 13
  // characters, so it gives 11 pieces of three and 10 of four.
  const std::vector<std::string> expected{
      "w:amazing", "w:grace", "b:amazing_grace",
      "c:ama", "c:maz", "c:azi", "c:zin", "c:ing", "c:ng_", "c:g_g", "c:_gr", "c:gra", "c:rac", "c:ace",
      "c:amaz", "c:mazi", "c:azin", "c:zing", "c:ing_", "c:ng_g", "c:g_gr", "c:_gra", "c:grac", "c:race"};
  EXPECT_EQ(section_features("Amazing grace!"), expected);
  EXPECT_EQ(section_features("  ! ? "), std::vector<std::string>{});
  // One word makes no pair, and two characters are too short for a three-character piece.
  EXPECT_EQ(section_features("ab"), (std::vector<std::string>{"w:ab"}));
}

TEST(SectionFeatures, TextNormalisation) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // without the break, the "be" of "ber" would join the escape before it.
  const Case cases[] = {
      {"Amazing  GRACE,\nhow\tsweet", "amazing grace how sweet"},
      {"Caf\xC3\xA9 NA\xC3\x8FVE \xC3\xBC" "ber", "cafe naive uber"},        // accents dropped, not split
      {"\xC4\xB0sa's kasih-Mu 2x", "isa s kasih mu 2x"},                    // dotted capital I lowers to i
      {"stra\xC3\x9F" "e \xE2\x80\x94 \xCE\xB1\xCE\xB2 ok", "stra e ok"},  // no ASCII letter: a separator
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_feature_text(c.text), c.expected);
  }
}

TEST(SectionFeatures, FnvBuckets) {
  // Published FNV-1a 32-bit vectors: "" 0x811c9dc5, "a" 0xe40c292c, "foobar" 0xbf9cf968.
  EXPECT_EQ(feature_bucket(""), 0x811c9dc5u % 512);
  // 512 is a power of two, so the bucket is the low nine bits of the hash: 0xe40c292c gives 0x12c,
  // bucket 300.
  EXPECT_EQ(feature_bucket("a"), 0xe40c292cu % 512);
  EXPECT_EQ(feature_bucket("foobar"), 0xbf9cf968u % 512);
}

TEST(SectionBlocks, WhichBlocksAreMarkers) {
  struct Case {
    const char* block;
    std::optional<std::string_view> label;
  };
  // This rule is narrower than the slide splitter's. "(Chorus)", "Intro" and "Prechorus" label
  // slides in split_lyrics but are plain text here, so the two sets of markers must not be merged
  // without changing the model.
  const Case cases[] = {
      {"[Chorus]", "chorus"},
      {"CHORUS 2:", "chorus"},
      {"Pre-Chorus", "prechorus"},
      {"pre reff", "prechorus"},
      {"[Pre - - Reff 2]", "prechorus"},
      {"Reff", "chorus"},
      {"ref.", "chorus"},
      {"Verse 3)", "verse"},
      {"  bait\t1 - ", "verse"},
      {"Ayat", "verse"},
      {"Refrein", "chorus"},
      {"koor", "chorus"},
      {"Hook", "chorus"},
      {"Bridge", "bridge"},
      {"tag", "tag"},
      {"[outro]", "outro"},
      {"[\nChorus\n]", "chorus"},
      {"(Chorus)", std::nullopt},
      {"Intro", std::nullopt},
      {"V1", std::nullopt},
      {"Prechorus", std::nullopt},
      {"Verse 1\nAmazing grace", std::nullopt},
      {"Chorus (x2)", std::nullopt},
      {"Solo", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(section_block_label(c.block), c.label);
  }
}

TEST(SectionBlocks, ExamplesAndSequenceOfASong) {
  // The opening block has no label yet and is dropped. "Verse 1" followed by more text in its
  // block is not a marker, so that block becomes a chorus example. The closing "Chorus" has no
  // text after it and adds no example.
  const std::string lyrics =
      "Before any marker\n\nVerse 1\n\nfirst verse\n\n[Verse 2]\n\nsecond verse\nline two\n\n \n\n"
      "Chorus\n\nVerse 1\nnot a marker here\n\nChorus\n";
  const SongSections sections = song_sections(lyrics);
  EXPECT_EQ(sections.examples, (std::vector<SectionExample>{{"verse", "first verse"},
                                                            {"verse", "second verse\nline two"},
                                                            {"chorus", "Verse 1\nnot a marker here"}}));
  // Neighbouring equal labels collapse: verse, verse, chorus, chorus becomes verse, chorus.
  EXPECT_EQ(sections.sequence, (std::vector<std::string>{"verse", "chorus"}));

  // With every line feed turned into a carriage return and line feed, the examples must still
  // match exactly, so no carriage return may remain inside a text of several lines.
  std::string crlf;
  for (char c : lyrics) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const SongSections windows = song_sections(crlf);
  EXPECT_EQ(windows.examples, sections.examples);
  EXPECT_EQ(windows.sequence, sections.sequence);
  EXPECT_THROW(song_sections("Verse\n\n\xC3("), LyricsEncodingError);
}

TEST(SectionModel, NotReadyModels) {
  // No marker anywhere (and nothing at all): nothing is counted.
  for (const Json& songs : {songs_of({"just words\n\nmore words", "(Chorus)\n\nla la"}), Json(nullptr), Json::array()}) {
    // Comparing the written text also fixes the key order and the constants. A model that is not
    // ready still carries every key, with empty tables.
    EXPECT_EQ(util::dump_compact(build_lyric_section_model(songs)),
              R"({"version":2,"type":"hashed_multinomial_nb","buckets":512,"ready":false,"labels":[],)"
              R"("examples":{},"minimum_confidence":0.82,"minimum_margin":0.22,"reference_sequences":6,)"
              R"("log_prior":{},"log_probability":{},"log_start_probability":{},"log_transition_probability":{}})");
  }
  // Twelve verses but only eleven choruses: only "verse" is used, and that is not enough.
  std::vector<std::string> lyrics = repeat("Verse\n\nsatu dua\n\nChorus\n\ntiga empat", 11);
  lyrics.push_back("Verse\n\nlima enam");
  const Json model = build_lyric_section_model(songs_of(lyrics));
  EXPECT_FALSE(model["ready"].get<bool>());
  EXPECT_EQ(model["labels"], Json::array({"verse"}));
  // The counts keep labels that fell short: chorus shows 11 here although "labels" leaves it out.
  EXPECT_EQ(util::dump_compact(model["examples"]), R"({"verse":12,"chorus":11})");
  for (const char* key : {"log_prior", "log_probability", "log_start_probability", "log_transition_probability"})
    EXPECT_EQ(model[key], Json::object()) << key;
}

// The marked songs stand at places 2001 to 2012 in one list and 1 to 12 in the other. Both lists
// hold 2012 songs, so a list that is too long is cut, not refused.
TEST(SectionModel, OnlyTheFirst2000SongsCount) {
  std::vector<std::string> plain = repeat("no markers here", 2000);
  std::vector<std::string> marked = repeat("Verse\n\nsatu\n\nChorus\n\ndua", 12);
  std::vector<std::string> late = plain;
  late.insert(late.end(), marked.begin(), marked.end());
  EXPECT_FALSE(build_lyric_section_model(songs_of(late))["ready"].get<bool>());
  std::vector<std::string> early = marked;
  early.insert(early.end(), plain.begin(), plain.end());
  EXPECT_TRUE(build_lyric_section_model(songs_of(early))["ready"].get<bool>());
}

TEST(SectionModel, UnusedLabelsLeaveTheSequencesAsDescribed) {
  const std::vector<std::string> base = repeat("Verse\n\nsatu\n\nChorus\n\ndua", 12);
  const Json without = build_lyric_section_model(songs_of(base));
  // A model that is not ready has empty tables, which would leave the comparisons below without
  // numbers.
  ASSERT_TRUE(without["ready"].get<bool>());

  // "tag" has one example, so it is not used: verse, tag, verse counts a verse to verse transition.
  std::vector<std::string> with_tag = base;
  with_tag.push_back("Verse\n\na\n\nTag\n\nb\n\nVerse\n\nc");
  const Json tagged = build_lyric_section_model(songs_of(with_tag));
  EXPECT_EQ(tagged["labels"], Json::array({"verse", "chorus"}));
  // In the baseline a verse is followed only by a chorus. Neighbours are collapsed before unused
  // labels are removed, so the two verses around the tag survive as a pair and raise this value.
  EXPECT_GT(tagged["log_transition_probability"]["verse"]["verse"].get<double>(),
            without["log_transition_probability"]["verse"]["verse"].get<double>());

  // A song that starts with an unused label adds no start count at all.
  std::vector<std::string> tag_first = base;
  tag_first.push_back("Tag\n\nb\n\nVerse\n\nc");
  // The tables must be equal, so the verse after the tag may not be taken as the song's start in
  // its place.
  EXPECT_EQ(build_lyric_section_model(songs_of(tag_first))["log_start_probability"],
            without["log_start_probability"]);
}

// Digits after the decimal point in the shortest form that reads back as the same number.
int decimals(double value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  const std::string text(buffer, end);
  // to_chars picks scientific notation when that is shorter, and counting characters after the
  // point would then be wrong. For -4.8520303 the text has 10 characters with the point at index
  // 2, which gives 7.
  EXPECT_EQ(text.find('e'), std::string::npos) << text;
  const auto dot = text.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// Walks both trees by the type of the expected value and builds a path such as model.labels[0] for
// the failure message. A failed ASSERT leaves only the current call, so sibling branches are still
// compared.
void expect_close(const Json& actual, const Json& expected, const std::string& where) {
  if (expected.is_number_float()) {
    ASSERT_TRUE(actual.is_number()) << where;
    // Allows a difference of a few units in the last place, since logarithms may differ slightly
    // between maths libraries.
    EXPECT_DOUBLE_EQ(actual.get<double>(), expected.get<double>()) << where;
  } else if (expected.is_object()) {
    ASSERT_TRUE(actual.is_object()) << where;
    std::vector<std::string> actual_keys, expected_keys;
    for (const auto& [key, value] : actual.items()) actual_keys.push_back(key);
    for (const auto& [key, value] : expected.items()) expected_keys.push_back(key);
    // Keys are compared in iteration order, and a mismatch stops here before a missing key is
    // looked up below.
    ASSERT_EQ(actual_keys, expected_keys) << where;
    for (const auto& [key, value] : expected.items()) expect_close(actual[key], value, where + "." + key);
  } else if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array()) << where;
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t i = 0; i < expected.size(); ++i)
      expect_close(actual[i], expected[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(actual, expected) << where;
  }
}

TEST(SectionModel, GoldenLibrary) {
  const Json model = build_lyric_section_model(read_fixture("section_model_songs.json"));
  expect_close(model, read_fixture("section_model_expected.json"), "model");

  // Without this check the loops below would pass over empty tables and prove nothing.
  ASSERT_TRUE(model["ready"].get<bool>());
  for (const auto& [label, row] : model["log_probability"].items()) {
    ASSERT_EQ(row.size(), 512u);
    for (const Json& value : row) {
      // A log probability of zero would mean certainty, so each entry must be strictly negative,
      // and it may have at most seven decimals.
      EXPECT_LT(value.get<double>(), 0) << label;
      EXPECT_LE(decimals(value.get<double>()), 7) << label;
    }
  }
  for (const auto& [label, value] : model["log_start_probability"].items()) {
    EXPECT_LT(value.get<double>(), 0) << label;
    EXPECT_LE(decimals(value.get<double>()), 7) << label;
  }
  for (const auto& [from, row] : model["log_transition_probability"].items())
    for (const auto& [to, value] : row.items()) {
      EXPECT_LT(value.get<double>(), 0) << from << to;
      EXPECT_LE(decimals(value.get<double>()), 7) << from << to;
    }
}

}  // namespace
}  // namespace vesperon::lyrics
