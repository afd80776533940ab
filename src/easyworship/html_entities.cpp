/*
 * Decodes HTML character references in a single left-to-right pass. At each ampersand
 * unescape_html hands over to the numeric or the named reader, which appends the replacement and
 * answers how many characters it consumed. An answer of 0 means nothing was appended, and the
 * ampersand is then copied as plain text. Output is not read again, so "&amp;lt;" becomes "&lt;"
 * and not "<".
 */
#include "easyworship/html_entities.hpp"

#include <algorithm>
#include <cstdint>

#include "easyworship/utf8.hpp"

namespace vesperon::easyworship::detail {
namespace {

// The parser's table for numbers 0x80-0x9F (the Windows-1252 meanings) and the other fixed ones.
char32_t replaced_number(std::uint32_t number) {
  // Indexed by number - 0x80, so 0x93 takes entry 19, 0x201C. Slots without a Windows-1252 meaning
  // hold their own number, such as 0x81.
  static constexpr char32_t WINDOWS_1252[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (number == 0) return 0xFFFD;
  if (number == 0x0D) return 0x0D;
  if (number >= 0x80 && number <= 0x9F) return WINDOWS_1252[number - 0x80];
  // Surrogates and numbers beyond the Unicode range are not valid in UTF-8, so they become the
  // replacement character.
  if (number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF)) return 0xFFFD;
  return static_cast<char32_t>(number);
}

// Numbers the parser drops: C0/C1 controls other than the white space ones, and the noncharacters.
bool dropped_number(std::uint32_t number) {
  if ((number >= 0x1 && number <= 0x8) || number == 0xB || (number >= 0xE && number <= 0x1F) ||
      (number >= 0x7F && number <= 0x9F))
    return true;
  if (number >= 0xFDD0 && number <= 0xFDEF) return true;
  // The mask ignores the lowest bit and the plane, which catches the last two numbers of each
  // plane, such as 0x1FFFE and 0x1FFFF.
  return (number & 0xFFFE) == 0xFFFE && number <= 0x10FFFF;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A numeric reference at text[at] ("&#..."); answers the characters consumed (0: not a reference).
std::size_t numeric(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits_from = i;
  std::uint64_t number = 0;
  while (i < text.size() && (hex ? is_hex(text[i]) : is_digit(text[i]))) {
    const char c = text[i];
    // Setting bit 0x20 lower-cases a letter, so 'F' and 'f' both give 15.
    const unsigned value = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // The value stops growing once it passes 0x10FFFF, so a long run of digits cannot overflow,
    // yet the loop still consumes all of them.
    if (number <= 0x10FFFF) number = number * (hex ? 16 : 10) + value;
    ++i;
  }
  // "&#;" and "&#x" carry no digits and stay literal text.
  if (i == digits_from) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  const std::uint32_t clamped = number > 0x10FFFF ? 0x110000 : static_cast<std::uint32_t>(number);
  const char32_t replaced = replaced_number(clamped);
  const bool windows_1252 = clamped >= 0x80 && clamped <= 0x9F;
  // A dropped number still answers its length, so "&#1;" consumes 4 characters and adds nothing.
  // The 0x80-0x9F range is exempt because 0x81 maps to itself and would otherwise be dropped here.
  if (!windows_1252 && replaced == clamped && dropped_number(clamped)) return i - at;
  append_utf8(out, replaced);
  return i - at;
}

// A named reference at text[at]; the longest name that fits, as the parser reads legacy names.
std::size_t named(std::string_view text, std::size_t at, std::string& out) {
  const auto references = named_references();
  std::size_t end = at + 1;
  // Bounds the name at 32 characters, which also bounds the prefix search below.
  while (end < text.size() && end - at <= 32) {
    const char c = text[end];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
    ++end;
  }
  const bool closed = end < text.size() && text[end] == ';';
  const std::string_view word = text.substr(at + 1, end - at - 1);
  auto find = [&](std::string_view name) -> const NamedReference* {
    // The binary search relies on named_references being sorted in byte order.
    const auto it = std::lower_bound(references.begin(), references.end(), name,
                                     [](const NamedReference& r, std::string_view n) { return r.name < n; });
    return it != references.end() && it->name == name ? &*it : nullptr;
  };
  // The full name with its ";" goes first, so a shorter legacy name cannot win over it. The 2
  // counts "&" and ";".
  if (closed) {
    const std::string with_semicolon = std::string(word) + ";";
    if (const auto* ref = find(with_semicolon)) {
      out += ref->text;
      return word.size() + 2;
    }
  }
  // Tries ever shorter prefixes down to two characters. "&notit;" ends at "not", consumes 4
  // characters and leaves "it;" as text.
  for (std::size_t length = word.size(); length > 1; --length)
    if (const auto* ref = find(word.substr(0, length))) {
      out += ref->text;
      return length + 1;
    }
  return 0;
}

}  // namespace

std::string unescape_html(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    std::size_t used = 0;
    if (i + 1 < text.size() && text[i + 1] == '#')
      used = numeric(text, i, out);
    else
      used = named(text, i, out);
    if (used == 0) {
      // Advancing by one keeps the loop moving; the characters after the ampersand are then read
      // as ordinary text.
      out += '&';
      ++i;
    } else {
      i += used;
    }
  }
  return out;
}

}  // namespace vesperon::easyworship::detail
