#pragma once
// The lyric section model: a hashed multinomial naive Bayes classifier of lyric blocks with start and
// transition probabilities between section labels, counted from the Library's own marked-up songs and
// handed to the browser as plain JSON numbers. Pure functions; safe to call from any thread.
//
// Its marker rule is stricter than the slide splitter's: a marker counts only when it is the whole block.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::lyrics {

inline constexpr int MODEL_VERSION = 2;
inline constexpr int FEATURE_BUCKETS = 512;
inline constexpr std::size_t MODEL_SONG_LIMIT = 2000;
inline constexpr double MINIMUM_CONFIDENCE = 0.82;
inline constexpr double MINIMUM_MARGIN = 0.22;

// Matched case-insensitively against a whole trimmed block; group 1 is the marker word.
inline constexpr std::string_view MARKER_RE =
    R"(^\s*\[?\s*(pre[\s-]*(?:chorus|reff)|verse|bait|ayat|chorus|reff|ref|refrain|refrein|koor|hook|bridge|tag|outro)\s*\d*\s*[:.)-]?\s*\]?\s*$)";

struct LabelAlias {
  std::string_view word;   // the captured word, lower-cased, white space and hyphen runs as one space
  std::string_view label;  // the model's label
};

inline constexpr std::array<LabelAlias, 15> LABEL_ALIASES{{
    {"verse", "verse"},
    {"bait", "verse"},
    {"ayat", "verse"},
    {"chorus", "chorus"},
    {"reff", "chorus"},
    {"ref", "chorus"},
    {"refrain", "chorus"},
    {"refrein", "chorus"},
    {"koor", "chorus"},
    {"hook", "chorus"},
    {"pre chorus", "prechorus"},
    {"pre reff", "prechorus"},
    {"bridge", "bridge"},
    {"tag", "tag"},
    {"outro", "outro"},
}};

// Six common section orders that always take part in the start and transition counts, so a small
// Library still gets sensible transitions.
inline const std::array<std::vector<std::string_view>, 6> REFERENCE_SECTION_SEQUENCES{{
    {"verse", "chorus", "bridge"},
    {"verse", "verse", "chorus", "bridge", "chorus"},
    {"verse", "chorus", "verse", "chorus", "bridge", "chorus"},
    {"verse", "verse", "chorus", "verse", "verse", "chorus", "bridge", "chorus"},
    {"verse", "prechorus", "chorus"},
    {"verse", "prechorus", "chorus", "verse", "prechorus", "chorus"},
}};

// The model label of a block that is nothing but a marker ("[Chorus]", "CHORUS 2:", "pre reff"), or
// nothing. Throws LyricsEncodingError (split.hpp) for invalid UTF-8.
std::optional<std::string_view> section_block_label(std::string_view block);

// One training example: a trimmed lyric block and the label in force above it.
struct SectionExample {
  std::string label;
  std::string text;
  bool operator==(const SectionExample&) const = default;
};

// The examples and the section sequence (labels of the marker blocks, repeats in a row dropped) of one
// song's lyrics. Throws LyricsEncodingError.
struct SongSections {
  std::vector<SectionExample> examples;
  std::vector<std::string> sequence;
};
SongSections song_sections(std::string_view lyrics);

// Lower case, NFD with combining marks dropped, and every run of characters outside [a-z0-9] as one
// space; the result is ASCII. Throws LyricsEncodingError.
std::string normalize_feature_text(std::string_view text);

// The features of a text: "w:<word>", "b:<word>_<word>", and "c:<piece>" for every 3- and then
// 4-character piece of the words joined by "_". Throws LyricsEncodingError.
std::vector<std::string> section_features(std::string_view text);

// 32-bit FNV-1a of the feature's bytes, modulo FEATURE_BUCKETS.
std::uint32_t feature_bucket(std::string_view feature);

// The model from the lyrics of the first MODEL_SONG_LIMIT songs, in order (an empty view for a song
// without lyrics). Throws LyricsEncodingError.
util::Json build_lyric_section_model(std::span<const std::string_view> lyrics);

// The same over song objects: an array whose object elements carry their text in `lyrics` (a missing or
// non-text value counts as ""); anything other than an array counts as no songs.
util::Json build_lyric_section_model(const util::Json& songs);

}  // namespace vesperon::lyrics
