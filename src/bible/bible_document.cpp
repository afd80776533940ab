#include "bible/bible_document.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/iso_time.hpp"

namespace vesperon::bible {
namespace {

bool is_space(UChar32 c) {
  return u_isUWhiteSpace(c) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F || c == 0x85;
}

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
  for (auto key : keys) {
    if (!object.is_object()) break;
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (auto number = number_field(*it)) return *number;
  }
  return position;
}

template <typename T>
void sort_by_number(std::vector<std::pair<long long, T>>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<Json> normalise_chapter(const Json& chapter, long long position) {
  const Json* verses = chapter.is_object() && chapter.contains("verses") ? &chapter["verses"] : nullptr;
  if (!verses || !verses->is_array()) return std::nullopt;
  std::vector<std::pair<long long, Json>> kept;
  long long verse_position = 0;
  for (const auto& verse : *verses) {
    ++verse_position;  // skipped items still use up their position
    std::string text;
    long long number = verse_position;
    if (verse.is_object()) {
      text = text_field(verse, {"text"}, "");
      number = number_or(verse, {"number", "verse"}, verse_position);
    } else {
      text = collapse_whitespace(text_of(verse));
    }
    if (text.empty()) continue;
    kept.emplace_back(number, Json{{"number", number}, {"text", std::move(text)}});
  }
  if (kept.empty()) return std::nullopt;
  sort_by_number(kept);
  Json out = Json::object();
  out["number"] = number_or(chapter, {"number", "chapter"}, position);
  out["verses"] = Json::array();
  for (auto& [number, verse] : kept) out["verses"].push_back(std::move(verse));
  return out;
}

std::optional<Json> normalise_book(const Json& book, long long position) {
  const Json* chapters = book.is_object() && book.contains("chapters") ? &book["chapters"] : nullptr;
  if (!chapters || !chapters->is_array()) return std::nullopt;
  std::vector<std::pair<long long, Json>> kept;
  long long chapter_position = 0;
  for (const auto& chapter : *chapters) {
    ++chapter_position;
    if (auto normalised = normalise_chapter(chapter, chapter_position)) {
      const long long number = (*normalised)["number"].get<long long>();
      kept.emplace_back(number, std::move(*normalised));
    }
  }
  if (kept.empty()) return std::nullopt;
  sort_by_number(kept);
  const std::string name = text_field(book, {"name", "book", "bname"}, "Kitab " + std::to_string(position));
  Json out = Json::object();
  out["name"] = name;
  out["abbr"] = text_field(book, {"abbr", "short"}, first_characters(name, 3));
  out["number"] = number_or(book, {"number", "id"}, position);
  out["chapters"] = Json::array();
  for (auto& [number, chapter] : kept) out["chapters"].push_back(std::move(chapter));
  return out;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool pending_space = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && is_space(c)) {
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
  if (value.is_string()) {
    const auto text = collapse_whitespace(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size() || text.size() > 15) throw BibleError("Nomor tidak valid: " + text);
    for (std::size_t k = i; k < text.size(); ++k)
      if (text[k] < '0' || text[k] > '9') throw BibleError("Nomor tidak valid: " + text);
    const long long n = std::stoll(text);
    return n == 0 ? std::nullopt : std::optional<long long>(n);
  }
  throw BibleError("Nomor tidak valid: " + value.dump());
}

Json normalise_nested(const Json& input, const DocumentDefaults& defaults) {
  std::vector<std::pair<long long, Json>> kept;
  if (input.is_object() && input.contains("books") && input["books"].is_array()) {
    long long position = 0;
    for (const auto& book : input["books"]) {
      ++position;
      if (auto normalised = normalise_book(book, position)) {
        const long long number = (*normalised)["number"].get<long long>();
        kept.emplace_back(number, std::move(*normalised));
      }
    }
  }
  if (kept.empty()) throw BibleError("File Alkitab tidak berisi ayat yang bisa dibaca.");
  sort_by_number(kept);
  Json out = Json::object();
  out["translation"] = text_field(input, {"translation", "name", "version"}, defaults.translation);
  out["language"] = text_field(input, {"language"}, defaults.language);
  out["source"] = text_field(input, {"source"}, defaults.source);
  out["imported_at"] = util::iso_local_seconds();
  out["books"] = Json::array();
  for (auto& [number, book] : kept) out["books"].push_back(std::move(book));
  return out;
}

Json normalise_flat(const Json& verses, const DocumentDefaults& defaults) {
  // Books in order of first appearance, chapters by number, verses stably by number.
  std::vector<std::string> book_order;
  std::map<std::string, std::map<long long, std::vector<std::pair<long long, Json>>>> grouped;
  for (const auto& verse : verses) {
    const std::string text = text_field(verse, {"text", "content", "teks"}, "");
    if (text.empty()) continue;
    const std::string book = text_field(verse, {"book", "book_name", "bname", "kitab"}, "Kitab");
    const long long chapter = number_or(verse, {"chapter", "chapter_number", "pasal"}, 1);
    const long long number = number_or(verse, {"verse", "verse_number", "ayat"}, 1);
    auto [it, inserted] = grouped.try_emplace(book);
    if (inserted) book_order.push_back(book);
    it->second[chapter].emplace_back(number, Json{{"number", number}, {"text", text}});
  }
  Json nested = Json::object();
  nested["translation"] = defaults.translation;
  nested["language"] = defaults.language;
  nested["source"] = defaults.source;
  nested["books"] = Json::array();
  long long book_number = 0;
  for (const auto& name : book_order) {
    Json book = {{"name", name}, {"abbr", first_characters(name, 3)}, {"number", ++book_number}};
    book["chapters"] = Json::array();
    for (auto& [chapter_number, chapter_verses] : grouped[name]) {
      sort_by_number(chapter_verses);
      Json chapter = {{"number", chapter_number}, {"verses", Json::array()}};
      for (auto& [n, verse] : chapter_verses) chapter["verses"].push_back(std::move(verse));
      book["chapters"].push_back(std::move(chapter));
    }
    nested["books"].push_back(std::move(book));
  }
  return normalise_nested(nested, defaults);
}

}  // namespace vesperon::bible
