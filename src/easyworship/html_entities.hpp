#pragma once
// HTML character references, decoded the way an HTML parser decodes them in text: named references
// (with the legacy names that work without ";"), decimal and hexadecimal ones, with the parser's
// replacements for numbers that name no usable character. Internal to the easyworship module.
#include <span>
#include <string>
#include <string_view>

namespace vesperon::easyworship::detail {

struct NamedReference {
  std::string_view name;  // without the "&", with the ";" where the name needs one
  std::string_view text;  // UTF-8
};

// Sorted by name (byte order).
std::span<const NamedReference> named_references();

// Replaces every character reference of UTF-8 `text`.
std::string unescape_html(std::string_view text);

}  // namespace vesperon::easyworship::detail
