/*
 * Turns UTF-8 text into file names, slugs and comparison forms, and holds small byte-level helpers
 * for protocol text. Case changes and normalization take a round trip through ICU's UTF-16
 * strings, while `strip` and `collapse_whitespace` walk the UTF-8 code points directly and share
 * one definition of white space. Slugs are stripped and lower-cased first, then filtered to ASCII.
 */
#include "util/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <array>
#include <cctype>

namespace vesperon::util {
namespace {

// ICU lengths are int32_t, so a text must stay below 2 GiB. Malformed sequences become U+FFFD
// here, which `safe_file_name` later drops as non-ASCII.
icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_unicode_space(UChar32 c) {
  // Python's str.isspace: categories Zs, Zl, Zp and the bidirectional classes WS, B, S.
  return u_isUWhiteSpace(c) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F || c == 0x85;
}

bool is_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  std::string upper;
  for (char c : stem) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (auto name : plain)
    if (upper == name) return true;
  // COM and LPT count only with a single digit from 1 to 9: "com1" matches, "COM0" and "COM10" do
  // not.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9')
    return true;
  return false;
}

// A separator is only noted in `pending` and written when the next kept character arrives, so none
// can lead, trail or repeat. "Hello, World!" gives "hello_world": the comma and space set the flag
// once, and the one set by "!" is never written. Bytes of non-ASCII letters count as separators
// too, so "Café 1" gives "caf_1".
std::string slug_with(std::string_view text, char separator, std::string_view empty) {
  const std::string lowered = to_lower(strip(text));
  std::string out;
  bool pending = false;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending && !out.empty()) out.push_back(separator);
      pending = false;
      out.push_back(c);
    } else {
      pending = true;
    }
  }
  return out.empty() ? std::string(empty) : out;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return {};
  // NFKD splits "é" into "e" and a combining accent, so the loop below drops the accent and keeps
  // the letter.
  icu::UnicodeString decomposed = nfkd->normalize(from_utf8(name), status);
  if (U_FAILURE(status)) return {};
  std::string ascii;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (c > 0x7F) continue;
    ascii.push_back(static_cast<char>(c));
  }
  // Has to come before the white-space pass, so that "a/b" ends as "a_b" and not "ab".
  for (char& c : ascii)
    if (c == '/' || c == '\\') c = ' ';
  // Runs of white space become one "_"; everything outside the allowed set is then removed.
  std::string joined;
  bool in_space = false;
  for (char c : ascii) {
    if (std::isspace(static_cast<unsigned char>(c)) || (c >= 0x1C && c <= 0x1F)) {
      in_space = true;
      continue;
    }
    if (in_space && !joined.empty()) joined.push_back('_');
    in_space = false;
    joined.push_back(c);
  }
  std::string kept;
  for (char c : joined)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-') kept.push_back(c);
  // "../../etc" has become ".._.._etc" by now and ends as "etc".
  size_t begin = kept.find_first_not_of("._");
  if (begin == std::string::npos) return {};
  size_t end = kept.find_last_not_of("._");
  std::string result = kept.substr(begin, end - begin + 1);
  const auto dot = result.find('.');
  // Tested after the trimming, which can lay a device name bare and would strip the added
  // underscore again: "_con.txt" is cut to "con.txt" and gets its "_" back. Without a dot, the
  // whole name is tested.
  if (is_device_name(std::string_view(result).substr(0, dot))) result.insert(result.begin(), '_');
  return result;
}

std::string slugify(std::string_view text) { return slug_with(text, '_', "item"); }

std::string bible_slug(std::string_view text) { return slug_with(text, '-', "bible"); }

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = from_utf8(text);
  // The root locale keeps the result independent of the machine's; a Turkish one would turn "I"
  // into a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string casefold(std::string_view text) {
  icu::UnicodeString u = from_utf8(text);
  // Folding goes further than lower-casing: "Straße" and "STRASSE" both become "strasse".
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(u);
}

std::string strip(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A malformed sequence gives a negative `c` and ends the stripping, so its bytes stay in the
    // result.
    if (c < 0 || !is_unicode_space(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, 0, prev, c);
    if (c < 0 || !is_unicode_space(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string collapse_whitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  bool pending_space = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && is_unicode_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Letters are lowered by hand, so the C locale has no influence; bytes from 0x80 up must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(SPACE);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(SPACE);
  return text.substr(begin, end - begin + 1);
}

}  // namespace vesperon::util
