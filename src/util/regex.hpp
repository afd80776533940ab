#pragma once
// A compiled PCRE2 pattern in UTF + UCP mode ("\w", "\d" and "\s" cover every script), JIT-compiled
// where the platform allows: the one regular-expression type of the program. Immutable and safe to share
// between threads (match data is kept per thread, so a match never allocates). Subjects must be valid
// UTF-8; callers validate a text once, so the per-match check is skipped.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesperon::util {

struct RegexSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct RegexMatch {
  std::string_view whole;
  std::string_view group1;  // empty when the pattern has no first group or it did not take part
  std::size_t begin = 0;    // byte offsets of `whole` in the subject
  std::size_t end = 0;
};

class Regex {
 public:
  // Throws std::logic_error for a bad pattern (a programming error).
  explicit Regex(std::string_view pattern, bool caseless = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool search(std::string_view subject) const;
  // The first match from the start of the subject (anchor with ^ and $ in the pattern: match-time
  // anchoring options would turn the JIT off); its capture group `group` (an empty span when it did
  // not take part), or nothing when the pattern does not match.
  std::optional<RegexSpan> match_group(std::string_view subject, int group) const;
  // Every non-overlapping match replaced by what `replacement` answers for it.
  std::string replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& replacement) const;
  // Every match replaced by a fixed text.
  std::string replace(std::string_view subject, std::string_view text) const;

 private:
  void* code_;  // pcre2_code_8*
};

}  // namespace vesperon::util
