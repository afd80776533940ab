/*
 * Turns parsed Bible JSON, either nested books or a flat list of verses, into one BibleDocument
 * with names, numbers and texts cleaned up. Both readers pull fields through the same helpers,
 * which accept several key names and fall back to a default or to the item's position. Verse texts
 * are collapsed and copied into the document's TextStore, whose views point into blocks that never
 * move, so a view lasts only as long as the store holding its block. Both readers then end in
 * finish_document, which drops empty chapters and books, sorts by number and rejects a document
 * with no verses left.
 */
#include "bible/bible_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "bible/text_scan.hpp"
#include "util/iso_time.hpp"
#include "util/text.hpp"

namespace vesperon::bible {
namespace {

// The Unicode White_Space property leaves out the separators 0x1C to 0x1F, so they are added here
// to agree with is_ascii_space.
bool is_space(UChar32 c) {
  return u_isUWhiteSpace(c) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F || c == 0x85;
}

// Must accept the same characters below 0x80 as is_space, because collapse_into asks this one for
// ASCII bytes and is_space for the rest.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// The value under the first key of `keys` that is present and not empty (null, "" and 0 count as
// empty, as they do for every field of the key tables).
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  // A value that is no object has no fields, so text_field ends up with its fallback; a bare
  // string in a flat verse list is skipped this way.
  if (!object.is_object()) return nullptr;
  for (auto key : keys) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    if (it->is_number() && it->get<double>() == 0) continue;
    return &*it;
  }
  return nullptr;
}

// Null, arrays and objects give an empty string, which the callers treat as missing text.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A whole float loses its fraction, so 3.0 becomes "3". The bound keeps the cast within long
    // long.
    if (std::floor(d) == d && std::abs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return value.dump();
  }
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return {};
}

// A text field by the key table, whitespace-collapsed, or `fallback`.
std::string text_field(const Json& object, std::initializer_list<std::string_view> keys, std::string fallback) {
  if (const Json* value = first_present(object, keys)) {
    // Collapsing can leave nothing of a value made of spaces alone; the fallback is then used.
    auto text = collapse_whitespace(text_of(*value));
    if (!text.empty()) return text;
  }
  return fallback;
}

// Null, zero and blank values move on to the next key: {"number": 0, "chapter": "5"} gives 5. A
// malformed number does not fall through, since number_field throws BibleError for it.
long long number_or(const Json& object, std::initializer_list<std::string_view> keys, long long position) {
  if (!object.is_object()) return position;
  for (auto key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (auto number = number_field(*it)) return *number;
  }
  return position;
}

// Items with equal numbers count as in order and keep their file order, whether or not the sort
// runs.
template <typename T>
void sort_by_number(std::vector<T>& items) {
  const auto by_number = [](const T& a, const T& b) { return a.number < b.number; };
  // Files are nearly always in order already; a stable sort would still take a buffer to find out.
  if (!std::is_sorted(items.begin(), items.end(), by_number)) std::stable_sort(items.begin(), items.end(), by_number);
}

const Json* array_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

// A verse may be an object or a bare value. The list ["A", "", "C"] gives verses 1 and 3, because
// the number of a bare value is its position.
Chapter nested_chapter(const Json& chapter, long long position, TextStore& texts) {
  Chapter out;
  out.number = number_or(chapter, {"number", "chapter"}, position);
  const Json* verses = array_member(chapter, "verses");
  // A chapter without a verse list comes back empty and is removed later by finish_book.
  if (!verses) return out;
  long long verse_position = 0;
  for (const auto& verse : *verses) {
    ++verse_position;  // skipped items still use up their position
    const std::string text = verse.is_object() ? text_field(verse, {"text"}, "") : collapse_whitespace(text_of(verse));
    if (text.empty()) continue;
    const long long number = verse.is_object() ? number_or(verse, {"number", "verse"}, verse_position) : verse_position;
    out.verses.push_back(Verse{number, texts.keep(text)});
  }
  return out;
}

