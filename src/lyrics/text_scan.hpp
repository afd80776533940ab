#pragma once
// White-space scanning shared by the splitter and the section model. Internal to the lyrics module.
// "White space" is the Unicode White_Space property plus the separators U+001C–U+001F, the same set the
// store's strip() uses, so a line trimmed here and a title trimmed there agree.
#include <cstdint>
#include <string_view>

namespace vesperon::lyrics::detail {

bool is_space_code_point(std::int32_t c);

// Length in bytes of the white space at the start / end of a valid UTF-8 text.
std::size_t leading_space(std::string_view text);
std::size_t trailing_space(std::string_view text);

inline std::string_view strip_view(std::string_view text) {
  text.remove_prefix(leading_space(text));
  text.remove_suffix(trailing_space(text));
  return text;
}

inline bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Every CR LF pair and then every lone CR becomes LF.
std::string normalize_line_ends(std::string_view text);

}  // namespace vesperon::lyrics::detail
