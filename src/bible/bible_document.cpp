#include "bible/bible_document.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/iso_time.hpp"
#include "util/text.hpp"

namespace vesperon::bible {
namespace {

bool is_space(UChar32 c) {
  return u_isUWhiteSpace(c) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F || c == 0x85;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// The value under the first key of `keys` that is present and not empty (null, "" and 0 count as
// empty, as they do for every field of the key tables).
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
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

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::floor(d) == d && std::abs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return value.dump();
  }
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return {};
}

// A text field by the key table, whitespace-collapsed, or `fallback`.
std::string text_field(const Json& object, std::initializer_list<std::string_view> keys, std::string fallback) {
  if (const Json* value = first_present(object, keys)) {
    auto text = collapse_whitespace(text_of(*value));
    if (!text.empty()) return text;
  }
  return fallback;
}

long long number_or(const Json& object, std::initializer_list<std::string_view> keys, long long position) {
  if (!object.is_object()) return position;
  for (auto key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (auto number = number_field(*it)) return *number;
  }
  return position;
}

template <typename T>
void sort_by_number(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.number < b.number; });
}

const Json* array_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

Chapter nested_chapter(const Json& chapter, long long position) {
  Chapter out;
  out.number = number_or(chapter, {"number", "chapter"}, position);
  const Json* verses = array_member(chapter, "verses");
  if (!verses) return out;
  long long verse_position = 0;
  for (const auto& verse : *verses) {
    ++verse_position;  // skipped items still use up their position
    Verse kept;
    if (verse.is_object()) {
      kept.text = text_field(verse, {"text"}, "");
      kept.number = number_or(verse, {"number", "verse"}, verse_position);
    } else {
      kept.text = collapse_whitespace(text_of(verse));
      kept.number = verse_position;
    }
    if (!kept.text.empty()) out.verses.push_back(std::move(kept));
  }
  return out;
}

