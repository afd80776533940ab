// RTF to lyrics text, the HTML references inside it, and the text cleaning of SQLite column values.
#include <gtest/gtest.h>

#include "easyworship/easyworship.hpp"
#include "easyworship/sqlite_text.hpp"

namespace vesperon::easyworship {
namespace {

// The input is a std::string and not a C string because one case contains a NUL character in the
// middle.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(RtfToText, EachStepGivesTheLyricsOfItsCase) {
  // Negative escapes have 65536 added: -3913 becomes 61623, which is F0B7 in hex. The character
  // after an escape is dropped only when it is a question mark. Some expected strings are split in
  // two because a hex escape would otherwise swallow a following letter such as A or d.
  const std::vector<Case> cases = {
      {"empty input", "", ""},
      {"hex escape E9 is e acute", R"({\rtf1 Caf\'e9 untuk semua})", "Caf\xC3\xA9 untuk semua"},
      {"unicode 8364 is the euro sign", R"({\rtf1 Harga \u8364? lima})", "Harga \xE2\x82\xAC lima"},
      {"negative unicode counts from 65536", R"({\rtf1 Titik \u-3913?A})", "Titik \xEF\x82\xB7" "A"},
      {"fallback character other than ? stays", R"({\rtf1 Kata \u233e lain})", "Kata \xC3\xA9" "e lain"},
      {"hex 80 to 9F fall into the removed controls", R"({\rtf1 a\'80b\'9fc\'a0d})", "abc\xC2\xA0" "d"},
      {"paragraphs and line breaks", "{\\rtf1\\pard Baris satu\\par Baris dua\\line Baris tiga}", "Baris satu\nBaris dua\nBaris tiga"},
      {"header groups with one nested level go",
       R"({\rtf1{\fonttbl{\f0 Arial;}{\f1 Tahoma;}}{\colortbl;\red0\green0\blue0;}{\stylesheet{\s0 Normal;}}Isi lagu})",
       "Isi lagu"},
      {"ignorable destinations go", R"({\rtf1{\*\generator Riched20 10.0;}{\*\x{nested}}Isi lagu})", "Isi lagu"},
      {"stray starred words go", R"({\rtf1 \*keyword Isi})", "Isi"},
      {"control words with numbers and one space", R"({\rtf1\ansi\deff0\fs-24 Kasih\b0  setia})", "Kasih setia"},
      {"three or more line feeds become one blank line", "{\\rtf1 Satu\\par\\par\\par\\par Dua}", "Satu\n\nDua"},
      {"lines of only symbols are dropped, blank lines stay", "{\\rtf1 Satu\\par ***\\par\\par Dua}", "Satu\n\nDua"},
      {"CR LF and trailing blanks", "{\\rtf1 Satu  \r\nDua\rTiga}", "Satu\nDua\nTiga"},
      {"NUL characters are removed", std::string("{\\rtf1 Sa\0tu}", 13), "Satu"},
      {"html references of every kind", R"({\rtf1 A &amp; B &#233; &#x20AC; &eacute &notit; &bogus;})",
       "A & B \xC3\xA9 \xE2\x82\xAC \xC3\xA9 \xC2\xACit; &bogus;"},
      {"latin-1 bytes decode one per character", "{\\rtf1 Ma\xF1" "ana}", "Ma\xC3\xB1" "ana"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.input), c.expected) << c.name;
}

TEST(RtfToText, DamagedUnicodeEscapesNeverStopTheText) {
  // An escape that gives no valid character disappears together with its question mark, leaving
  // the blanks on both sides. In the last case -10179 and -8704 become D83D and DE00, which
  // combine into the single code point 1F600.
  const std::vector<Case> cases = {
      {"number past the last code point", R"({\rtf1 Awal \u99999999999999999999? akhir})", "Awal  akhir"},
      {"lone high surrogate", R"({\rtf1 Awal \u55357? akhir})", "Awal  akhir"},
      {"lone low surrogate", R"({\rtf1 Awal \u56832? akhir})", "Awal  akhir"},
      {"surrogate pair becomes one character", R"({\rtf1 Senyum \u-10179?\u-8704? ya})", "Senyum \xF0\x9F\x98\x80 ya"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.input), c.expected) << c.name;
}

TEST(RtfToText, TextInputIsTakenAsUtf8) {
  // The three bytes of the note sign stay one character here, while rtf_to_text would take each
  // byte as a Latin-1 character of its own.
  EXPECT_EQ(rtf_text_to_text("{\\rtf1 Sukacita \xE2\x99\xAA ya}"), "Sukacita \xE2\x99\xAA ya");
  EXPECT_EQ(rtf_text_to_text(""), "");
}

TEST(CleanText, ColumnValuesLoseTagsAndMarks) {
  // The blank after \par stays in this function, giving "Tebal\n Baris", whereas rtf_to_text
  // consumes it. Closing tags match in any case and with a blank before the bracket, and an
  // invalid byte is removed without a replacement character.
  const std::vector<Case> cases = {
      {"html line break between words", "Kasih<br/>Setia", "Kasih\nSetia"},
      {"paragraph ends and other tags", "<p>Satu</P ><b>Dua</b>", "Satu\nDua"},
      {"ampersand reference", "Tom &amp; Jerry", "Tom & Jerry"},
      {"rtf marks", "{\\b Tebal}\\par Baris", "Tebal\n Baris"},
      {"blank runs and crlf", "A\r\n\r\n\r\n\r\nB  ", "A\n\nB"},
      {"invalid utf-8 dropped", "Ka\xFFsih", "Kasih"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace vesperon::easyworship
