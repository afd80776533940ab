/*
 * Turns lyrics text into labelled slides and slides into JSON. LyricsSplitter::split checks the
 * encoding, unifies line ends, cuts the text at blank lines and then walks the lines of each
 * block: a marker line changes the label in force, the other lines become the slide's text. A
 * candidate passes a cheap ASCII filter before the section pattern runs, and the verdict stays in
 * judged_ for the songs that follow. The helpers in the unnamed namespace expect valid UTF-8, so
 * the public functions that read raw text call require_utf8 before using them.
 */
#include "lyrics/split.hpp"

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

// The local static compiles the expression once, on the first call; C++ makes that initialisation
// thread-safe, so splitters on several threads can share the pattern.
const Pattern& section_pattern() {
  static const Pattern pattern(LYRIC_SECTION_RE, true);
  return pattern;
}

void require_utf8(std::string_view text) {
  if (!detail::is_valid_utf8(text)) throw LyricsEncodingError("lyrics text is not valid UTF-8");
}

bool is_ascii_digit_or_space(unsigned char c) {
  return (c >= '0' && c <= '9') || c == ' ' || (c >= '\t' && c <= '\r');
}

// Setting bit 0x20 folds upper case onto lower case. The neighbours of the capitals stay out: "@"
// becomes "`" and "[" becomes "{", both just outside a to z.
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Most lyric lines are plainly not markers; this rejects them without running the pattern, usually
// from their first two letters. It only ever answers "no" for ASCII text the pattern cannot match: a
// marker starts with a family word (so with one of the two-letter openings below, or "v" without a
// second letter), and the longest family word with its punctuation ("instrumental:") has 13
// characters besides white space and digits. Anything non-ASCII goes to the pattern, which knows the
// Unicode rules. `candidate` is already trimmed.
bool could_be_marker(std::string_view candidate) {
  if (candidate.empty()) return false;
  const auto first = static_cast<unsigned char>(candidate[0]);
  const auto second = candidate.size() > 1 ? static_cast<unsigned char>(candidate[1]) : 0;
  // A non-ASCII byte in either place may still match under Unicode case folding, so it must not be
  // rejected here.
  if (first >= 0x80 || second >= 0x80) return true;
  if (!is_ascii_letter(first)) return false;
  const char a = static_cast<char>(first | 0x20);
  const char b = static_cast<char>(second | 0x20);
  // Only "v" may stand without a second letter, as in "v", "v2" or "v:".
  if (!is_ascii_letter(second) && a != 'v') return false;
  if (is_ascii_letter(second)) {
    bool known = false;
    switch (a) {
      case 'v': known = b == 'e' || b == 'a'; break;              // verse, vamp
      case 'b': known = b == 'a' || b == 'r'; break;              // bait, bridge
      case 'a': known = b == 'y'; break;                          // ayat
      case 'c': known = b == 'h' || b == 'o'; break;              // chorus, coda
      case 'r': known = b == 'e'; break;                          // ref, reff, refrein, refrain
      case 'k': known = b == 'o'; break;                          // koor
      case 'h': known = b == 'o'; break;                          // hook
      case 'p': known = b == 'r' || b == 'o'; break;              // pre…, post…
      case 'i': known = b == 'n'; break;                          // interlude, instrumental, intro
      case 's': known = b == 'o'; break;                          // solo
      case 'o': known = b == 'u'; break;                          // outro
      case 'e': known = b == 'n'; break;                          // ending
      case 't': known = b == 'a'; break;                          // tag
      default: break;
    }
    if (!known) return false;
  }
  std::size_t significant = 0;
  for (unsigned char c : candidate) {
    if (c >= 0x80) return true;
    if (is_ascii_digit_or_space(c)) continue;
    if (++significant > 13) return false;
  }
  return true;
}

// Returns the raw label as a view into the candidate, so the result is valid only as long as the
// caller's text.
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

