#pragma once
// Small UTF-8 helpers of the easyworship module (internal).
#include <string>
#include <string_view>

namespace vesperon::easyworship::detail {

// Appends the UTF-8 form of a Unicode scalar value; surrogates and values past U+10FFFF append nothing.
void append_utf8(std::string& out, char32_t c);
// Each byte as the character of that value (ISO 8859-1).
std::string latin1_to_utf8(std::string_view bytes);
// UTF-8 with every invalid sequence dropped.
std::string utf8_dropping_invalid(std::string_view bytes);
// Python-style str.strip: Unicode white space at both ends.
std::string strip_text(std::string_view text);

}  // namespace vesperon::easyworship::detail
