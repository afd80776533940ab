// The song-text test and the title match score that pairs memo texts found by scanning with records.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "easyworship/easyworship.hpp"
#include "easyworship/regex.hpp"
#include "easyworship/title_matcher.hpp"
#include "util/text.hpp"

namespace vesperon::easyworship {
namespace {

// The plain space is accepted up front because its category is among those refused below. Other
// space separators, such as the no-break space, count as unprintable.
bool is_printable(UChar32 c) {
  if (c == ' ' || c == '\r' || c == '\n' || c == '\t') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_word_char(UChar32 c) {
  if (c == '_' || u_isalpha(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

// Letters and digits of any script pass, as does common punctuation; signs such as '{', '=' or '@'
// are suspicious.
bool is_suspicious(UChar32 c) {
  if (is_word_char(c) || is_space(c)) return false;
  switch (c) {
    case '.': case ',': case '!': case '?': case ';': case ':': case '\'': case '"': case '(': case ')': case '-':
      return false;
    default:
      return !(c >= 0xC0 && c <= 0x24F);
  }
}

bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Text passes with at least 95% printable characters, at least 12 ASCII letters and at most 12%
// suspicious characters. Of 100 characters 12 may be suspicious, but not 13; "Haleluya" alone
// fails with 8 letters. Media file names, addresses, NULs and replacement characters refuse the
// text outright.
bool is_song_text(std::string_view text) {
  static const detail::Regex media(
      R"(\.(?:mpg|mpeg|mp4|mov|wmv|avi|mkv|webm|m4v|mp3|wav|wma|aac|flac|jpg|jpeg|png|gif|bmp|webp|tif|tiff)(?![a-z0-9]))",
      true);
  static const detail::Regex address(R"((?:file|https?|rtsp)://)", true);
  // The validity test has to precede the counting loop, where U8_NEXT would give a negative value
  // for a broken sequence.
  if (util::strip(text).empty() || !util::is_valid_utf8(text)) return false;
  if (media.search(text) || address.search(text)) return false;
  if (text.find('\0') != std::string_view::npos || text.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  std::size_t total = 0, printable = 0, letters = 0, suspicious = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    ++total;
    printable += is_printable(c);
    letters += is_ascii_letter(c);
    suspicious += is_suspicious(c);
  }
  return printable * 100 >= total * 95 && letters >= 12 && suspicious * 100 <= total * 12;
}

// Removes word boundaries as well: "Kau Allah-ku 2" becomes "kauallahku2". Text without ASCII
// letters or digits can give an empty key.
std::string match_key(std::string_view text) {
  std::string key;
  for (const char c : util::to_lower(text))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  return key;
}

namespace detail {

std::vector<std::string> title_tokens(std::string_view title) {
  std::vector<std::string> tokens;
  std::string current;
  // The added space ends the last word, which would otherwise never be pushed. One-character words
  // are dropped: "I Love You" gives "love" and "you".
  for (const char c : util::to_lower(title) + ' ') {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      current += c;
      continue;
    }
    if (current.size() > 1) tokens.push_back(current);
    current.clear();
  }
  return tokens;
}

TitleMatcher::TitleMatcher(std::string_view title) : key_(match_key(title)), tokens_(title_tokens(title)) {}

// The whole title inside the memo gives 100; otherwise the share of its words found gives at most
// 80, so a full match ranks first. One word of two gives 1 * 80 / 2 = 40. Keys under four
// characters score 0, as they would turn up in too many texts.
int TitleMatcher::score(std::string_view memo_key) const {
    if (key_.empty() || memo_key.empty() || key_.size() < 4) return 0;
    if (memo_key.find(key_) != std::string_view::npos) return 100;
    // A title such as "A B C D" has a long enough key but no tokens, and the division below needs
    // at least one.
    if (tokens_.empty()) return 0;
    std::size_t found = 0;
    for (const auto& token : tokens_) found += memo_key.find(token) != std::string_view::npos;
    return static_cast<int>(found * 80 / tokens_.size());
}

}  // namespace detail

int title_match_score(std::string_view title, std::string_view memo_text) {
  return detail::TitleMatcher(title).score(match_key(memo_text));
}

}  // namespace vesperon::easyworship