Book nested_book(const Json& book, long long position, TextStore& texts) {
  Book out;
  out.name = text_field(book, {"name", "book", "bname"}, "Kitab " + std::to_string(position));
  // Needs the final name, fallback included: "Kejadian" without an abbreviation gets "Kej".
  out.abbr = text_field(book, {"abbr", "short"}, first_characters(out.name, 3));
  out.number = number_or(book, {"number", "id"}, position);
  if (const Json* chapters = array_member(book, "chapters")) {
    long long chapter_position = 0;
    for (const auto& chapter : *chapters) out.chapters.push_back(nested_chapter(chapter, ++chapter_position, texts));
  }
  return out;
}

// Most texts are already collapsed: plain ASCII without doubled, leading or trailing spaces. A
// control character or any non-ASCII byte sends the text the careful way.
bool already_collapsed(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  const char* at = text.data();
  std::size_t left = text.size();
  // Carried from block to block and into the tail loop, so two spaces split by a block boundary
  // are still noticed.
  bool space_before = false;
  // Only full blocks are read here; the byte loop below takes the remainder, so nothing past the
  // end of the text is touched.
  for (; left >= scan::BLOCK; at += scan::BLOCK, left -= scan::BLOCK) {
    const auto marks = scan::block_marks(at);
    if (marks.special | scan::doubled_spaces(marks.spaces, space_before)) return false;
    space_before = scan::last_is_space(marks.spaces);
  }
  for (; left > 0; ++at, --left) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte >= 0x80 || byte < 0x20 || (byte == ' ' && space_before)) return false;
    space_before = byte == ' ';
  }
  return true;
}

// Writes `text` collapsed to `out`, which has room for text.size() bytes; returns the bytes written.
std::size_t collapse_into(std::string_view text, char* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::size_t written = 0;
  bool pending_space = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    bool space;
    if (bytes[i] < 0x80) {
      space = is_ascii_space(bytes[i]);
      ++i;
    } else {
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      // U8_NEXT gives a negative value for malformed UTF-8. Such bytes are not whitespace and are
      // copied through unchanged.
      space = c >= 0 && is_space(c);
    }
    if (space) {
      // A space is only remembered here and written before the next visible character. Leading
      // whitespace is dropped because nothing has been written yet, trailing whitespace because no
      // character follows.
      pending_space = written > 0;
      continue;
    }
    if (pending_space) out[written++] = ' ';
    pending_space = false;
    std::memcpy(out + written, text.data() + start, static_cast<size_t>(i - start));
    written += static_cast<size_t>(i - start);
  }
  return written;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  if (already_collapsed(text)) return std::string(text);
  std::string out(text.size(), '\0');
  out.resize(collapse_into(text, out.data()));
  return out;
}

namespace {
// Many short texts share one allocation of this size; a longer text gets a block of its own
// length.
constexpr std::size_t TEXT_BLOCK = 256 * 1024;
}  // namespace

// Returns space for at least `size` bytes without claiming it; the caller must add what it really
// wrote to `used_`. With 262000 of 262144 bytes used, a request for 200 opens a new block and
// leaves the last 144 unused. Older blocks are not resized, so views into them stay valid.
char* TextStore::room(std::size_t size) {
  if (blocks_.empty() || capacity_ - used_ < size) {
    capacity_ = std::max(size, TEXT_BLOCK);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
    used_ = 0;
  }
  return blocks_.back().get() + used_;
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return {};
  char* out = room(text.size());
  std::memcpy(out, text.data(), text.size());
  used_ += text.size();
  return {out, text.size()};
}

// Reserves the raw length but claims only the collapsed one: " a  b " asks for 6 bytes and uses 3,
// leaving the others for the next text.
std::string_view TextStore::keep_collapsed(std::string_view raw) {
  if (raw.empty()) return {};
  char* out = room(raw.size());
  const std::size_t size = collapse_into(raw, out);
  used_ += size;
  return {out, size};
}

// Text that is already clean is returned as the same view without a copy, so the bytes behind
// `held` must live as long as the result.
std::string_view TextStore::collapse_held(std::string_view held) {
  return already_collapsed(held) ? held : keep_collapsed(held);
}

