#pragma once
// White-space scanning shared by the splitter and the section model. Internal to the lyrics module.
// "White space" is the Unicode White_Space property plus the separators U+001C–U+001F, the same set the
// store's strip() uses, so a line trimmed here and a title trimmed there agree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_io.hpp"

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

// Well-formed UTF-8; plain ASCII is checked eight bytes at a time.
bool is_valid_utf8(std::string_view text);

inline bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Every CR LF pair and then every lone CR becomes LF. Copies only when there is a CR.
class UnifiedLineEnds {
 public:
  explicit UnifiedLineEnds(std::string_view text);
  std::string_view text() const { return owned_ ? std::string_view(storage_) : view_; }

 private:
  bool owned_ = false;
  std::string storage_;
  std::string_view view_;  // the caller's text when nothing had to change
};

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first run of blank or white-space-only lines at or after `offset`: what "\n\s*\n+" matches,
// from a line feed to the last line feed of the white space that follows it. Nothing when there is none.
std::optional<Span> find_block_separator(std::string_view text, std::size_t offset);

// Appends a member to a JSON object without looking for an existing one; for objects built here, whose
// keys are all new.
inline void append_member(util::Json& object, const char* key, util::Json value) {
  auto& members = object.get_ref<util::Json::object_t&>();
  static_cast<util::Json::object_t::Container&>(members).emplace_back(key, std::move(value));
}

}  // namespace vesperon::lyrics::detail
