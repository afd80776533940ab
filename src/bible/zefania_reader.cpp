#include "bible/zefania_reader.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bible/bible_readers.hpp"
#include "bible/parallel.hpp"
#include "bible/text_scan.hpp"
#include "bible/zefania_runs.hpp"

namespace vesperon::bible {
namespace {

constexpr std::string_view BOOK_TAG = "<BIBLEBOOK";
// Less text than this per piece, and a thread costs more than it saves; more pieces than this, and
// the threads mostly wait for one another's memory.
constexpr std::size_t PIECE_BYTES = 1 << 20;
constexpr std::size_t MOST_PIECES = 4;
// The pieces are copies beside the file's own text (kept for the whole read, should they fail), so a
// file past any real Bible's size is read whole, in place, without doubling its memory.
constexpr std::size_t MOST_BYTES_IN_PIECES = 64u << 20;

// A parsed XML text with its buffer, which the verse texts of a document point into.
struct ParsedXml {
  std::string bytes;
  pugi::xml_document xml;
};

// Where the texts of one parsed file go, and the buffer they were parsed in (when pugixml parsed in
// place; it converts other encodings into a buffer of its own).
struct BookReader {
  TextStore& texts;
  const char* begin = nullptr;
  const char* end = nullptr;
  std::vector<Verse> verses{};  // the chapter being read, reused from chapter to chapter

  std::string_view held(const char* value) {
    const auto at = reinterpret_cast<std::uintptr_t>(value);
    if (at >= reinterpret_cast<std::uintptr_t>(begin) && at < reinterpret_cast<std::uintptr_t>(end))
      return texts.collapse_held(value, end);
    return texts.collapse_held(std::string_view(value));
  }
};

// Names compared in place, byte by byte up to the first difference: the tens of thousands of verses
// are each looked up by name several times.
template <std::size_t N>
bool named(const char* name, const char (&wanted)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (name[i] != wanted[i]) return false;
  return true;
}

template <std::size_t N>
pugi::xml_node next_named(pugi::xml_node node, const char (&name)[N]) {
  while (node && !named(node.name(), name)) node = node.next_sibling();
  return node;
}

// The first attribute of that name, as pugixml's attribute(name) finds it.
template <std::size_t N>
pugi::xml_attribute attribute_named(const pugi::xml_node& node, const char (&name)[N]) {
  pugi::xml_attribute attribute = node.first_attribute();
  while (attribute && !named(attribute.name(), name)) attribute = attribute.next_attribute();
  return attribute;
}

template <std::size_t N>
std::string attribute(const pugi::xml_node& node, const char (&name)[N]) {
  return collapse_whitespace(attribute_named(node, name).value());
}

// A numeric attribute: absent when missing, empty or 0.
template <std::size_t N>
std::optional<long long> number_attribute(const pugi::xml_node& node, const char (&name)[N]) {
  const auto value = attribute_named(node, name);
  if (!value) return std::nullopt;
  return number_text(value.value());
}

// All text inside an element, nested elements included, walked without recursion (a hostile file
// may nest deeply), whitespace-collapsed. A verse of one text node (nearly all of them) is a view of
// the parsed buffer.
std::string_view inner_text(const pugi::xml_node& element, BookReader& reader) {
  const pugi::xml_node only = element.first_child();
  if (only && !only.next_sibling() && only.type() == pugi::node_pcdata) return reader.held(only.value());
  std::string text;
  pugi::xml_node node = element.first_child();
  while (node && node != element) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != element && !node.next_sibling()) node = node.parent();
    if (node != element) node = node.next_sibling();
  }
  return reader.texts.keep_collapsed(text);
}

Chapter zefania_chapter(const pugi::xml_node& chapter, std::size_t kept_so_far, BookReader& reader) {
  auto& verses = reader.verses;
  verses.clear();
  for (auto verse = next_named(chapter.first_child(), "VERS"); verse; verse = next_named(verse.next_sibling(), "VERS")) {
    const std::string_view text = inner_text(verse, reader);
    if (text.empty()) continue;
    const long long number = number_attribute(verse, "vnumber").value_or(static_cast<long long>(verses.size()) + 1);
    verses.push_back(Verse{number, text});
  }
  Chapter out;
  out.verses.assign(verses.begin(), verses.end());
  out.number = number_attribute(chapter, "cnumber").value_or(static_cast<long long>(kept_so_far) + 1);
  return out;
}

// One BIBLEBOOK; `book_index` counts every BIBLEBOOK from 1, with or without chapters.
Book zefania_book(const pugi::xml_node& node, long long book_index, BookReader& reader) {
  const std::string fallback = "Kitab " + std::to_string(book_index);
  const std::string bname = attribute(node, "bname");
  const std::string bsname = attribute(node, "bsname");
  Book book;
  book.name = !bname.empty() ? bname : (!bsname.empty() ? bsname : fallback);
  book.abbr = !bsname.empty() ? bsname : first_characters(!bname.empty() ? bname : fallback, 3);
  book.number = number_attribute(node, "bnumber").value_or(book_index);
  for (auto chapter = next_named(node.first_child(), "CHAPTER"); chapter; chapter = next_named(chapter.next_sibling(), "CHAPTER")) {
    Chapter read = zefania_chapter(chapter, book.chapters.size(), reader);
    if (!read.verses.empty()) book.chapters.push_back(std::move(read));
  }
  return book;
}