// `held` must end in a NUL. `limit` bounds the block reads, which may run past that NUL but not
// past `limit`.
std::string_view TextStore::collapse_held(const char* held, const char* limit) {
  // The quick check of already_collapsed, with the NUL (a byte below 0x20 like the controls it looks
  // for) ending the text: whichever such byte comes first tells which it is.
  bool space_before = false;
  for (const char* at = held; limit - at >= scan::BLOCK; at += scan::BLOCK) {
    const auto marks = scan::block_marks(at);
    if (const std::uint32_t stops = marks.special | scan::doubled_spaces(marks.spaces, space_before)) {
      at += scan::first(stops);
      // Another control character, a non-ASCII byte or a doubled space came before the NUL, so the
      // text goes to the general path below.
      if (*at != '\0') break;
      const std::string_view text(held, static_cast<std::size_t>(at - held));
      if (text.empty()) return {};
      // Everything before the NUL has passed the check for doubled spaces, so only the two ends
      // are left to test.
      return text.front() == ' ' || text.back() == ' ' ? keep_collapsed(text) : text;
    }
    space_before = scan::last_is_space(marks.spaces);
  }
  // Also reached when less than a full block remains before `limit`; the text is then measured up
  // to its NUL and checked from its start.
  return collapse_held(std::string_view(held));
}

// Block ownership moves while the characters stay at their addresses, so views handed out by
// `other` remain valid as long as this store lives.
void TextStore::adopt(TextStore&& other) {
  // The last block stays the one to fill, so `used_` and `capacity_` keep describing it.
  blocks_.insert(blocks_.begin(), std::make_move_iterator(other.blocks_.begin()), std::make_move_iterator(other.blocks_.end()));
  held_.insert(held_.end(), std::make_move_iterator(other.held_.begin()), std::make_move_iterator(other.held_.end()));
  // Equal counts mean this store had no blocks of its own, so the block to fill is now the last
  // one of `other`.
  if (blocks_.size() == other.blocks_.size()) {
    used_ = other.used_;
    capacity_ = other.capacity_;
  }
  other.blocks_.clear();
  other.held_.clear();
  other.used_ = other.capacity_ = 0;
}

// Counts code points rather than bytes, so a multi-byte character is not cut in half. A shorter
// text is returned whole.
std::string first_characters(std::string_view text, std::size_t count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (std::size_t n = 0; n < count && i < length; ++n) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
  }
  return std::string(text.substr(0, static_cast<size_t>(i)));
}

// Blank text and zero mean "no number", while anything else that is not a whole number throws: "
// -12 " gives -12, "0" gives nothing, "3a" and "1 2" throw.
std::optional<long long> number_text(std::string_view raw) {
  // Plain digits (every number of a well-formed file) need no collapsing and no second look.
  if (!raw.empty() && raw.size() <= 15 && std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most 15 digits reach this loop, so the sum cannot overflow a long long.
    long long n = 0;
    for (const char c : raw) n = n * 10 + (c - '0');
    return n == 0 ? std::nullopt : std::optional<long long>(n);
  }
  const auto text = collapse_whitespace(raw);
  if (text.empty()) return std::nullopt;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // Rejects a lone sign and anything over 15 characters, sign included, which also keeps
  // std::stoll below within range.
  if (i == text.size() || text.size() > 15) throw BibleError("Nomor tidak valid: " + text);
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') throw BibleError("Nomor tidak valid: " + text);
  const long long n = std::stoll(text);
  return n == 0 ? std::nullopt : std::optional<long long>(n);
}

// Gives nothing for null and zero, like number_text for strings. Booleans, arrays and objects
// throw.
std::optional<long long> number_field(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto n = value.get<long long>();
    return n == 0 ? std::nullopt : std::optional<long long>(n);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Must come before the cast: it turns away fractions such as 3.5, NaN, infinities and values
    // too large to convert.
    if (std::floor(d) != d || std::abs(d) > 1e15) throw BibleError("Nomor tidak valid: " + value.dump());
    return d == 0 ? std::nullopt : std::optional<long long>(static_cast<long long>(d));
  }
  if (value.is_string()) return number_text(value.get_ref<const std::string&>());
  throw BibleError("Nomor tidak valid: " + value.dump());
}

