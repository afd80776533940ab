/*
 * Finds white space, line ends and block separators in lyrics text by byte offset. ASCII bytes are
 * tested directly and the rest is decoded with ICU, so the offsets stay on character boundaries in
 * valid UTF-8. UnifiedLineEnds has to run before find_block_separator, which looks for line feeds
 * only.
 */
#include "lyrics/text_scan.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <string>

#include "util/text.hpp"

namespace vesperon::lyrics::detail {
namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

bool is_space_code_point(std::int32_t c) {
  // A decoding error from ICU arrives as a negative number; -1 is cast to 0xFF here and so is not
  // white space.
  if (c < 0x80) return is_ascii_space(static_cast<unsigned char>(c));
  return u_isUWhiteSpace(c);
}

std::size_t leading_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      if (!is_ascii_space(bytes[i])) break;
      ++i;
      continue;
    }
    int32_t next = i;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

std::size_t trailing_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t end = length;
  while (end > 0) {
    if (bytes[end - 1] < 0x80) {
      if (!is_ascii_space(bytes[end - 1])) break;
      --end;
      continue;
    }
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return static_cast<std::size_t>(length - end);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    // Copying into an integer avoids an unaligned read. The mask picks the top bit of all eight
    // bytes, which is clear in ASCII.
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  // Only ASCII was skipped, so the remainder starts on a character boundary and can be checked by
  // itself.
  return i == text.size() || util::is_valid_utf8(text.substr(i));
}

UnifiedLineEnds::UnifiedLineEnds(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) {
    view_ = text;
    return;
  }
  storage_.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r') {
      storage_.push_back(c);
      continue;
    }
    // Writes one line feed for the CR and skips a directly following LF: "a\r\n\rb" becomes
    // "a\n\nb".
    storage_.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  owned_ = true;
}

// Example: in "A\n \t\n\n  B" the first line feed is at 1 and the last at 5, so the span is 1 to 6
// and the indent before "B" stays in the next block.
std::optional<Span> find_block_separator(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (offset < text.size()) {
    const std::size_t first = text.find('\n', offset);
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t last = first;
    int32_t i = static_cast<int32_t>(first) + 1;
    while (i < length) {
      if (bytes[i] < 0x80) {
        if (!is_ascii_space(bytes[i])) break;
        if (bytes[i] == '\n') last = static_cast<std::size_t>(i);
        ++i;
        continue;
      }
      int32_t next = i;
      UChar32 c;
      U8_NEXT(bytes, next, length, c);
      if (c < 0 || !u_isUWhiteSpace(c)) break;
      i = next;
    }
    if (last != first) return Span{first, last + 1};
    // Continues behind the white space just scanned. It held no further line feed, so no separator
    // is missed and no byte is scanned twice.
    offset = static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

}  // namespace vesperon::lyrics::detail