bool is_book(const pugi::xml_node& node) { return node.type() == pugi::node_element && named(node.name(), "BIBLEBOOK"); }

std::vector<pugi::xml_node> child_books(const pugi::xml_node& parent) {
  std::vector<pugi::xml_node> books;
  for (auto child = parent.first_child(); child; child = child.next_sibling())
    if (is_book(child)) books.push_back(child);
  return books;
}

// Every BIBLEBOOK below the root, in document order, without recursion. `start_tags` counts "<BIBLEBOOK"
// in the unparsed text, at least one per such element: when the root's own children already account
// for all of them (as in every ordinary Zefania file) the tens of thousands of nodes below the books
// need not be walked.
std::vector<pugi::xml_node> bible_books(const pugi::xml_node& root, std::size_t start_tags) {
  std::vector<pugi::xml_node> books = child_books(root);
  if (!books.empty() && books.size() == start_tags) return books;
  books.clear();
  pugi::xml_node node = root.first_child();
  while (node && node != root) {
    if (is_book(node)) books.push_back(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node != root) node = node.next_sibling();
  }
  return books;
}

// Calls `found(at)` for each "<BIBLEBOOK" in `text` from `from` on (also inside comments or longer
// names: only ever too many) until it returns false.
template <typename Found>
void scan_book_tags(std::string_view text, std::size_t from, Found&& found) {
  std::size_t i = from;
  for (; i + scan::BLOCK < text.size(); i += scan::BLOCK) {
    for (std::uint32_t marks = scan::pair_marks(text.data() + i, '<', 'B'); marks != 0; marks &= marks - 1) {
      const std::size_t at = i + static_cast<std::size_t>(scan::first(marks));
      if (text.substr(at, BOOK_TAG.size()) == BOOK_TAG && !found(at)) return;
    }
  }
  for (std::size_t at = text.find(BOOK_TAG, i); at != std::string_view::npos; at = text.find(BOOK_TAG, at + 1))
    if (!found(at)) return;
}

// Where "<BIBLEBOOK" occurs in `text`.
std::vector<std::size_t> book_tags(std::string_view text) {
  std::vector<std::size_t> at;
  scan_book_tags(text, 0, [&at](std::size_t found) {
    at.push_back(found);
    return true;
  });
  return at;
}

// Translation and language from the root element.
void read_root(BibleDocument& document, const pugi::xml_node& root, std::string_view file_stem) {
  document.translation = attribute(root, "biblename");
  if (document.translation.empty()) document.translation = attribute(root, "name");
  if (document.translation.empty()) document.translation = collapse_whitespace(file_stem);
  if (document.translation.empty()) document.translation = "Alkitab";
  document.language = attribute(root, "language");
  if (document.language.empty()) document.language = attribute(root, "lang");
  if (document.language.empty()) document.language = "id";
  document.source = "Zefania XML";
}

BibleDocument read_whole(std::string text, std::string_view file_stem, std::size_t tags) {
  // Parsed in place: the texts of the document stay in this buffer, which the document then holds.
  auto parsed = std::make_shared<ParsedXml>();
  parsed->bytes = std::move(text);
  // Default parsing: no DOCTYPE processing, so no entity is ever declared, fetched or expanded.
  const auto result = parsed->xml.load_buffer_inplace(parsed->bytes.data(), parsed->bytes.size(), pugi::parse_default,
                                                      pugi::encoding_auto);
  if (!result) throw BibleError(std::string("File XML tidak valid: ") + result.description());
  const auto root = parsed->xml.document_element();
  BibleDocument document;
  document.texts.hold(parsed);
  read_root(document, root, file_stem);
  BookReader reader{document.texts, parsed->bytes.data(), parsed->bytes.data() + parsed->bytes.size()};
  long long book_index = 0;
  for (const auto& node : bible_books(root, tags)) document.books.push_back(zefania_book(node, ++book_index, reader));
  finish_document(document);
  return document;
}

}  // namespace

std::size_t next_book_tag(std::string_view text, std::size_t from) {
  std::size_t out = std::string_view::npos;
  scan_book_tags(text, from, [&out](std::size_t found) {
    out = found;
    return false;
  });
  return out;
}

std::size_t count_book_tags(std::string_view text) {
  std::size_t count = 0;
  scan_book_tags(text, 0, [&count](std::size_t) { return ++count, true; });
  return count;
}

