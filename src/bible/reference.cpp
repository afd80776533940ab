/*
 * Parses a typed scripture reference and collects the verses it names from a stored Bible
 * document. parse_reference works on the text alone, splitting it into book, chapter and verse
 * ranges without knowing whether they exist. lookup_passage then resolves those parts against one
 * document and builds the JSON result. Both report failure by throwing ReferenceError, so a caller
 * never gets a partial passage.
 */
#include "bible/reference.hpp"

#include <algorithm>
#include <cctype>

#include "bible/bible_document.hpp"
#include "bible/book_names.hpp"

namespace vesperon::bible {
namespace {

constexpr const char* NOT_A_REFERENCE = "Referensi ayat tidak dikenali. Contoh: Yoh 3:16 atau Mzm 23.";

// Compares ASCII directly, as std::isdigit is undefined for the negative char values that UTF-8
// bytes can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Dashes of every kind read as "-", the full stop between chapter and verse as ":".
std::string plain_separators(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These are the UTF-8 bytes of the en dash and the em dash. Near the end substr just returns
    // fewer bytes, which match neither.
    if (text.substr(i, 3) == "\xE2\x80\x93" || text.substr(i, 3) == "\xE2\x80\x94") {
      out.push_back('-');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Reads one number at `i` and leaves `i` after it and any spaces around it, so "16 - 18" parses
// like "16-18". A seventh digit is refused, which keeps std::stoll far from overflow.
long long read_number(std::string_view text, std::size_t& i) {
  while (i < text.size() && text[i] == ' ') ++i;
  const std::size_t start = i;
  while (i < text.size() && is_digit(text[i]) && i - start < 6) ++i;
  if (i == start || (i < text.size() && is_digit(text[i]))) throw ReferenceError(NOT_A_REFERENCE);
  const long long n = std::stoll(std::string(text.substr(start, i - start)));
  while (i < text.size() && text[i] == ' ') ++i;
  return n;
}

// Turns "1-3,5" into {1,3} and {5,5}, in typed order and without merging overlaps. Empty text or a
// trailing comma is refused, because read_number then finds no digit.
std::vector<VerseRange> parse_verses(std::string_view text) {
  std::vector<VerseRange> ranges;
  std::size_t i = 0;
  while (true) {
    VerseRange range;
    range.first = read_number(text, i);
    range.last = range.first;
    if (i < text.size() && text[i] == '-') {
      ++i;
      range.last = read_number(text, i);
    }
    if (range.first < 1 || range.last < range.first) throw ReferenceError(NOT_A_REFERENCE);
    ranges.push_back(range);
    if (i == text.size()) return ranges;
    if (text[i] != ',' && text[i] != ';') throw ReferenceError(NOT_A_REFERENCE);
    ++i;
  }
}

// Matches the stored number, not the position. The pointer refers into `book`; null means there is
// no such chapter.
const util::Json* find_chapter(const util::Json& book, long long number) {
  for (const auto& chapter : book["chapters"])
    if (chapter["number"] == number) return &chapter;
  return nullptr;
}

std::string verses_text(const std::vector<VerseRange>& ranges) {
  std::string out;
  for (const auto& range : ranges) {
    if (!out.empty()) out += ",";
    out += std::to_string(range.first);
    if (range.last != range.first) out += "-" + std::to_string(range.last);
  }
  return out;
}

}  // namespace

Reference parse_reference(std::string_view typed) {
  const std::string text = collapse_whitespace(plain_separators(typed));
  // The chapter is the last number before the verse part; the book is everything before it, so
  // numbered books ("1 Kor 13", "1Kor 13") keep their number.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    // "13.4" as chapter and verse; a full stop after a book abbreviation ("Kej. 1") is not one.
    for (std::size_t pos = text.size(); pos-- > 1;) {
      // `pos` runs from the last character down to 1, so text[pos - 1] exists. "Yoh 3.16" splits
      // into "Yoh 3" and "16".
      if (text[pos] == '.' && is_digit(text[pos - 1]) && pos + 1 < text.size() && is_digit(text[pos + 1])) {
        colon = pos;
        break;
      }
    }
  }
  const std::string head = colon == std::string::npos ? text : text.substr(0, colon);
  std::size_t end = head.size();
  while (end > 0 && head[end - 1] == ' ') --end;
  // Walks back over the final digits: "1Kor 13" leaves "1Kor" as the book, and "Kej1" works
  // without a space.
  std::size_t start = end;
  while (start > 0 && is_digit(head[start - 1])) --start;
  // Refuses text with no final number ("Yoh") and text that is only a number ("13").
  if (start == end || start == 0) throw ReferenceError(NOT_A_REFERENCE);
  Reference reference;
  reference.book = collapse_whitespace(head.substr(0, start));
  // Stops "1 13" from being read as chapter 13 of a book called "1".
  if (reference.book.empty() || std::all_of(reference.book.begin(), reference.book.end(), [](char c) { return is_digit(c) || c == ' '; }))
    throw ReferenceError(NOT_A_REFERENCE);
  std::size_t i = start;
  reference.chapter = read_number(head, i);
  if (reference.chapter < 1 || i != head.size()) throw ReferenceError(NOT_A_REFERENCE);
  if (colon != std::string::npos) reference.verses = parse_verses(collapse_whitespace(text.substr(colon + 1)));
  return reference;
}

util::Json lookup_passage(const util::Json& document, const Reference& reference) {
  const std::string translation = document.value("translation", std::string());
  const auto book_index = find_book(document, reference.book);
  if (!book_index) throw ReferenceError("Kitab \"" + reference.book + "\" tidak ditemukan di " + translation + ".");
  const auto& book = document["books"][*book_index];
  const std::string book_name = book.value("name", std::string());
  const util::Json* chapter = find_chapter(book, reference.chapter);
  if (!chapter) throw ReferenceError("Pasal " + std::to_string(reference.chapter) + " tidak ada di kitab " + book_name + ".");

  util::Json verses = util::Json::array();
  const auto add = [&](const util::Json& verse) {
    // Tested before adding, so exactly MAX_PASSAGE_VERSES verses fit. The count runs over all
    // ranges, repeats included.
    if (verses.size() >= MAX_PASSAGE_VERSES)
      throw ReferenceError("Bagian terlalu panjang: paling banyak " + std::to_string(MAX_PASSAGE_VERSES) + " ayat sekaligus.");
    verses.push_back({{"book", book_name}, {"chapter", reference.chapter}, {"number", verse["number"]}, {"text", verse["text"]}});
  };
  const auto& all = (*chapter)["verses"];
  if (reference.verses.empty()) {
    for (const auto& verse : all) add(verse);
  } else {
    for (const auto& range : reference.verses) {
      bool found_first = false;
      // The chapter is scanned again for each range, so output follows the typed order: "5,1-3"
      // gives 5, 1, 2, 3, and an overlap such as "1-3,2" gives verse 2 twice.
      for (const auto& verse : all) {
        const long long n = verse["number"].get<long long>();
        if (n < range.first || n > range.last) continue;
        found_first = found_first || n == range.first;
        add(verse);
      }
      // Only a range's first verse must exist. An end beyond the chapter is cut off by what is
      // there: 16-99 in a chapter of 36 verses gives 16 to 36.
      if (!found_first)
        throw ReferenceError("Ayat " + std::to_string(range.first) + " tidak ada di " + book_name + " " +
                             std::to_string(reference.chapter) + ".");
    }
  }
  // Uses the document's own book name in place of the typed one, with the ranges as they were
  // asked for.
  std::string normalised = book_name + " " + std::to_string(reference.chapter);
  if (!reference.verses.empty()) normalised += ":" + verses_text(reference.verses);
  util::Json out = util::Json::object();
  out["translation"] = translation;
  out["reference"] = normalised;
  out["book"] = book_name;
  out["chapter"] = reference.chapter;
  out["verses"] = std::move(verses);
  return out;
}

}  // namespace vesperon::bible
