#include "bible/bible_readers.hpp"

#include <pugixml.hpp>

#include <cstring>
#include <memory>

#include "bible/bible_zip.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::bible {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

std::string attribute(const pugi::xml_node& node, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto text = collapse_whitespace(node.attribute(name).value());
    if (!text.empty()) return text;
  }
  return {};
}

// A numeric attribute: absent when missing, empty or 0.
std::optional<long long> number_attribute(const pugi::xml_node& node, const char* name) {
  const auto value = node.attribute(name);
  if (!value) return std::nullopt;
  return number_text(value.value());
}

// All text inside an element, nested elements included, walked without recursion (a hostile file
// may nest deeply), whitespace-collapsed. A verse of one text node (nearly all of them) is a view of
// the parsed buffer, which `texts` holds.
std::string_view inner_text(const pugi::xml_node& element, TextStore& texts) {
  const pugi::xml_node only = element.first_child();
  if (only && !only.next_sibling() && only.type() == pugi::node_pcdata) return texts.collapse_held(only.value());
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
  return texts.keep_collapsed(text);
}

Chapter zefania_chapter(const pugi::xml_node& chapter, std::size_t kept_so_far, TextStore& texts) {
  Chapter out;
  for (auto verse = chapter.child("VERS"); verse; verse = verse.next_sibling("VERS")) {
    const std::string_view text = inner_text(verse, texts);
    if (text.empty()) continue;
    const long long number = number_attribute(verse, "vnumber").value_or(static_cast<long long>(out.verses.size()) + 1);
    out.verses.push_back(Verse{number, text});
  }
  out.number = number_attribute(chapter, "cnumber").value_or(static_cast<long long>(kept_so_far) + 1);
  return out;
}

// One BIBLEBOOK; `book_index` counts every BIBLEBOOK from 1, with or without chapters.
Book zefania_book(const pugi::xml_node& node, long long book_index, TextStore& texts) {
  const std::string fallback = "Kitab " + std::to_string(book_index);
  const std::string bname = attribute(node, {"bname"});
  const std::string bsname = attribute(node, {"bsname"});
  Book book;
  book.name = !bname.empty() ? bname : (!bsname.empty() ? bsname : fallback);
  book.abbr = !bsname.empty() ? bsname : first_characters(!bname.empty() ? bname : fallback, 3);
  book.number = number_attribute(node, "bnumber").value_or(book_index);
  for (auto chapter = node.child("CHAPTER"); chapter; chapter = chapter.next_sibling("CHAPTER")) {
    Chapter read = zefania_chapter(chapter, book.chapters.size(), texts);
    if (!read.verses.empty()) book.chapters.push_back(std::move(read));
  }
  return book;
}

bool is_book(const pugi::xml_node& node) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), "BIBLEBOOK") == 0;
}

// Every BIBLEBOOK below the root, in document order, without recursion. `start_tags` counts "<BIBLEBOOK"
// in the unparsed text, at least one per such element: when the root's own children already account
// for all of them (as in every ordinary Zefania file) the tens of thousands of nodes below the books
// need not be walked.
std::vector<pugi::xml_node> bible_books(const pugi::xml_node& root, std::size_t start_tags) {
  std::vector<pugi::xml_node> books;
  for (auto child = root.first_child(); child; child = child.next_sibling())
    if (is_book(child)) books.push_back(child);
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

// Occurrences of "<BIBLEBOOK" in `text` (also inside comments or longer names: only ever too many).
std::size_t count_book_tags(std::string_view text) {
  constexpr std::string_view TAG = "<BIBLEBOOK";
  std::size_t count = 0;
  for (std::size_t at = text.find(TAG); at != std::string_view::npos; at = text.find(TAG, at + TAG.size())) ++count;
  return count;
}

std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return collapse_whitespace(it->get<std::string>());
}

}  // namespace

BibleDocument read_json_bible(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  Json document;
  try {
    document = util::parse_json(text, "Bible");
  } catch (const util::JsonParseError& e) {
    throw BibleError(std::string("File JSON tidak valid: ") + e.what());
  }
  DocumentDefaults flat{"Alkitab Import", "id", "JSON"};
  if (document.is_array()) return normalise_flat(document, flat);
  if (!document.is_object()) throw BibleError("Format JSON Alkitab tidak dikenali.");
  if (auto it = document.find("verses"); it != document.end() && it->is_array()) {
    if (auto name = string_member(document, "translation"); !name.empty()) flat.translation = name;
    else if (auto other = string_member(document, "name"); !other.empty()) flat.translation = other;
    if (auto language = string_member(document, "language"); !language.empty()) flat.language = language;
    if (auto source = string_member(document, "source"); !source.empty()) flat.source = source;
    return normalise_flat(*it, flat);
  }
  return normalise_nested(document);
}

BibleDocument read_zefania_bible(std::string text, std::string_view file_stem) {
  // Parsed in place: the texts of the document stay in this buffer, which the document then holds.
  struct ParsedXml {
    std::string bytes;
    pugi::xml_document xml;
  };
  auto parsed = std::make_shared<ParsedXml>();
  parsed->bytes = std::move(text);
  const std::size_t book_tags = count_book_tags(parsed->bytes);  // before the parse writes into the text
  // Default parsing: no DOCTYPE processing, so no entity is ever declared, fetched or expanded.
  const auto result = parsed->xml.load_buffer_inplace(parsed->bytes.data(), parsed->bytes.size(), pugi::parse_default,
                                                      pugi::encoding_auto);
  if (!result) throw BibleError(std::string("File XML tidak valid: ") + result.description());
  const auto root = parsed->xml.document_element();
  BibleDocument document;
  document.texts.hold(parsed);
  document.translation = attribute(root, {"biblename", "name"});
  if (document.translation.empty()) document.translation = collapse_whitespace(file_stem);
  if (document.translation.empty()) document.translation = "Alkitab";
  document.language = attribute(root, {"language", "lang"});
  if (document.language.empty()) document.language = "id";
  document.source = "Zefania XML";

  long long book_index = 0;
  for (const auto& node : bible_books(root, book_tags)) document.books.push_back(zefania_book(node, ++book_index, document.texts));
  finish_document(document);
  return document;
}

BibleDocument read_bible_file(const std::filesystem::path& path) {
  const std::string extension = util::ascii_lower(path.extension().string());
  if (extension == ".zip") {
    ZipMember member = read_bible_member(path);
    const std::filesystem::path inner(member.name);
    const std::string inner_extension = util::ascii_lower(inner.extension().string());
    if (inner_extension == ".json") return read_json_bible(member.bytes);
    return read_zefania_bible(std::move(member.bytes), inner.stem().string());
  }
  if (extension == ".json") return read_json_bible(util::read_file(path));
  if (extension == ".xml" || extension == ".osis") return read_zefania_bible(util::read_file(path), path.stem().string());
  throw BibleError("Format belum didukung. Gunakan .json atau .xml terlebih dahulu.");
}

}  // namespace vesperon::bible
