#include "bible/bible_readers.hpp"

#include <pugixml.hpp>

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
  return number_field(Json(std::string(value.value())));
}

// All text inside an element, nested elements included, without recursion (a hostile file may nest
// deeply).
std::string inner_text(const pugi::xml_node& element) {
  struct Collector : pugi::xml_tree_walker {
    std::string text;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        text += node.value();
      }
      return true;
    }
  } collector;
  auto copy = element;
  copy.traverse(collector);
  return collapse_whitespace(collector.text);
}

Json zefania_chapter(const pugi::xml_node& chapter, std::size_t kept_so_far) {
  Json verses = Json::array();
  for (auto verse : chapter.children("VERS")) {
    auto text = inner_text(verse);
    if (text.empty()) continue;
    const long long number = number_attribute(verse, "vnumber").value_or(static_cast<long long>(verses.size()) + 1);
    verses.push_back({{"number", number}, {"text", std::move(text)}});
  }
  const long long number = number_attribute(chapter, "cnumber").value_or(static_cast<long long>(kept_so_far) + 1);
  return {{"number", number}, {"verses", std::move(verses)}};
}

}  // namespace

Json read_json_bible(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  Json document;
  try {
    document = util::parse_json(text, "Bible");
  } catch (const util::JsonParseError& e) {
    throw BibleError(std::string("File JSON tidak valid: ") + e.what());
  }
  const DocumentDefaults flat{"Alkitab Import", "id", "JSON"};
  if (document.is_array()) return normalise_flat(document, flat);
  if (!document.is_object()) throw BibleError("Format JSON Alkitab tidak dikenali.");
  if (auto it = document.find("verses"); it != document.end() && it->is_array()) {
    DocumentDefaults defaults = flat;
    for (const char* key : {"translation", "name"}) {
      if (auto t = document.find(key); t != document.end() && t->is_string() && !collapse_whitespace(t->get<std::string>()).empty()) {
        defaults.translation = collapse_whitespace(t->get<std::string>());
        break;
      }
    }
    for (auto [key, target] : {std::pair{"language", &defaults.language}, std::pair{"source", &defaults.source}}) {
      if (auto t = document.find(key); t != document.end() && t->is_string() && !collapse_whitespace(t->get<std::string>()).empty())
        *target = collapse_whitespace(t->get<std::string>());
    }
    return normalise_flat(*it, defaults);
  }
  return normalise_nested(document);
}

Json read_zefania_bible(std::string_view text, std::string_view file_stem) {
  pugi::xml_document xml;
  // Default parsing: no DOCTYPE processing, so no entity is ever declared, fetched or expanded.
  const auto parsed = xml.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) throw BibleError(std::string("File XML tidak valid: ") + parsed.description());
  const auto root = xml.document_element();
  std::string translation = attribute(root, {"biblename", "name"});
  if (translation.empty()) translation = collapse_whitespace(file_stem);
  std::string language = attribute(root, {"language", "lang"});
  if (language.empty()) language = "id";

  Json books = Json::array();
  long long book_index = 0;
  for (const auto& found : root.select_nodes(".//BIBLEBOOK")) {
    const auto book = found.node();
    ++book_index;  // every BIBLEBOOK counts, with or without chapters
    const std::string fallback = "Kitab " + std::to_string(book_index);
    const std::string bname = attribute(book, {"bname"});
    const std::string bsname = attribute(book, {"bsname"});
    const std::string name = !bname.empty() ? bname : (!bsname.empty() ? bsname : fallback);
    const std::string abbr = !bsname.empty() ? bsname : first_characters(!bname.empty() ? bname : fallback, 3);
    Json chapters = Json::array();
    for (auto chapter : book.children("CHAPTER")) {
      Json normalised = zefania_chapter(chapter, chapters.size());
      if (!normalised["verses"].empty()) chapters.push_back(std::move(normalised));
    }
    const long long number = number_attribute(book, "bnumber").value_or(book_index);
    books.push_back({{"name", name}, {"abbr", abbr}, {"number", number}, {"chapters", std::move(chapters)}});
  }
  Json nested = {{"translation", translation}, {"language", language}, {"source", "Zefania XML"}, {"books", std::move(books)}};
  return normalise_nested(nested);
}

Json read_bible_file(const std::filesystem::path& path) {
  const std::string extension = util::ascii_lower(path.extension().string());
  if (extension == ".zip") {
    const ZipMember member = read_bible_member(path);
    const std::filesystem::path inner(member.name);
    const std::string inner_extension = util::ascii_lower(inner.extension().string());
    if (inner_extension == ".json") return read_json_bible(member.bytes);
    return read_zefania_bible(member.bytes, inner.stem().string());
  }
  if (extension == ".json") return read_json_bible(util::read_file(path));
  if (extension == ".xml" || extension == ".osis") return read_zefania_bible(util::read_file(path), path.stem().string());
  throw BibleError("Format belum didukung. Gunakan .json atau .xml terlebih dahulu.");
}

}  // namespace vesperon::bible
