#pragma once
// A compiled PCRE2 pattern in UTF + UCP mode, so "\s" and "\d" cover Unicode white space and decimal
// digits. Internal to the lyrics module.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vesperon::lyrics::detail {

struct MatchSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One immutable compiled pattern (JIT-compiled where the platform allows). Safe to share between
// threads: match data is kept per thread. Construction throws std::logic_error for a bad pattern.
class Pattern {
 public:
  Pattern(std::string_view pattern, bool caseless);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Match from the start of the subject (the patterns are written with ^ and $); returns capture group
  // `group` (an empty span when it did not take part), or nothing when the pattern does not match.
  // The subject must be valid UTF-8.
  std::optional<MatchSpan> match_group(std::string_view subject, int group) const;

 private:
  void* code_;  // pcre2_code_8*
};

}  // namespace vesperon::lyrics::detail
