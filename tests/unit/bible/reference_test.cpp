/*
 * Follows a typed Bible reference to the verses it names: parse_reference takes the text apart,
 * and lookup_passage resolves the result against a small translation of five books. The good cases
 * compare the spelled-out reference and the verse numbers, the bad ones the exact message of the
 * ReferenceError, which either step may throw. The folding and numbering of book names are checked
 * on their own at the end.
 */
#include "bible/reference.hpp"

#include <gtest/gtest.h>

#include "bible/bible_document.hpp"
#include "bible/book_names.hpp"

namespace vesperon::bible {
namespace {

// A chapter in the nested input form, with verses 1 to `verses`. Each text repeats its number
// ("ayat 16"), so a verse taken from the wrong place can be recognised.
Json chapter(long long number, long long verses) {
  Json out = {{"number", number}, {"verses", Json::array()}};
  for (long long v = 1; v <= verses; ++v) out["verses"].push_back({{"number", v}, {"text", "ayat " + std::to_string(v)}});
  return out;
}

// Built on the first call and then shared by the tests, const so that none can change it for
// another. Mazmur holds only chapters 22 and 23, so a chapter has to be found by its number, not
// its position.
const Json& document() {
  static const Json doc = to_json(normalise_nested(Json{
      {"translation", "TB"},
      {"books",
       {{{"name", "Kejadian"}, {"abbr", "Kej"}, {"number", 1}, {"chapters", {chapter(1, 31)}}},
        {{"name", "Mazmur"}, {"abbr", "Mzm"}, {"number", 19}, {"chapters", {chapter(22, 31), chapter(23, 6)}}},
        {{"name", "Yohanes"}, {"abbr", "Yoh"}, {"number", 43}, {"chapters", {chapter(3, 36)}}},
        {{"name", "1 Korintus"}, {"abbr", "1Kor"}, {"number", 46}, {"chapters", {chapter(13, 13)}}},
        {{"name", "1 Yohanes"}, {"abbr", "1Yoh"}, {"number", 62}, {"chapters", {chapter(4, 21)}}}}}}));
  return doc;
}

std::string numbers(const Json& passage) {
  std::string out;
  for (const auto& verse : passage["verses"]) out += (out.empty() ? "" : " ") + std::to_string(verse["number"].get<long long>());
  return out;
}

TEST(References, OperatorsTypeThemInBothLanguages) {
  struct Case { std::string typed, reference, verses; };
  // The reference comes back with this translation's own book name, whatever was typed. Without
  // verses the whole chapter is meant. A range may run past the end: "3:35-99" keeps its 99 in the
  // reference but yields only verses 35 and 36.
  const Case cases[] = {
      {"Yoh 3:16-18", "Yohanes 3:16-18", "16 17 18"},
      {"Yohanes 3:16", "Yohanes 3:16", "16"},
      {"John 3:16", "Yohanes 3:16", "16"},
      {"jn 3.16", "Yohanes 3:16", "16"},
      {"Kej 1:1-3,5", "Kejadian 1:1-3,5", "1 2 3 5"},
      {"Gen 1:1 – 2", "Kejadian 1:1-2", "1 2"},
      {"Kej. 1:4", "Kejadian 1:4", "4"},
      {"1 Kor 13", "1 Korintus 13", "1 2 3 4 5 6 7 8 9 10 11 12 13"},
      {"1kor 13:4", "1 Korintus 13:4", "4"},
      {"1 Corinthians 13:1-2", "1 Korintus 13:1-2", "1 2"},
      {"1 Yoh 4:8", "1 Yohanes 4:8", "8"},
      {"Mzm 23", "Mazmur 23", "1 2 3 4 5 6"},
      {"Ps 23:1-4", "Mazmur 23:1-4", "1 2 3 4"},
      {"  MAZMUR   23 : 1 ", "Mazmur 23:1", "1"},
      {"Yohan 3:16", "Yohanes 3:16", "16"},
      {"Yo 3:16", "Yohanes 3:16", "16"},  // ambiguous among all books, unique in this translation
      {"Yoh 3:35-99", "Yohanes 3:35-99", "35 36"},
  };
  for (const auto& c : cases) {
    try {
      const Json passage = lookup_passage(document(), parse_reference(c.typed));
      EXPECT_EQ(passage["reference"], c.reference) << c.typed;
      EXPECT_EQ(numbers(passage), c.verses) << c.typed;
      EXPECT_EQ(passage["translation"], "TB");
    } catch (const ReferenceError& e) {
      ADD_FAILURE() << c.typed << ": " << e.what();
    }
  }
  const Json passage = lookup_passage(document(), parse_reference("Yoh 3:16"));
  EXPECT_EQ(passage["verses"][0], (Json{{"book", "Yohanes"}, {"chapter", 3}, {"number", 16}, {"text", "ayat 16"}}));
}

TEST(References, RefusalsSayWhatIsWrong) {
  struct Case { std::string typed, message; };
  const std::string not_a_reference = "Referensi ayat tidak dikenali. Contoh: Yoh 3:16 atau Mzm 23.";
  // Faults of form share one message; the others name the book, chapter or verse that is not
  // there. A first verse past the end is refused (3:37), unlike a range that merely ends there.
  // The length counts repeats: seven times 31 verses are 217, above the 200 allowed, though the
  // chapter has only 31.
  const Case cases[] = {
      {"", not_a_reference},
      {"Yohanes", not_a_reference},
      {"3:16", not_a_reference},
      {"Yoh 3:", not_a_reference},
      {"Yoh 3:18-16", not_a_reference},
      {"Yoh 3:16x", not_a_reference},
      {"Yoh 0", not_a_reference},
      {"Yoh 99999999:1", not_a_reference},
      {"Hesekiel 1:1", "Kitab \"Hesekiel\" tidak ditemukan di TB."},
      {"Zz 1:1", "Kitab \"Zz\" tidak ditemukan di TB."},
      {"Rom 1:1", "Kitab \"Rom\" tidak ditemukan di TB."},  // a real book this translation does not have
      {"Yoh 4", "Pasal 4 tidak ada di kitab Yohanes."},
      {"Yoh 3:37", "Ayat 37 tidak ada di Yohanes 3."},
      {"Kej 1:1-31,1-31,1-31,1-31,1-31,1-31,1-31", "Bagian terlalu panjang: paling banyak 200 ayat sekaligus."},
  };
  for (const auto& c : cases) {
    try {
      lookup_passage(document(), parse_reference(c.typed));
      ADD_FAILURE() << c.typed << ": no error";
    } catch (const ReferenceError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.typed;
    }
  }
}

TEST(BookNames, FoldCaseAccentsSpacesAndDots) {
  // Spaces, dots and hyphens drop out, so "1 Kor." and "1kor" give the same key.
  EXPECT_EQ(book_key("1 Kor."), "1kor");
  EXPECT_EQ(book_key("Hakim-hakim"), "hakimhakim");
  EXPECT_EQ(book_key("Éfesus"), "efesus");
  EXPECT_EQ(canonical_book("Wahyu"), 66);
  EXPECT_EQ(canonical_book("Revelation"), 66);
  EXPECT_EQ(canonical_book("Kidung Agung"), 22);
  EXPECT_EQ(canonical_book("song of songs"), 22);
  // Too short to settle on one book among all of them, so there is no number. The lookup of "Yo
  // 3:16" above still succeeds, because only Yohanes starts that way in its translation.
  EXPECT_FALSE(canonical_book("Yo"));
  EXPECT_FALSE(canonical_book(""));
}

}  // namespace
}  // namespace vesperon::bible