bool read_around(std::string_view text, std::size_t first_book, std::size_t root_end, std::string_view file_stem,
                 BibleDocument& document) {
  // Parsed together they must give one element, the root, open before the books and closed after them.
  std::string around;
  around.reserve(first_book + (text.size() - root_end) + 1);
  around.append(text.substr(0, first_book)).append(text.substr(root_end));
  pugi::xml_document outer;
  const auto result = outer.load_buffer_inplace(around.data(), around.size(), pugi::parse_default, pugi::encoding_auto);
  const pugi::xml_node root = outer.first_child();
  if (!result || result.encoding != pugi::encoding_utf8 || root.type() != pugi::node_element || root.next_sibling()) return false;
  read_root(document, root, file_stem);
  return true;
}

void read_piece(Piece& piece) noexcept {
  try {
    auto parsed = std::make_shared<ParsedXml>();
    parsed->bytes.reserve(piece.text.size() + 8);
    parsed->bytes.append("<R>").append(piece.text).append("</R>");
    if (!parsed->xml.load_buffer_inplace(parsed->bytes.data(), parsed->bytes.size(), pugi::parse_default, pugi::encoding_utf8))
      return;
    // One node at the top means the stand-in's own tags matched each other: the piece is balanced,
    // and parsed inside an element exactly as it is inside the root of the whole file.
    const pugi::xml_node stand_in = parsed->xml.first_child();
    if (stand_in.type() != pugi::node_element || stand_in.next_sibling()) return;
    const auto books = child_books(stand_in);
    if (books.size() != piece.tags) return;  // a book nested deeper, or "<BIBLEBOOK" that is no book
    piece.texts.hold(parsed);
    BookReader reader{piece.texts, parsed->bytes.data(), parsed->bytes.data() + parsed->bytes.size()};
    long long book_index = piece.books_before;
    piece.books.reserve(books.size());
    for (const auto& node : books) piece.books.push_back(zefania_book(node, ++book_index, reader));
    piece.read = true;
  } catch (...) {
    // A bad number, or no memory: the whole-file reader says which.
  }
}

namespace {

// The pieces: the text from the first "<BIBLEBOOK" to the root's end tag, cut at "<BIBLEBOOK"s into
// about equal runs.
std::vector<Piece> cut_pieces(std::string_view text, const std::vector<std::size_t>& tags, std::size_t end, std::size_t count) {
  std::vector<std::size_t> firsts{0};  // index into `tags` of each piece's first tag
  const std::size_t start = tags.front();
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t target = start + (end - start) / count * k;
    const auto tag = static_cast<std::size_t>(std::lower_bound(tags.begin(), tags.end(), target) - tags.begin());
    if (tag < tags.size() && tag > firsts.back()) firsts.push_back(tag);
  }
  std::vector<Piece> pieces(firsts.size());
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const std::size_t next = i + 1 < firsts.size() ? firsts[i + 1] : tags.size();
    const std::size_t to = next < tags.size() ? tags[next] : end;
    pieces[i].text = text.substr(tags[firsts[i]], to - tags[firsts[i]]);
    pieces[i].tags = next - firsts[i];
    pieces[i].books_before = static_cast<long long>(firsts[i]);
  }
  return pieces;
}

std::optional<BibleDocument> read_in_pieces(std::string_view text, std::string_view file_stem,
                                            const std::vector<std::size_t>& tags, std::size_t count) {
  if (tags.empty() || count < 2) return std::nullopt;
  // The root's end tag: the last "</" of the file, after the last book.
  const std::size_t end = text.rfind("</");
  if (end == std::string_view::npos || end < tags.back()) return std::nullopt;
  std::vector<Piece> pieces = cut_pieces(text, tags, end, count);
  if (pieces.size() < 2) return std::nullopt;

  Parts threads(pieces.size(), [&pieces](std::size_t i) { read_piece(pieces[i]); });
  read_piece(pieces[0]);

  // Meanwhile, what surrounds the books.
  BibleDocument document;
  const bool outer_ok = read_around(text, tags.front(), end, file_stem, document);
  threads.join();
  if (!outer_ok || !std::all_of(pieces.begin(), pieces.end(), [](const Piece& piece) { return piece.read; })) return std::nullopt;

  document.books.reserve(tags.size());
  for (auto& piece : pieces) {
    std::move(piece.books.begin(), piece.books.end(), std::back_inserter(document.books));
    document.texts.adopt(std::move(piece.texts));
  }
  finish_document(document);
  return document;
}

}  // namespace

std::optional<BibleDocument> read_zefania_in_pieces(std::string_view text, std::string_view file_stem, std::size_t pieces) {
  return read_in_pieces(text, file_stem, book_tags(text), pieces);
}

BibleDocument read_zefania_bible(std::string text, std::string_view file_stem) {
  const auto tags = book_tags(text);
  const std::size_t pieces =
      text.size() > MOST_BYTES_IN_PIECES ? 1 : std::min(part_count(text.size(), PIECE_BYTES, MOST_PIECES), tags.size());
  if (auto document = read_in_pieces(text, file_stem, tags, pieces)) return std::move(*document);
  return read_whole(std::move(text), file_stem, tags.size());
}

}  // namespace vesperon::bible