// The words must be lower case, because the non-ASCII path of replacement_for compares them
// exactly with lower-cased input. An entry has to equal the whole first word of a label; "bait 2"
// becomes "Verse 2".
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
  if (detail::is_ascii(word)) {
    for (const Replacement& entry : LABEL_REPLACEMENTS)
      if (util::iequals(word, entry.word)) return entry.label;
    return std::nullopt;
  }
  // Full lower-casing: the Kelvin sign in "KOOR" lower-cases to "k".
  const std::string lowered = util::to_lower(word);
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
      // Bit 0x20 is the ASCII case bit: set for lower case, cleared for upper case. Non-letters
      // end the run, so "pre-chorus" becomes "Pre-Chorus".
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
    // Extends the run while letters follow. `end` moves only after a letter is confirmed, so the
    // character that stops the run is read again by the outer loop and copied unchanged.
    int32_t end = i;
    while (end < length) {
      int32_t next = end;
      U8_NEXT(bytes, next, length, c);
      if (!u_isalpha(c)) break;
      end = next;
    }
    icu::UnicodeString run = icu::UnicodeString::fromUTF8(
        icu::StringPiece(word.data() + start, end - start));
    // The run is already one word, so ICU is told to treat it as a whole and not to move the
    // title-case position. The root locale keeps the result independent of the machine's language
    // settings.
    run.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
    run.toUTF8String(out);
    i = end;
  }
  return out;
}

// The next white-space-separated word at or after `pos` (Unicode white space), or an empty view.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  // `pos` ends up just behind the returned word, so repeated calls walk through the text. An empty
  // view means that only white space was left.
  pos += detail::leading_space(text.substr(pos));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(pos);
  const std::size_t start = pos;
  while (i < length) {
    if (bytes[i] < 0x80) {
      if (detail::is_space_code_point(bytes[i])) break;
      ++i;
      continue;
    }
    int32_t next = i;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (detail::is_space_code_point(c)) break;
    i = next;
  }
  pos = static_cast<std::size_t>(i);
  return text.substr(start, pos - start);
}

// Only the first word is replaced or re-cased. Joining the words with single spaces also collapses
// inner gaps and drops trailing white space, so "VERSE   1 " gives "Verse 1".
std::string normalize_valid_label(std::string_view label) {
  std::size_t pos = 0;
  const std::string_view first = next_word(label, pos);
  if (first.empty()) return {};
  std::string out;
  if (const auto replacement = replacement_for(first))
    out.assign(*replacement);
  else
    out = title_case_word(first);
  for (std::string_view word = next_word(label, pos); !word.empty(); word = next_word(label, pos)) {
    out.push_back(' ');
    out.append(word);
  }
  return out;
}

// The text between the brackets of "[…]" or "(…)", trimmed; otherwise the line itself.
std::string_view marker_candidate(std::string_view line) {
  // Both brackets must be of the same kind, otherwise the line stays whole. "[]" gives an empty
  // candidate, which could_be_marker rejects, so that line is kept as lyric text.
  if (line.size() >= 2 && ((line.front() == '[' && line.back() == ']') || (line.front() == '(' && line.back() == ')')))
    return strip_view(line.substr(1, line.size() - 2));
  return line;
}

}  // namespace

// The candidate must arrive trimmed: the filter looks at its first byte, so leading white space
// gives no match. The label comes back as written, without normalisation.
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
  LyricsSplitter splitter;
  return splitter.split(lyrics);
}

