#pragma once
// A compiled PCRE2 pattern in UTF + UCP mode ("\w", "\d" and "\s" cover every script), JIT-compiled
// where the platform allows. Immutable and safe to share between threads (match data is per thread).
// Subjects must be valid UTF-8. Internal to the easyworship module.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vesperon::easyworship::detail {

struct Match {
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
  // Every non-overlapping match replaced by what `replacement` answers for it.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& replacement) const;
  // Every match replaced by a fixed text.
  std::string replace(std::string_view subject, std::string_view text) const;

 private:
  void* code_;  // pcre2_code_8*
};

}  // namespace vesperon::easyworship::detail
