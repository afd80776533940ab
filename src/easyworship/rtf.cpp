// RTF to plain lyrics. The steps run in a fixed order because each relies on the previous ones: the
// Unicode and hex escapes become characters first, then the header groups and ignorable
// destinations go, then the remaining control words, then the braces.
#include <unicode/uchar.h>

#include <cstdint>
#include <string>

#include "easyworship/easyworship.hpp"
#include "easyworship/html_entities.hpp"
#include "easyworship/regex.hpp"
#include "easyworship/utf8.hpp"

namespace vesperon::easyworship {
namespace {
using detail::Match;
using detail::Regex;

// "\u" escapes. A number outside Unicode, or half of a surrogate pair without its other half, can only
// come from a damaged file; it gives no character, so the import goes on with the rest of the text.
std::string unicode_escapes(const std::string& text) {
  static const Regex pattern(R"(\\u(-?\d+)\??)");
  std::size_t previous_end = std::string::npos;
  char32_t pending_high = 0;  // a high surrogate waiting for its low half right after it
  std::string out = pattern.replace(text, [&](const Match& match) {
    std::int64_t number = 0;
    bool negative = false;
    for (std::size_t i = 0, n = match.group1.size(); i < n;) {
      if (match.group1[i] == '-') {
        negative = true;
        ++i;
        continue;
      }
      // "\d" matches digits of every script; each one counts with its own digit value.
      UChar32 c = 0;
      U8_NEXT(reinterpret_cast<const uint8_t*>(match.group1.data()), i, n, c);
      if (number < 0x200000) number = number * 10 + u_charDigitValue(c);
    }
    if (negative) number = 65536 - number;
    const bool follows = previous_end == match.begin;
    previous_end = match.end;
    std::string piece;
    if (number >= 0xDC00 && number <= 0xDFFF && pending_high && follows) {
      detail::append_utf8(piece, 0x10000 + ((pending_high - 0xD800) << 10) + (static_cast<char32_t>(number) - 0xDC00));
      pending_high = 0;
      return piece;
    }
    pending_high = 0;
    if (number >= 0xD800 && number <= 0xDBFF) {
      pending_high = static_cast<char32_t>(number);
      return piece;
    }
    if (number >= 0 && number <= 0x10FFFF) detail::append_utf8(piece, static_cast<char32_t>(number));
    return piece;
  });
  return out;
}

std::string hex_escapes(const std::string& text) {
  static const Regex pattern(R"(\\'([0-9a-fA-F]{2}))");
  return pattern.replace(text, [](const Match& match) {
    std::string piece;
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    detail::append_utf8(piece, static_cast<char32_t>(digit(match.group1[0]) * 16 + digit(match.group1[1])));
    return piece;
  });
}

bool is_removed_control(UChar32 c) {
  return (c >= 0 && c <= 8) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

std::string without_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (!is_removed_control(c)) out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

bool has_ascii_alnum(std::string_view line) {
  for (const char c : line)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return false;
}

// Line ends to LF, trailing blanks before a line end gone, lines trimmed, lines of only symbols
// dropped, at most one blank line in a row, the whole trimmed.
std::string tidy_lines(const std::string& text) {
  static const Regex crlf("\r\n?");
  static const Regex trailing_blanks("[ \t]+\n");
  static const Regex blank_runs("\n{3,}");
  const std::string lf = trailing_blanks.replace(crlf.replace(text, "\n"), "\n");
  std::string joined;
  joined.reserve(lf.size());
  std::size_t start = 0;
  bool first = true;
  while (start <= lf.size()) {
    std::size_t end = lf.find('\n', start);
    if (end == std::string::npos) end = lf.size();
    const std::string line = detail::strip_text(std::string_view(lf).substr(start, end - start));
    if (line.empty() || has_ascii_alnum(line)) {
      if (!first) joined += '\n';
      joined += line;
      first = false;
    }
    start = end + 1;
  }
  return detail::strip_text(blank_runs.replace(joined, "\n\n"));
}

std::string convert(std::string text) {
  static const Regex paragraph(R"(\\par[d]?\s*)");
  static const Regex line_break(R"(\\line\s*)");
  static const Regex header_group(R"(\{\\(?:fonttbl|colortbl|stylesheet|info|pict)[^{}]*(?:\{[^{}]*\}[^{}]*)*\})");
  static const Regex destination(R"(\{\\\*[^{}]*(?:\{[^{}]*\}[^{}]*)*\})");
  static const Regex control_word(R"(\\[a-zA-Z]+-?\d* ?)");
  static const Regex starred(R"(\\\*[\w()]*)");
  static const Regex brace("[{}]");
  std::erase(text, '\0');
  text = unicode_escapes(text);
  text = paragraph.replace(text, "\n");
  text = line_break.replace(text, "\n");
  text = hex_escapes(text);
  text = header_group.replace(text, "");
  text = destination.replace(text, "");
  text = control_word.replace(text, "");
  text = starred.replace(text, "");
  text = brace.replace(text, "");
  text = detail::unescape_html(text);
  return tidy_lines(without_controls(text));
}

}  // namespace

std::string rtf_to_text(std::string_view bytes) {
  if (bytes.empty()) return {};
  return convert(detail::latin1_to_utf8(bytes));
}

std::string rtf_text_to_text(std::string_view utf8) {
  if (utf8.empty()) return {};
  return convert(detail::utf8_dropping_invalid(utf8));
}

}  // namespace vesperon::easyworship
