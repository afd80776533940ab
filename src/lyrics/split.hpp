#pragma once
// Lyrics to slides: one slide per blank-line-separated block, labelled by the section marker line
// (Verse 1, Reff, Bridge …) in force above it. Pure functions; safe to call from any thread.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::lyrics {

// Raised when a lyrics text or label is not well-formed UTF-8. Texts read from Library JSON files are
// always valid, so this only reaches callers that pass raw bytes from elsewhere.
class LyricsEncodingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A section marker line, matched case-insensitively against one whole candidate line; group 1 is the
// raw label (family word and number, possibly ending in white space).
inline constexpr std::string_view LYRIC_SECTION_RE =
    R"(^\s*((?:verse|v|bait|ayat)\s*\d*|(?:chorus|reff?|refrein|refrain|koor|hook)\s*\d*|(?:pre[\s-]?(?:chorus|reff)|post[\s-]?chorus|bridge|interlude|instrumental|solo|intro|outro|ending|tag|coda|vamp))\s*[:.\-\)]?\s*$)";

inline constexpr std::string_view PLACEHOLDER_SLIDE_TEXT = "Lirik belum tersedia.";

struct Slide {
  std::string text;                       // trimmed lyric lines joined by "\n"
  std::string label;                      // normalised section label, "" before any marker
  std::optional<std::int64_t> block_index;  // position among all blocks; absent for the placeholder

  bool operator==(const Slide&) const = default;
};

// Cuts lyrics into slides. Absent, empty or white-space-only lyrics give no slide.
// Throws LyricsEncodingError for invalid UTF-8.
std::vector<Slide> split_lyrics(std::optional<std::string_view> lyrics);

// The same splitter for many songs at once: it remembers the marker candidates it has already judged
// (with their normalised labels), so a Library written with the same few marker lines runs the marker
// pattern once per distinct line. Results are exactly those of split_lyrics. One object per thread.
class LyricsSplitter {
 public:
  std::vector<Slide> split(std::optional<std::string_view> lyrics);

 private:
  static constexpr std::size_t MEMORY_LIMIT = 512;
  // Marker candidate → normalised label, or nothing when it is not a marker. Guarded by: single owner.
  std::unordered_map<std::string, std::optional<std::string>> judged_;
};

// The raw label of a marker candidate (the line, brackets already removed), or nothing when the
// candidate is not a section marker. Throws LyricsEncodingError for invalid UTF-8.
std::optional<std::string> match_section_marker(std::string_view candidate);

// "VERSE 1" → "Verse 1", "v" → "Verse", "refrain" → "Chorus", "pre-chorus" → "Pre-Chorus"; the words
// after the first stay as written. Absent or blank input gives "". Throws LyricsEncodingError.
std::string normalize_section_label(std::optional<std::string_view> label);

// A slide whose label goes through normalize_section_label.
Slide make_slide(std::string text, std::string_view label = "",
                 std::optional<std::int64_t> block_index = std::nullopt);

// The slide shown when a song has no lyrics yet.
Slide placeholder_slide();

// {"text", "label", "block_index"} in that order; block_index null when absent.
util::Json slide_to_json(const Slide& slide);
util::Json slides_to_json(const std::vector<Slide>& slides);
util::Json slides_to_json(std::vector<Slide>&& slides);

}  // namespace vesperon::lyrics
