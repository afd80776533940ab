/*
 * Turns marked-up lyrics into labelled blocks and counts them into a naive Bayes model with start
 * and transition probabilities. scan_song cuts a text into blocks; a marker block sets the label
 * in force, and the blocks below it become examples of that label. The model builder keeps the
 * labels with enough examples, hashes their features into buckets and writes smoothed logarithms
 * as JSON. section_features with feature_bucket and the in-place add_feature_buckets reach the
 * same buckets by two routes, so they have to change together.
 */
#include "lyrics/section_model.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "lyrics/pattern.hpp"
#include "lyrics/split.hpp"
#include "lyrics/text_scan.hpp"
#include "util/text.hpp"

namespace vesperon::lyrics {
namespace {

using detail::MatchSpan;
using detail::Pattern;

// Compiled once, on first use, and shared by all threads afterwards; `true` makes it caseless.
const Pattern& marker_pattern() {
  static const Pattern pattern(MARKER_RE, true);
  return pattern;
}

// Has to run before any scan, because the pattern is compiled and matched with PCRE2's own UTF-8
// check switched off.
void require_utf8(std::string_view text) {
  if (!detail::is_valid_utf8(text)) throw LyricsEncodingError("lyrics text is not valid UTF-8");
}

// Rejects ASCII blocks that MARKER_RE cannot match without running it, in one pass that stops early:
// besides white space, digits and hyphens a marker block has at most 12 characters ("[", "prechorus",
// one of ":.)", "]") and starts with "[" or a marker word's first letter. Anything non-ASCII goes to
// the pattern, which knows the Unicode rules.
bool could_be_marker_block(std::string_view block) {
  // A new word in MARKER_RE needs its first letter here, and a word longer than "prechorus" needs
  // a higher limit below; otherwise its ASCII markers are rejected before the pattern sees them.
  static constexpr std::string_view initials = "{pvbacrkhto";  // '{' is '[' with the case bit set
  std::size_t significant = 0;
  for (unsigned char c : block) {
    if (c >= 0x80) return true;
    if ((c >= '0' && c <= '9') || c == '-' || c == ' ' || (c >= '\t' && c <= '\r')) continue;
    // Setting bit 0x20 lower-cases a letter, so "[Chorus 2]" passes with 8 significant characters.
    // "Holy, holy, holy" also passes this test, through the h of "hook", but is rejected at its
    // 13th significant character.
    if (significant == 0 && initials.find(static_cast<char>(c | 0x20)) == std::string_view::npos) return false;
    if (++significant > 12) return false;
  }
  // A block of only digits, hyphens and white space has no marker word.
  return significant > 0;
}

// Expects a trimmed, valid UTF-8 block. "[Pre-Chorus 2]" captures "Pre-Chorus", which becomes the
// key "pre chorus" and gives the label "prechorus". The returned view points into LABEL_ALIASES,
// not into `block`, so it may outlive the text.
std::optional<std::string_view> valid_block_label(std::string_view block) {
  if (!could_be_marker_block(block)) return std::nullopt;
  const std::optional<MatchSpan> group = marker_pattern().match_group(block, 1);
  if (!group) return std::nullopt;
  const std::string_view word = block.substr(group->begin, group->end - group->begin);
  // The captured word can hold non-ASCII characters: under the Unicode rules \s also matches a
  // no-break space between "pre" and "chorus".
  const std::string lowered = detail::is_ascii(word) ? util::ascii_lower(word) : util::to_lower(word);
  // Runs of white space and hyphens become one space; the ends are trimmed.
  std::string key;
  // A separator is only remembered here; the space is written when the next ordinary character
  // arrives and the key already has text. Leading and trailing runs therefore leave nothing
  // behind.
  bool pending = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(lowered.data());
  const auto length = static_cast<int32_t>(lowered.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past one whole code point, so the bytes from `start` to `i` can be copied
    // unchanged.
    U8_NEXT(bytes, i, length, c);
    if (c == '-' || detail::is_space_code_point(c)) {
      pending = true;
      continue;
    }
    if (pending && !key.empty()) key.push_back(' ');
    pending = false;
    key.append(lowered, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  for (const LabelAlias& alias : LABEL_ALIASES)
    if (alias.word == key) return alias.label;
  return std::nullopt;
}

// Goes through the blocks of a line-end-normalised text: `marker(label)` for every marker block and
// `example(label, block)` for every other non-empty block below the first marker.
template <typename Marker, typename Example>
void scan_song(std::string_view text, Marker&& marker, Example&& example) {
  // A label stays in force until the next marker. The blocks title, [Verse], A, B, [Chorus], C
  // give two verse examples (A and B) and one chorus example (C); the title is dropped because no
  // label is active yet.
  std::optional<std::string_view> active;
  std::size_t start = 0;
  while (true) {
    const std::optional<detail::Span> separator = detail::find_block_separator(text, start);
    const std::size_t end = separator ? separator->begin : text.size();
    // The block is a view into `text`, so a callback that keeps it needs the text to stay alive.
    const std::string_view block = detail::strip_view(text.substr(start, end - start));
    if (!block.empty()) {
      if (const auto label = valid_block_label(block)) {
        active = label;
        marker(*label);
      } else if (active) {
        example(*active, block);
      }
    }
    // The last block has no separator after it; it has been handled by now, with the end of the
    // text as its end.
    if (!separator) break;
    start = separator->end;
  }
}

// Calls `word` for every run of [a-z0-9] of the normalised text (see normalize_feature_text).
// `buffer` is scratch space, passed in so its capacity is reused from one text to the next.
template <typename Word>
void for_each_feature_word(std::string_view text, std::string& buffer, Word&& word) {
  // The view given to `word` points into this buffer and is overwritten by the next word, so a
  // callback has to copy what it keeps.
  buffer.clear();
  auto flush = [&] {
    if (!buffer.empty()) word(std::string_view(buffer));
    buffer.clear();
  };
  // Pure ASCII has nothing to decompose and no combining marks, so this branch gives the same
  // words as the ICU path below without converting the text.
  if (detail::is_ascii(text)) {
    const auto is_word_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !is_word_char(text[i])) ++i;
      std::size_t end = i;
      while (end < text.size() && is_word_char(text[end])) ++end;
      if (end > i) {
        buffer.assign(text.data() + i, end - i);
        for (char& c : buffer)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
        word(std::string_view(buffer));
      }
      i = end;
    }
    buffer.clear();
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode decomposition data is unavailable");
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language settings; under Turkish
  // rules "I" would become a dotless i and drop out of [a-z].
  unicode.toLower(icu::Locale::getRoot());
  const icu::UnicodeString decomposed = nfd->normalize(unicode, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode decomposition failed");
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // Skipping a mark must not flush the buffer: "été" stays the single word "ete" instead of
    // breaking after each accent.
    if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;  // combining marks vanish: é counts as e
    // Letters without a decomposition to a-z end a word just as a space does: "Søren" gives "s"
    // and "ren".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      buffer.push_back(static_cast<char>(c));
    else
      flush();
  }
  // The last word has no separator after it, so it is still in the buffer.
  flush();
}

// The usual 32-bit FNV-1a constants. Bucket numbers are positions in the log_probability rows, so
// a reader of the model must hash with the same values to find the right cells.
constexpr std::uint32_t FNV_OFFSET = 2166136261u;
constexpr std::uint32_t FNV_PRIME = 16777619u;

// Hashing "ab" equals hashing "a" and continuing with "b", which is what makes stored prefix
// hashes usable. The cast to unsigned char matters where char is signed: a byte above 0x7F would
// otherwise also flip the upper bits.
constexpr std::uint32_t fnv_continue(std::uint32_t hash, std::string_view bytes) {
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= FNV_PRIME;
  }
  return hash;
}

// Hashes of the three feature prefixes, computed at compile time. They must match the prefixes
// that section_features writes.
constexpr std::uint32_t WORD_SEED = fnv_continue(FNV_OFFSET, "w:");
constexpr std::uint32_t PAIR_SEED = fnv_continue(FNV_OFFSET, "b:");
constexpr std::uint32_t PIECE_SEED = fnv_continue(FNV_OFFSET, "c:");

using BucketCounts = std::array<std::int64_t, FEATURE_BUCKETS>;

constexpr std::uint32_t fnv_step(std::uint32_t hash, char c) {
  return (hash ^ static_cast<unsigned char>(c)) * FNV_PRIME;
}

// Adds the buckets of every feature of `text` to `counts`; returns how many features there were. Hashes
// the features in place instead of building their texts, and shares the work of common prefixes: a
// pair's hash continues from "b:<first word>_", a 4-character piece's from its 3-character piece.
struct FeatureScratch {
  // Both strings only lend their capacity from one block to the next; neither carries content
  // between calls.
  std::string word;
  std::string compact;
};

// "O love" gives 2 words, 1 pair, and from "o_love" 4 three-character and 3 four-character pieces,
// 10 features in total. `counts` is added to, not cleared, so one array can gather all blocks of a
// label.
std::int64_t add_feature_buckets(std::string_view text, BucketCounts& counts, FeatureScratch& scratch) {
  std::string& compact = scratch.compact;
  compact.clear();
  std::uint32_t pair_prefix = 0;  // hash of "b:<previous word>_"
  std::int64_t total = 0;
  for_each_feature_word(text, scratch.word, [&](std::string_view word) {
    ++counts[fnv_continue(WORD_SEED, word) % FEATURE_BUCKETS];
    ++total;
    // Words are never empty, so a non-empty `compact` means there was an earlier word and
    // `pair_prefix` holds its hash; the initial 0 is never used.
    if (!compact.empty()) {
      ++counts[fnv_continue(pair_prefix, word) % FEATURE_BUCKETS];
      ++total;
      compact.push_back('_');
    }
    compact.append(word);
    pair_prefix = fnv_step(fnv_continue(PAIR_SEED, word), '_');
  });
  const std::size_t size = compact.size();
  // Without this return the unsigned `size - 2` below would wrap around for an empty or
  // one-character text.
  if (size < 3) return total;
  for (std::size_t i = 0; i + 3 <= size; ++i) {
    const std::uint32_t three = fnv_step(fnv_step(fnv_step(PIECE_SEED, compact[i]), compact[i + 1]), compact[i + 2]);
    ++counts[three % FEATURE_BUCKETS];
    if (i + 4 <= size) ++counts[fnv_step(three, compact[i + 3]) % FEATURE_BUCKETS];
  }
  total += static_cast<std::int64_t>(size - 2) + static_cast<std::int64_t>(size >= 4 ? size - 3 : 0);
  return total;
}

// Rounds to 7 decimal places as a correctly rounded decimal, the same figure a reader of the JSON would
// get from rounding the exact value.
double round7(double value) {
  // Meant for the logarithms of this module, whose few digits before the point fit easily. For
  // example, log(0.1) = -2.302585092... is printed as "-2.3025851" and read back as that figure.
  char buffer[64];
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 7);
  double rounded = 0;
  std::from_chars(buffer, printed.ptr, rounded);
  return rounded;
}

// Labels in order of first appearance, with an index for counting.
class LabelTable {
 public:
  // Adds the label if it is new. Names are only appended, so an index once handed out stays valid;
  // a linear search is enough because LABEL_ALIASES has just six distinct labels.
  std::size_t index_of(std::string_view label) {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == label) return i;
    names_.emplace_back(label);
    return names_.size() - 1;
  }
  // Unlike index_of, this never adds a label, so asking for one that has no examples leaves the
  // table unchanged.
  std::optional<std::size_t> find(std::string_view label) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == label) return i;
    return std::nullopt;
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// The two members index different tables in build_lyric_section_model: `examples` refers to
// `example_labels`, `sequence` to `table`. The same number can mean different labels in each.
struct SongWork {
  std::vector<std::pair<std::size_t, std::string_view>> examples;  // label index, block text
  std::vector<std::size_t> sequence;                               // label indexes
};

}  // namespace