// Empty chapters go before the chapters are sorted. Chapters or verses that share a number are all
// kept, in file order, and not merged.
void finish_book(Book& book) {
  for (auto& chapter : book.chapters) sort_by_number(chapter.verses);
  std::erase_if(book.chapters, [](const Chapter& chapter) { return chapter.verses.empty(); });
  sort_by_number(book.chapters);
}

void finish_document(BibleDocument& document) {
  for (auto& book : document.books) finish_book(book);
  // Works only after finish_book, which may have just removed the last chapter of a book.
  std::erase_if(document.books, [](const Book& book) { return book.chapters.empty(); });
  if (document.books.empty()) throw BibleError("File Alkitab tidak berisi ayat yang bisa dibaca.");
  sort_by_number(document.books);
  document.imported_at = util::iso_local_seconds();
}

// Input without a "books" array leaves the list empty, and finish_document then throws BibleError.
BibleDocument normalise_nested(const Json& input, const DocumentDefaults& defaults) {
  BibleDocument document;
  document.translation = text_field(input, {"translation", "name", "version"}, defaults.translation);
  document.language = text_field(input, {"language"}, defaults.language);
  document.source = text_field(input, {"source"}, defaults.source);
  if (const Json* books = array_member(input, "books")) {
    long long position = 0;
    for (const auto& book : *books) document.books.push_back(nested_book(book, ++position, document.texts));
  }
  finish_document(document);
  return document;
}

// Groups rows by book name and chapter number. Names are compared exactly after collapsing, so a
// difference in case makes a separate book. A row without a chapter or verse number counts as 1.
BibleDocument normalise_flat(const Json& verses, const DocumentDefaults& defaults) {
  BibleDocument document;
  document.translation = defaults.translation;
  document.language = defaults.language;
  document.source = defaults.source;
  // Books in order of first appearance, chapters by number (finish sorts verses stably).
  std::map<std::string, std::size_t> book_index;
  // Runs parallel to document.books: the index stored in `book_index` is used for both, so the two
  // must grow together.
  std::vector<std::map<long long, std::vector<Verse>>> chapters;
  for (const auto& verse : verses) {
    std::string text = text_field(verse, {"text", "content", "teks"}, "");
    if (text.empty()) continue;
    const std::string name = text_field(verse, {"book", "book_name", "bname", "kitab"}, "Kitab");
    const long long chapter = number_or(verse, {"chapter", "chapter_number", "pasal"}, 1);
    const long long number = number_or(verse, {"verse", "verse_number", "ayat"}, 1);
    auto [it, inserted] = book_index.try_emplace(name, document.books.size());
    if (inserted) {
      // The size is read before the book is added, so the first book gets number 1.
      document.books.push_back(Book{name, first_characters(name, 3), static_cast<long long>(document.books.size()) + 1, {}});
      chapters.emplace_back();
    }
    chapters[it->second][chapter].push_back(Verse{number, document.texts.keep(text)});
  }
  // The map hands out chapters in ascending number order, and each verse list is moved rather than
  // copied.
  for (std::size_t b = 0; b < document.books.size(); ++b)
    for (auto& [number, list] : chapters[b]) document.books[b].chapters.push_back(Chapter{number, std::move(list)});
  finish_document(document);
  return document;
}

// Writes keys that normalise_nested reads, so the result can be read in again; only "imported_at"
// is then set anew by finish_document.
Json to_json(const BibleDocument& document) {
  Json books = Json::array();
  for (const auto& book : document.books) {
    Json chapters = Json::array();
    for (const auto& chapter : book.chapters) {
      Json verses = Json::array();
      for (const auto& verse : chapter.verses) verses.push_back(Json{{"number", verse.number}, {"text", verse.text}});
      chapters.push_back(Json{{"number", chapter.number}, {"verses", std::move(verses)}});
    }
    books.push_back(Json{{"name", book.name}, {"abbr", book.abbr}, {"number", book.number}, {"chapters", std::move(chapters)}});
  }
  Json out = Json::object();
  out["translation"] = document.translation;
  out["language"] = document.language;
  out["source"] = document.source;
  out["imported_at"] = document.imported_at;
  out["books"] = std::move(books);
  return out;
}

}  // namespace vesperon::bible
