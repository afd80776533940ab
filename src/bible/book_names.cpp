/*
 * Resolves a typed book name either to a canonical number or to a position in a document's "books"
 * array. Both sides of each comparison go through the same folding, so spelling differences
 * disappear before any test is made. find_book tries the document's exact names and abbreviations,
 * then the built-in table through canonical_book, and last a prefix of the document's names. The
 * folded table is built on first use and only read afterwards. Unknown and ambiguous names both
 * come back as an empty optional, not as an exception.
 */
#include "bible/book_names.hpp"

#include <array>
#include <initializer_list>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/text.hpp"

namespace vesperon::bible {
namespace {

// Index + 1 is the canonical book number. Indonesian names and abbreviations first, then English.
const std::array<std::initializer_list<std::string_view>, 66> BOOK_NAMES = {{
    {"Kejadian", "Kej", "Genesis", "Gen", "Gn"},
    {"Keluaran", "Kel", "Exodus", "Exod", "Ex"},
    {"Imamat", "Im", "Leviticus", "Lev", "Lv"},
    {"Bilangan", "Bil", "Numbers", "Num", "Nm"},
    {"Ulangan", "Ul", "Deuteronomy", "Deut", "Dt"},
    {"Yosua", "Yos", "Joshua", "Josh", "Jos"},
    {"Hakim-hakim", "Hakim", "Hak", "Judges", "Judg", "Jdg"},
    {"Rut", "Ruth", "Rt"},
    {"1 Samuel", "1 Sam", "1 Sm"},
    {"2 Samuel", "2 Sam", "2 Sm"},
    {"1 Raja-raja", "1 Raja", "1 Raj", "1 Kings", "1 Kgs", "1 Ki"},
    {"2 Raja-raja", "2 Raja", "2 Raj", "2 Kings", "2 Kgs", "2 Ki"},
    {"1 Tawarikh", "1 Taw", "1 Chronicles", "1 Chr", "1 Chron"},
    {"2 Tawarikh", "2 Taw", "2 Chronicles", "2 Chr", "2 Chron"},
    {"Ezra", "Ezr"},
    {"Nehemia", "Neh", "Nehemiah"},
    {"Ester", "Est", "Esther", "Esth"},
    {"Ayub", "Ayb", "Job", "Jb"},
    {"Mazmur", "Mzm", "Maz", "Psalms", "Psalm", "Ps", "Psa", "Pss"},
    {"Amsal", "Ams", "Proverbs", "Prov", "Prv", "Pr"},
    {"Pengkhotbah", "Pkh", "Ecclesiastes", "Eccl", "Eccles", "Ecc", "Qoh"},
    {"Kidung Agung", "Kid", "Song of Solomon", "Song of Songs", "Song", "Sg"},
    {"Yesaya", "Yes", "Isaiah", "Isa", "Is"},
    {"Yeremia", "Yer", "Jeremiah", "Jer"},
    {"Ratapan", "Rat", "Lamentations", "Lam"},
    {"Yehezkiel", "Yeh", "Ezekiel", "Ezek", "Ezk"},
    {"Daniel", "Dan", "Dn"},
    {"Hosea", "Hos"},
    {"Yoel", "Yl", "Joel", "Jl"},
    {"Amos", "Am"},
    {"Obaja", "Ob", "Obadiah", "Obad"},
    {"Yunus", "Yun", "Jonah", "Jon"},
    {"Mikha", "Mi", "Micah", "Mic"},
    {"Nahum", "Nah"},
    {"Habakuk", "Hab", "Habakkuk"},
    {"Zefanya", "Zef", "Zephaniah", "Zeph"},
    {"Hagai", "Hag", "Haggai"},
    {"Zakharia", "Za", "Zak", "Zechariah", "Zech"},
    {"Maleakhi", "Mal", "Malachi"},
    {"Matius", "Mat", "Matthew", "Matt", "Mt"},
    {"Markus", "Mrk", "Mark", "Mk", "Mr"},
    {"Lukas", "Luk", "Luke", "Lk"},
    {"Yohanes", "Yoh", "John", "Jn", "Jhn"},
    {"Kisah Para Rasul", "Kisah Rasul", "Kis", "Acts", "Ac"},
    {"Roma", "Rm", "Romans", "Rom"},
    {"1 Korintus", "1 Kor", "1 Corinthians", "1 Cor"},
    {"2 Korintus", "2 Kor", "2 Corinthians", "2 Cor"},
    {"Galatia", "Gal", "Galatians"},
    {"Efesus", "Ef", "Ephesians", "Eph"},
    {"Filipi", "Flp", "Fil", "Philippians", "Phil", "Php"},
    {"Kolose", "Kol", "Colossians", "Col"},
    {"1 Tesalonika", "1 Tes", "1 Thessalonians", "1 Thess", "1 Th"},
    {"2 Tesalonika", "2 Tes", "2 Thessalonians", "2 Thess", "2 Th"},
    {"1 Timotius", "1 Tim", "1 Timothy", "1 Tm"},
    {"2 Timotius", "2 Tim", "2 Timothy", "2 Tm"},
    {"Titus", "Tit", "Ti"},
    {"Filemon", "Flm", "Philemon", "Phlm", "Phm"},
    {"Ibrani", "Ibr", "Hebrews", "Heb"},
    {"Yakobus", "Yak", "James", "Jas", "Jm"},
    {"1 Petrus", "1 Ptr", "1 Pet", "1 Peter", "1 Pt"},
    {"2 Petrus", "2 Ptr", "2 Pet", "2 Peter", "2 Pt"},
    {"1 Yohanes", "1 Yoh", "1 John", "1 Jn", "1 Jhn"},
    {"2 Yohanes", "2 Yoh", "2 John", "2 Jn", "2 Jhn"},
    {"3 Yohanes", "3 Yoh", "3 John", "3 Jn", "3 Jhn"},
    {"Yudas", "Yud", "Jude", "Jud"},
    {"Wahyu", "Why", "Revelation", "Rev", "Rv", "Wahyu Yohanes"},
}};

// A missing key or a value that is not a string gives a shared empty string, so find_book can fold
// the result without testing it. The reference points into `object` and lives only as long as that
// does.
const std::string& string_member(const util::Json& object, const char* key) {
  static const std::string empty;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

// The folded keys of the table, made once.
const std::vector<std::pair<std::string, int>>& folded_names() {
  // A local static is initialised once even when several threads arrive together. Entries keep the
  // table's order, several to a book.
  static const auto table = [] {
    std::vector<std::pair<std::string, int>> out;
    for (std::size_t i = 0; i < BOOK_NAMES.size(); ++i)
      for (auto name : BOOK_NAMES[i]) out.emplace_back(book_key(name), static_cast<int>(i + 1));
    return out;
  }();
  return table;
}

// Searches by the stored number instead of using number - 1 as an index, since a document may hold
// only some books: if books[0] carries 40, number 40 gives index 0.
std::optional<std::size_t> book_with_number(const util::Json& books, int number) {
  for (std::size_t i = 0; i < books.size(); ++i) {
    const auto& n = books[i]["number"];
    if (n.is_number_integer() && n.get<long long>() == number) return i;
  }
  return std::nullopt;
}

}  // namespace

// Folds case, decomposes, then drops marks and separators: "1 Raja-raja" becomes "1rajaraja" and
// "1 Kor." becomes "1kor". Table and input must both pass through here, or equal names stop
// matching.
std::string book_key(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  folded.foldCase();
  // If ICU cannot supply the normalizer, the text goes on with case folded but not decomposed.
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(folded, status) : folded;
  icu::UnicodeString kept;
  // The index moves by the length of the code point, because one outside the basic plane takes two
  // UTF-16 units.
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // Works only after decomposition, which turns "é" into "e" and a separate accent that is
    // skipped here.
    if (u_getCombiningClass(c) != 0 || u_charType(c) == U_NON_SPACING_MARK) continue;
    if (u_isUWhiteSpace(c) || c == '.' || c == '-' || c == 0x2010 || c == 0x2011 || c == '\'') continue;
    kept.append(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::optional<int> canonical_book(std::string_view typed) {
  const std::string key = book_key(typed);
  if (key.empty()) return std::nullopt;
  // The exact pass has to finish before prefixes are tried: "Jud" is an exact entry of book 65 but
  // also begins "Judges", book 7, so prefixes alone would call it ambiguous.
  for (const auto& [name, number] : folded_names())
    if (name == key) return number;
  // A unique prefix of a name ("Yohan", "Kolo") is taken too.
  std::optional<int> found;
  // Counts bytes of the folded key. Shorter input counts only as an exact abbreviation.
  if (key.size() < 3) return found;
  for (const auto& [name, number] : folded_names()) {
    if (!name.starts_with(key)) continue;
    // Several names of one book may match: "Psal" begins both "Psalms" and "Psalm" and gives 19.
    // "Phi" begins names of books 50 and 57 and gives nothing.
    if (found && *found != number) return std::nullopt;
    found = number;
  }
  return found;
}

std::optional<std::size_t> find_book(const util::Json& document, std::string_view typed) {
  const auto books_it = document.find("books");
  if (books_it == document.end() || !books_it->is_array()) return std::nullopt;
  const auto& books = *books_it;
  const std::string key = book_key(typed);
  // Input such as "." folds to nothing and would otherwise equal the empty key of a book without
  // an abbreviation.
  if (key.empty()) return std::nullopt;
  for (std::size_t i = 0; i < books.size(); ++i) {
    if (book_key(string_member(books[i], "name")) == key || book_key(string_member(books[i], "abbr")) == key) return i;
  }
  // A name the table knows is settled here: if the document lacks that book the answer is nothing,
  // and the prefix search below is not tried.
  if (auto number = canonical_book(typed)) return book_with_number(books, *number);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < books.size(); ++i) {
    // Reached only for names the table does not know. Two bytes are enough here, but a second
    // matching book makes the result empty.
    if (key.size() >= 2 && book_key(string_member(books[i], "name")).starts_with(key)) {
      if (found) return std::nullopt;
      found = i;
    }
  }
  return found;
}

}  // namespace vesperon::bible