Book nested_book(const Json& book, long long position) {
  Book out;
  out.name = text_field(book, {"name", "book", "bname"}, "Kitab " + std::to_string(position));
  out.abbr = text_field(book, {"abbr", "short"}, first_characters(out.name, 3));
  out.number = number_or(book, {"number", "id"}, position);
  if (const Json* chapters = array_member(book, "chapters")) {
    long long chapter_position = 0;
    for (const auto& chapter : *chapters) out.chapters.push_back(nested_chapter(chapter, ++chapter_position));
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  if (!util::is_valid_utf8(text)) throw BibleError("Teks Alkitab bukan UTF-8 yang valid.");
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    if (!escape && c >= 0x20) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (escape) {
      out.append(escape);
    } else {
      out.append("\\u00");
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// Writes `"key": ` at `indent` spaces.
void key(std::string& out, int indent, std::string_view name) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out.push_back('"');
  out.append(name);
  out.append("\": ");
}

// Most texts are already collapsed: plain ASCII without doubled, leading or trailing spaces.
bool already_collapsed(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  char previous = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (byte != ' ' && is_ascii_space(byte)) || (byte == ' ' && previous == ' ')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  if (already_collapsed(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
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
      space = c >= 0 && is_space(c);
    }
    if (space) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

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

std::optional<long long> number_text(std::string_view raw) {
  const auto text = collapse_whitespace(raw);
  if (text.empty()) return std::nullopt;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size() || text.size() > 15) throw BibleError("Nomor tidak valid: " + text);
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') throw BibleError("Nomor tidak valid: " + text);
  const long long n = std::stoll(text);
  return n == 0 ? std::nullopt : std::optional<long long>(n);
}

std::optional<long long> number_field(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto n = value.get<long long>();
    return n == 0 ? std::nullopt : std::optional<long long>(n);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::floor(d) != d || std::abs(d) > 1e15) throw BibleError("Nomor tidak valid: " + value.dump());
    return d == 0 ? std::nullopt : std::optional<long long>(static_cast<long long>(d));
  }
  if (value.is_string()) return number_text(value.get_ref<const std::string&>());
  throw BibleError("Nomor tidak valid: " + value.dump());
}

void finish_document(BibleDocument& document) {
  for (auto& book : document.books) {
    for (auto& chapter : book.chapters) sort_by_number(chapter.verses);
    std::erase_if(book.chapters, [](const Chapter& chapter) { return chapter.verses.empty(); });
    sort_by_number(book.chapters);
  }
  std::erase_if(document.books, [](const Book& book) { return book.chapters.empty(); });
  if (document.books.empty()) throw BibleError("File Alkitab tidak berisi ayat yang bisa dibaca.");
  sort_by_number(document.books);
  document.imported_at = util::iso_local_seconds();
}

BibleDocument normalise_nested(const Json& input, const DocumentDefaults& defaults) {
  BibleDocument document;
  document.translation = text_field(input, {"translation", "name", "version"}, defaults.translation);
  document.language = text_field(input, {"language"}, defaults.language);
  document.source = text_field(input, {"source"}, defaults.source);
  if (const Json* books = array_member(input, "books")) {
    long long position = 0;
    for (const auto& book : *books) document.books.push_back(nested_book(book, ++position));
  }
  finish_document(document);
  return document;
}

BibleDocument normalise_flat(const Json& verses, const DocumentDefaults& defaults) {
  BibleDocument document{defaults.translation, defaults.language, defaults.source, "", {}};
  // Books in order of first appearance, chapters by number (finish sorts verses stably).
  std::map<std::string, std::size_t> book_index;
  std::vector<std::map<long long, std::vector<Verse>>> chapters;
  for (const auto& verse : verses) {
    std::string text = text_field(verse, {"text", "content", "teks"}, "");
    if (text.empty()) continue;
    const std::string name = text_field(verse, {"book", "book_name", "bname", "kitab"}, "Kitab");
    const long long chapter = number_or(verse, {"chapter", "chapter_number", "pasal"}, 1);
    const long long number = number_or(verse, {"verse", "verse_number", "ayat"}, 1);
    auto [it, inserted] = book_index.try_emplace(name, document.books.size());
    if (inserted) {
      document.books.push_back(Book{name, first_characters(name, 3), static_cast<long long>(document.books.size()) + 1, {}});
      chapters.emplace_back();
    }
    chapters[it->second][chapter].push_back(Verse{number, std::move(text)});
  }
  for (std::size_t b = 0; b < document.books.size(); ++b)
    for (auto& [number, list] : chapters[b]) document.books[b].chapters.push_back(Chapter{number, std::move(list)});
  finish_document(document);
  return document;
}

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

std::string store_text(const BibleDocument& document) {
  std::string out;
  std::size_t estimate = 256;
  for (const auto& book : document.books)
    for (const auto& chapter : book.chapters)
      for (const auto& verse : chapter.verses) estimate += verse.text.size() + 80;
  out.reserve(estimate);
  out.append("{\n");
  for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"translation", &document.translation},
                             {"language", &document.language}, {"source", &document.source},
                             {"imported_at", &document.imported_at}}) {
    key(out, 2, name);
    append_json_string(out, *value);
    out.append(",\n");
  }
  key(out, 2, "books");
  out.append("[\n");
  for (std::size_t b = 0; b < document.books.size(); ++b) {
    const Book& book = document.books[b];
    out.append("    {\n");
    key(out, 6, "name");
    append_json_string(out, book.name);
    out.append(",\n");
    key(out, 6, "abbr");
    append_json_string(out, book.abbr);
    out.append(",\n");
    key(out, 6, "number");
    out.append(std::to_string(book.number)).append(",\n");
    key(out, 6, "chapters");
    out.append("[\n");
    for (std::size_t c = 0; c < book.chapters.size(); ++c) {
      const Chapter& chapter = book.chapters[c];
      out.append("        {\n");
      key(out, 10, "number");
      out.append(std::to_string(chapter.number)).append(",\n");
      key(out, 10, "verses");
      out.append("[\n");
      for (std::size_t v = 0; v < chapter.verses.size(); ++v) {
        out.append("            {\n");
        key(out, 14, "number");
        out.append(std::to_string(chapter.verses[v].number)).append(",\n");
        key(out, 14, "text");
        append_json_string(out, chapter.verses[v].text);
        out.append("\n            }").append(v + 1 < chapter.verses.size() ? ",\n" : "\n");
      }
      out.append("          ]\n        }").append(c + 1 < book.chapters.size() ? ",\n" : "\n");
    }
    out.append("      ]\n    }").append(b + 1 < document.books.size() ? ",\n" : "\n");
  }
  out.append("  ]\n}\n");
  return out;
}

}  // namespace vesperon::bible