// Example: "[Verse 1]\nA\nB\n\nC\n\n[Reff]\n\nD" has four blocks. The slides are "A\nB" and "C"
// under "Verse 1" with indexes 0 and 1, then "D" under "Reff" with index 3, because the marker
// block uses up index 2.
std::vector<Slide> LyricsSplitter::split(std::optional<std::string_view> lyrics) {
  std::vector<Slide> slides;
  if (!lyrics) return slides;
  require_utf8(*lyrics);
  // This object must outlive `text` and the views cut from it, which may point into its storage.
  // The slides own copies of their text.
  const detail::UnifiedLineEnds unified(*lyrics);
  const std::string_view text = strip_view(unified.text());
  if (text.empty()) return slides;
  slides.reserve(12);  // a typical song's blocks, so the list is not regrown slide by slide

  // The normalised label in force.
  std::string current_label;
  // Declared outside the loops so that its buffer is reused for each lookup in judged_.
  std::string key;
  std::int64_t block_index = 0;
  std::size_t block_start = 0;
  while (true) {
    const std::optional<detail::Span> separator = detail::find_block_separator(text, block_start);
    const std::size_t block_end = separator ? separator->begin : text.size();
    const std::string_view block = text.substr(block_start, block_end - block_start);

    std::string joined;
    bool block_has_marker = false;
    std::size_t line_start = 0;
    // The step to line_end + 1 passes block.size() after the last line, which ends the loop.
    while (line_start <= block.size()) {
      std::size_t line_end = block.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = block.size();
      const std::string_view line = strip_view(block.substr(line_start, line_end - line_start));
      line_start = line_end + 1;
      if (line.empty()) continue;
      const std::string_view candidate = marker_candidate(line);
      if (could_be_marker(candidate)) {
        key.assign(candidate);
        auto known = judged_.find(key);
        if (known == judged_.end()) {
          // Clearing the whole map bounds its memory. It is safe at this point because `known` is
          // assigned again below and current_label is a copy, so nothing refers to a dropped
          // entry.
          if (judged_.size() >= MEMORY_LIMIT) judged_.clear();
          std::optional<std::string> label;
          if (const std::optional<MatchSpan> group = section_pattern().match_group(candidate, 1))
            label = normalize_valid_label(candidate.substr(group->begin, group->end - group->begin));
          // Negative verdicts are stored too, so a repeated lyric line that merely looks like a
          // marker does not run the pattern again.
          known = judged_.emplace(key, std::move(label)).first;
        }
        if (known->second) {
          // The label is read only when the block ends, so a marker in the middle labels the
          // entire block, and the last of several markers wins. "A\n[Reff]\nB" is one slide "A\nB"
          // with the label "Reff".
          current_label = *known->second;
          block_has_marker = true;
          continue;
        }
      }
      if (joined.empty()) {
        // The trimmed lines with their line feeds never take more room than the block, so one
        // reservation is enough.
        joined.reserve(block.size());
      } else {
        joined.push_back('\n');
      }
      joined.append(line);
    }

    if (!joined.empty()) {
      slides.push_back(Slide{std::move(joined), current_label, block_index});
    } else if (block_has_marker && block_index == 0) {
      // A marker alone at the very top still shows as an (empty) first slide carrying its label.
      slides.push_back(Slide{std::string(), current_label, 0});
    }

    // Counts blocks that gave no slide as well, so block_index can have gaps and is not a position
    // in the returned list.
    ++block_index;
    if (!separator) break;
    block_start = separator->end;
  }
  return slides;
}

util::Json slide_to_json(const Slide& slide) {
  util::Json out = util::Json::object();
  out.get_ref<util::Json::object_t&>().reserve(3);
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

// Moves the text and label out of the slides, so the caller must not read them afterwards. Members
// are appended in the same order as in slide_to_json; both overloads have to produce the same
// JSON.
util::Json slides_to_json(std::vector<Slide>&& slides) {
  util::Json out = util::Json::array();
  out.get_ref<util::Json::array_t&>().reserve(slides.size());
  for (Slide& slide : slides) {
    util::Json item = util::Json::object();
    item.get_ref<util::Json::object_t&>().reserve(3);
    detail::append_member(item, "text", std::move(slide.text));
    detail::append_member(item, "label", std::move(slide.label));
    detail::append_member(item, "block_index", slide.block_index ? util::Json(*slide.block_index) : util::Json(nullptr));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vesperon::lyrics
