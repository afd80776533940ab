#include "lyrics/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vesperon::lyrics::detail {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Every pattern of this module has at most a few groups; one per-thread block of 16 pairs fits all,
// so a match never allocates.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(16, nullptr));
  return data.get();
}

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

}  // namespace

Pattern::Pattern(std::string_view pattern, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK;
  if (caseless) options |= PCRE2_CASELESS;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad lyrics pattern at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(message));
  }
  // Without JIT support the interpreter gives the same answers, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(as_code(code_)); }

std::optional<MatchSpan> Pattern::match_group(std::string_view subject, int group) const {
  pcre2_match_data* data = thread_match_data();
  // Callers validate UTF-8 once per text, so the per-match check is skipped. The patterns carry their
  // own ^ and $; match-time anchoring options would turn the JIT off.
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_NO_UTF_CHECK, data, nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  if (group >= rc || ovector[2 * group] == PCRE2_UNSET) return MatchSpan{};
  return MatchSpan{ovector[2 * group], ovector[2 * group + 1]};
}

}  // namespace vesperon::lyrics::detail
