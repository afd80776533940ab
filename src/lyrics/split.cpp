#include "lyrics/split.hpp"

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>

#include "lyrics/pattern.hpp"
#include "lyrics/text_scan.hpp"
#include "util/text.hpp"

namespace vesperon::lyrics {
namespace {

using detail::MatchSpan;
using detail::Pattern;
using detail::strip_view;

const Pattern& section_pattern() {
  static const Pattern pattern(LYRIC_SECTION_RE, true);
  return pattern;
}

// Runs of blank or white-space-only lines.
const Pattern& block_separator() {
  static const Pattern pattern(R"(\n\s*\n+)", false);
  return pattern;
}

void require_utf8(std::string_view text) {
  if (!util::is_valid_utf8(text)) throw LyricsEncodingError("lyrics text is not valid UTF-8");
}

bool is_ascii_digit_or_space(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || (c >= '\t' && c <= '\r');
}

// Most lyric lines are plainly not markers; this rejects them without running the pattern. It only ever
// answers "no" for ASCII lines that the pattern cannot match: the longest marker word with its
// punctuation ("instrumental:") has 13 characters besides white space and digits, and every marker
// starts with one of the family words' first letters.
bool could_be_marker(std::string_view candidate) {
  if (candidate.empty()) return false;
  if (!detail::is_ascii(candidate)) return true;
  std::size_t significant = 0;
  char first = 0;
  for (char c : candidate) {
    if (is_ascii_digit_or_space(c)) continue;
    if (first == 0) first = static_cast<char>(c | 0x20);
    if (++significant > 13) return false;
  }
  static constexpr std::string_view initials = "vbacrkhpisoet";
  return first != 0 && initials.find(first) != std::string_view::npos;
}

std::optional<std::string_view> marker_label(std::string_view candidate) {
  if (!could_be_marker(candidate)) return std::nullopt;
  const std::optional<MatchSpan> group = section_pattern().match_group(candidate, 1);
  if (!group) return std::nullopt;
  return candidate.substr(group->begin, group->end - group->begin);
}

struct Replacement {
  std::string_view word;
  std::string_view label;
};

constexpr std::array<Replacement, 10> LABEL_REPLACEMENTS{{
    {"v", "Verse"},
    {"bait", "Verse"},
    {"ayat", "Verse"},
    {"reff", "Reff"},
    {"ref", "Reff"},
    {"refrain", "Chorus"},
    {"refrein", "Reff"},
    {"koor", "Chorus"},
    {"hook", "Chorus"},
    {"solo", "Instrumental"},
}};

std::optional<std::string_view> replacement_for(std::string_view word) {
  const std::string lowered = detail::is_ascii(word) ? util::ascii_lower(word) : util::to_lower(word);
  for (const Replacement& entry : LABEL_REPLACEMENTS)
    if (entry.word == lowered) return entry.label;
  return std::nullopt;
}

// Upper-cases the first letter of every run of letters and lower-cases the rest of the run, with the
// full Unicode mappings (so a run may change length).
std::string title_case_word(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  if (detail::is_ascii(word)) {
    bool previous_is_letter = false;
    for (char c : word) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (letter) c = previous_is_letter ? static_cast<char>(c | 0x20) : static_cast<char>(c & ~0x20);
      previous_is_letter = letter;
      out.push_back(c);
    }
    return out;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
  const auto length = static_cast<int32_t>(word.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (!u_isalpha(c)) {
      out.append(word.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    int32_t end = i;
    while (end < length) {
      int32_t next = end;
      U8_NEXT(bytes, next, length, c);
      if (!u_isalpha(c)) break;
      end = next;
    }
    icu::UnicodeString run = icu::UnicodeString::fromUTF8(
        icu::StringPiece(word.data() + start, end - start));
    run.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
    run.toUTF8String(out);
    i = end;
  }
  return out;
}

// Splits at white space (Unicode sense), dropping empty pieces.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    text.remove_prefix(detail::leading_space(text));
    if (text.empty()) break;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
      int32_t next = i;
      UChar32 c;
      U8_NEXT(bytes, next, length, c);
      if (detail::is_space_code_point(c)) break;
      i = next;
    }
    words.push_back(text.substr(0, static_cast<size_t>(i)));
    text.remove_prefix(static_cast<size_t>(i));
  }
  return words;
}

std::string normalize_valid_label(std::string_view label) {
  const std::vector<std::string_view> words = words_of(label);
  if (words.empty()) return {};
  std::string out;
  if (const auto replacement = replacement_for(words.front()))
    out.assign(*replacement);
  else
    out = title_case_word(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) {
    out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// The text between the brackets of "[…]" or "(…)", trimmed; otherwise the line itself.
std::string_view marker_candidate(std::string_view line) {
  if (line.size() >= 2 && ((line.front() == '[' && line.back() == ']') || (line.front() == '(' && line.back() == ')')))
    return strip_view(line.substr(1, line.size() - 2));
  return line;
}

}  // namespace

std::optional<std::string> match_section_marker(std::string_view candidate) {
  require_utf8(candidate);
  if (auto label = marker_label(candidate)) return std::string(*label);
  return std::nullopt;
}

std::string normalize_section_label(std::optional<std::string_view> label) {
  if (!label) return {};
  require_utf8(*label);
  return normalize_valid_label(*label);
}

Slide make_slide(std::string text, std::string_view label, std::optional<std::int64_t> block_index) {
  return Slide{std::move(text), normalize_section_label(label), block_index};
}

Slide placeholder_slide() { return Slide{std::string(PLACEHOLDER_SLIDE_TEXT), "", std::nullopt}; }

std::vector<Slide> split_lyrics(std::optional<std::string_view> lyrics) {
  std::vector<Slide> slides;
  if (!lyrics) return slides;
  require_utf8(*lyrics);
  const std::string unified = detail::normalize_line_ends(*lyrics);
  const std::string_view text = strip_view(unified);
  if (text.empty()) return slides;

  // The label in force and its normalised form, recomputed only when a marker changes it.
  std::string_view current_label;
  std::string current_normalized;
  std::vector<std::string_view> lines;
  std::int64_t block_index = 0;
  std::size_t block_start = 0;
  while (block_start <= text.size()) {
    const std::optional<MatchSpan> separator = block_separator().search(text, block_start);
    const std::size_t block_end = separator ? separator->begin : text.size();
    const std::string_view block = text.substr(block_start, block_end - block_start);

    lines.clear();
    bool block_has_marker = false;
    std::size_t line_start = 0;
    while (line_start <= block.size()) {
      std::size_t line_end = block.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = block.size();
      const std::string_view line = strip_view(block.substr(line_start, line_end - line_start));
      line_start = line_end + 1;
      if (line.empty()) continue;
      if (const auto raw = marker_label(marker_candidate(line))) {
        if (*raw != current_label) {
          current_label = *raw;
          current_normalized = normalize_valid_label(current_label);
        }
        block_has_marker = true;
        continue;
      }
      lines.push_back(line);
    }

    if (!lines.empty()) {
      std::size_t size = lines.size() - 1;
      for (std::string_view line : lines) size += line.size();
      std::string joined;
      joined.reserve(size);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined.push_back('\n');
        joined.append(lines[i]);
      }
      slides.push_back(Slide{std::move(joined), current_normalized, block_index});
    } else if (block_has_marker && block_index == 0) {
      // A marker alone at the very top still shows as an (empty) first slide carrying its label.
      slides.push_back(Slide{std::string(), current_normalized, 0});
    }

    ++block_index;
    if (!separator) break;
    block_start = separator->end;
  }
  return slides;
}

util::Json slide_to_json(const Slide& slide) {
  util::Json out = util::Json::object();
  out["text"] = slide.text;
  out["label"] = slide.label;
  out["block_index"] = slide.block_index ? util::Json(*slide.block_index) : util::Json(nullptr);
  return out;
}

util::Json slides_to_json(const std::vector<Slide>& slides) {
  util::Json out = util::Json::array();
  for (const Slide& slide : slides) out.push_back(slide_to_json(slide));
  return out;
}

}  // namespace vesperon::lyrics