std::optional<std::string_view> section_block_label(std::string_view block) {
  require_utf8(block);
  return valid_block_label(detail::strip_view(block));
}

SongSections song_sections(std::string_view lyrics) {
  require_utf8(lyrics);
  // The block views point into this local text, so the examples are copied into strings before it
  // is destroyed.
  const detail::UnifiedLineEnds text(lyrics);
  SongSections sections;
  scan_song(
      text.text(),
      [&](std::string_view label) {
        // The number of a marker is not part of its label, so [Verse 1], [Verse 2], [Chorus] give
        // the sequence verse, chorus.
        if (sections.sequence.empty() || sections.sequence.back() != label) sections.sequence.emplace_back(label);
      },
      [&](std::string_view label, std::string_view block) {
        sections.examples.push_back(SectionExample{std::string(label), std::string(block)});
      });
  return sections;
}

// The space is written before each later word, so the result has none at its ends: "Él, canta!"
// becomes "el canta", and a text without any word becomes "".
std::string normalize_feature_text(std::string_view text) {
  require_utf8(text);
  std::string out;
  std::string buffer;
  for_each_feature_word(text, buffer, [&](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  });
  return out;
}

// The order is words, pairs, 3-character pieces, 4-character pieces. "O love" gives w:o, w:love,
// b:o_love, c:o_l, c:_lo, c:lov, c:ove, c:o_lo, c:_lov, c:love.
std::vector<std::string> section_features(std::string_view text) {
  const std::string normalized = normalize_feature_text(text);
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < normalized.size()) {
    std::size_t end = normalized.find(' ', start);
    if (end == std::string::npos) end = normalized.size();
    words.push_back(normalized.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> features;
  for (const std::string& word : words) features.push_back("w:" + word);
  for (std::size_t i = 1; i < words.size(); ++i) features.push_back("b:" + words[i - 1] + "_" + words[i]);
  std::string compact = normalized;
  for (char& c : compact)
    if (c == ' ') c = '_';
  for (std::size_t size : {std::size_t{3}, std::size_t{4}})
    for (std::size_t i = 0; i + size <= compact.size(); ++i) features.push_back("c:" + compact.substr(i, size));
  return features;
}

// With only FEATURE_BUCKETS results, different features can share a bucket; their counts are then
// added together.
std::uint32_t feature_bucket(std::string_view feature) { return fnv_continue(FNV_OFFSET, feature) % FEATURE_BUCKETS; }

// Works in two passes, because which labels have enough examples is known only after all songs are
// scanned. The first pass stores block views and counts examples; the second hashes features for
// the labels that are kept.
util::Json build_lyric_section_model(std::span<const std::string_view> lyrics) {
  // Songs past the limit are not even checked for valid UTF-8, so they cannot make the call throw.
  if (lyrics.size() > MODEL_SONG_LIMIT) lyrics = lyrics.first(MODEL_SONG_LIMIT);

  // Blocks are views into each song's line-end-normalised text, kept until the counting is done
  // (reserved up front, so the texts never move).
  std::vector<detail::UnifiedLineEnds> texts;
  texts.reserve(lyrics.size());
  LabelTable table;           // every marker label, for the section sequences
  LabelTable example_labels;  // labels seen in examples, in first-appearance order
  std::vector<std::int64_t> example_counts;
  std::vector<SongWork> songs(lyrics.size());
  for (std::size_t s = 0; s < lyrics.size(); ++s) {
    require_utf8(lyrics[s]);
    texts.emplace_back(lyrics[s]);
    SongWork& work = songs[s];
    scan_song(
        texts.back().text(),
        [&](std::string_view label) {
          const std::size_t index = table.index_of(label);
          if (work.sequence.empty() || work.sequence.back() != index) work.sequence.push_back(index);
        },
        [&](std::string_view label, std::string_view block) {
          const std::size_t index = example_labels.index_of(label);
          // A new label's index is exactly one past the end, so the counts grow in step with the
          // names.
          if (index >= example_counts.size()) example_counts.resize(index + 1, 0);
          ++example_counts[index];
          work.examples.emplace_back(index, block);
        });
  }

  const std::vector<std::string>& seen = example_labels.names();
  std::vector<bool> used(seen.size(), false);
  std::vector<std::size_t> used_labels;  // indexes into `seen`, in first-appearance order
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The counts are blocks, not markers. With 12 verse, 15 chorus and 4 bridge blocks the bridge
    // is dropped and the model is ready; with 11 verse blocks it is not ready, whatever the other
    // labels have.
    const std::int64_t minimum = (seen[i] == "verse" || seen[i] == "chorus") ? 12 : 5;
    if (example_counts[i] >= minimum) {
      used[i] = true;
      used_labels.push_back(i);
    }
  }
  const auto is_used = [&](std::string_view label) {
    const auto index = example_labels.find(label);
    return index && used[*index];
  };
  const bool ready = is_used("verse") && is_used("chorus");

  util::Json model = util::Json::object();
  model["version"] = MODEL_VERSION;
  model["type"] = "hashed_multinomial_nb";
  model["buckets"] = FEATURE_BUCKETS;
  model["ready"] = ready;
  util::Json labels = util::Json::array();
  for (std::size_t index : used_labels) labels.push_back(seen[index]);
  model["labels"] = std::move(labels);
  util::Json examples = util::Json::object();
  // Dropped labels are reported here too, while "labels" lists only the used ones.
  for (std::size_t i = 0; i < seen.size(); ++i) examples[seen[i]] = example_counts[i];
  model["examples"] = std::move(examples);
  model["minimum_confidence"] = MINIMUM_CONFIDENCE;
  model["minimum_margin"] = MINIMUM_MARGIN;
  model["reference_sequences"] = REFERENCE_SECTION_SEQUENCES.size();
  // These four are created empty before the early return, so a model that is not ready has the
  // same keys as a ready one.
  model["log_prior"] = util::Json::object();
  model["log_probability"] = util::Json::object();
  model["log_start_probability"] = util::Json::object();
  model["log_transition_probability"] = util::Json::object();
  if (!ready) return model;

  // Position of each label of `seen` among the used labels, or npos.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  // If `seen` is verse, tag, chorus and tag is dropped, the slots are 0, NONE, 1. The count arrays
  // below have one entry per used label and are indexed by slot.
  std::vector<std::size_t> slot(seen.size(), NONE);
  for (std::size_t k = 0; k < used_labels.size(); ++k) slot[used_labels[k]] = k;
  const std::size_t n = used_labels.size();

  std::vector<BucketCounts> buckets(n);
  for (BucketCounts& counts : buckets) counts.fill(0);
  std::vector<std::int64_t> feature_totals(n, 0);
  std::int64_t total_examples = 0;
  FeatureScratch scratch;
  for (const SongWork& work : songs)
    for (const auto& [label_index, block] : work.examples) {
      const std::size_t k = slot[label_index];
      if (k == NONE) continue;
      // Only examples of used labels are counted, so the priors add up to 1: 30 verse and 20
      // chorus blocks give log(0.6) and log(0.4), whatever was dropped.
      ++total_examples;
      feature_totals[k] += add_feature_buckets(block, buckets[k], scratch);
    }

  util::Json& log_prior = model["log_prior"];
  util::Json& log_probability = model["log_probability"];
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& label = seen[used_labels[k]];
    log_prior[label] =
        std::log(static_cast<double>(example_counts[used_labels[k]]) / static_cast<double>(total_examples));
    // Add-one smoothing: each bucket gets one extra count, so the denominator grows by
    // FEATURE_BUCKETS and no logarithm of zero can occur. With 1488 features the denominator is
    // 2000; an empty bucket gets log(1/2000) = -7.6009025, one with 9 hits log(10/2000) =
    // -5.2983174.
    const double denominator = static_cast<double>(feature_totals[k] + FEATURE_BUCKETS);
    util::Json row = util::Json::array();
    for (int b = 0; b < FEATURE_BUCKETS; ++b)
      row.push_back(round7(std::log(static_cast<double>(buckets[k][b] + 1) / denominator)));
    log_probability[label] = std::move(row);
  }

  // Section sequences as slots of used labels; a label never seen in examples is not used.
  const auto slot_of = [&](std::string_view label) -> std::size_t {
    // The lookup goes by name because sequence indexes come from `table`, not from
    // `example_labels`.
    const auto index = example_labels.find(label);
    return index ? slot[*index] : NONE;
  };
  std::vector<std::int64_t> starts(n, 0);
  std::vector<std::vector<std::int64_t>> transitions(n, std::vector<std::int64_t>(n, 0));
  const auto count_sequence = [&](const std::vector<std::size_t>& sequence) {
    if (sequence.empty()) return;
    // A sequence that opens with an unused label counts no start at all; the next used label does
    // not take its place.
    if (sequence.front() != NONE) ++starts[sequence.front()];
    std::size_t previous = NONE;
    for (std::size_t current : sequence) {
      if (current == NONE) continue;  // dropping unused labels can make two equal labels neighbours
      // With tag unused, the sequence verse, tag, verse, chorus counts verse to verse and verse to
      // chorus.
      if (previous != NONE) ++transitions[previous][current];
      previous = current;
    }
  };
  std::vector<std::size_t> sequence;
  // Each reference counts once, like one more song. All six open with verse, so its start count is
  // at least 6.
  for (const auto& reference : REFERENCE_SECTION_SEQUENCES) {
    sequence.clear();
    for (std::string_view label : reference) sequence.push_back(slot_of(label));
    count_sequence(sequence);
  }
  for (const SongWork& work : songs) {
    sequence.clear();
    for (std::size_t index : work.sequence) sequence.push_back(slot_of(table.names()[index]));
    count_sequence(sequence);
  }

  // Starting from n provides the extra count of each label. With three labels and starts of 8, 1
  // and 0 the total is 12, giving probabilities of 9/12, 2/12 and 1/12.
  std::int64_t start_total = static_cast<std::int64_t>(n);
  for (std::int64_t count : starts) start_total += count;
  util::Json& log_start = model["log_start_probability"];
  util::Json& log_transition = model["log_transition_probability"];
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& label = seen[used_labels[k]];
    log_start[label] = round7(std::log(static_cast<double>(starts[k] + 1) / static_cast<double>(start_total)));
    // Each row is smoothed on its own, so a label that nothing ever follows gets 1/n for each
    // successor.
    std::int64_t from_total = static_cast<std::int64_t>(n);
    for (std::int64_t count : transitions[k]) from_total += count;
    util::Json row = util::Json::object();
    for (std::size_t c = 0; c < n; ++c)
      row[seen[used_labels[c]]] =
          round7(std::log(static_cast<double>(transitions[k][c] + 1) / static_cast<double>(from_total)));
    log_transition[label] = std::move(row);
  }
  return model;
}

// The collected views point into the strings inside `songs`, which must stay unchanged during the
// call.
util::Json build_lyric_section_model(const util::Json& songs) {
  std::vector<std::string_view> lyrics;
  if (songs.is_array()) {
    const std::size_t count = std::min(songs.size(), MODEL_SONG_LIMIT);
    lyrics.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const util::Json& song = songs[i];
      const util::Json* text = nullptr;
      if (song.is_object()) {
        const auto it = song.find("lyrics");
        if (it != song.end() && it->is_string()) text = &*it;
      }
      // A song without usable text still takes its place as an empty view, so it counts towards
      // the song limit.
      lyrics.push_back(text ? std::string_view(text->get_ref<const std::string&>()) : std::string_view());
    }
  }
  return build_lyric_section_model(std::span<const std::string_view>(lyrics));
}

}  // namespace vesperon::lyrics
