/*
 * Wraps one compiled PCRE2 pattern for searching, capturing and replacing in UTF-8 text. The
 * constructor compiles it once, and every match then writes its offsets into a block that all
 * Regex objects on the same thread share. Those offsets hold only until the next match on that
 * thread, so each method turns them into spans or views before anything else can run a match.
 */
#include "util/regex.hpp"

// Must come before the include: it makes the unsuffixed pcre2 names stand for the 8-bit functions,
// whose offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace vesperon::util {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The program's patterns have at most a few groups; one per-thread block of 16 pairs fits them all.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(16, nullptr));
  return data.get();
}

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

}  // namespace

Regex::Regex(std::string_view pattern, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (caseless) options |= PCRE2_CASELESS;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
  }
  // The result is ignored because pcre2_match falls back to the interpreter when no JIT code
  // exists.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

// Any negative result reads as false, including a match that PCRE2 gave up on at one of its
// limits.
bool Regex::search(std::string_view subject) const {
  return pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                     PCRE2_NO_UTF_CHECK, thread_match_data(), nullptr) >= 0;
}

std::optional<RegexSpan> Regex::match_group(std::string_view subject, int group) const {
  pcre2_match_data* data = thread_match_data();
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_NO_UTF_CHECK, data, nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  // rc is one more than the highest group that took part. With (a)|(b), "a" gives rc 2, so group 2
  // fails the first test; "b" gives rc 3 with group 1 unset, which the second test catches.
  if (group >= rc || ovector[2 * group] == PCRE2_UNSET) return RegexSpan{};
  return RegexSpan{ovector[2 * group], ovector[2 * group + 1]};
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& replacement) const {
  pcre2_match_data* data = thread_match_data();
  std::string out;
  std::size_t copied = 0;
  std::size_t start = 0;
  // The end itself is a valid start, since a pattern may match empty there. Passing start as an
  // offset, not cutting the subject, lets lookbehind and anchors see the text before it.
  while (start <= subject.size()) {
    const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    RegexMatch match;
    match.begin = ovector[0];
    match.end = ovector[1];
    match.whole = subject.substr(match.begin, match.end - match.begin);
    if (rc > 1 && ovector[2] != PCRE2_UNSET) match.group1 = subject.substr(ovector[2], ovector[3] - ovector[2]);
    if (copied == 0 && out.empty()) out.reserve(subject.size());
    out.append(subject.substr(copied, match.begin - copied));
    // The match was copied out of the shared block above, so the callback may itself use a Regex.
    out += replacement(match);
    copied = match.end;
    if (match.end == match.begin) {
      // An empty match moves on by one whole character.
      if (match.end >= subject.size()) break;
      // Without this step the same empty match would repeat forever. Replacing x* by "-" in "ab"
      // gives "-a-b-": each character is copied over after the empty match before it, and the
      // match at the end leaves the loop. Continuation bytes are skipped so that no character is
      // split.
      std::size_t next = match.end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      out.append(subject.substr(match.end, next - match.end));
      copied = start = next;
    } else {
      start = match.end;
    }
  }
  // Adds the text after the last match, or the whole subject when nothing matched.
  out.append(subject.substr(std::min(copied, subject.size())));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view text) const {
  return replace(subject, [text](const RegexMatch&) { return std::string(text); });
}

}  // namespace vesperon::util
