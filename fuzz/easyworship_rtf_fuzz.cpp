// RTF-to-text, the text cleaning of SQLite values and the song-text test on any bytes. Properties: the
// conversion never stops on damaged escapes, its text is valid UTF-8 without the removed control
// characters, trimmed, with at most one blank line in a row; the cleaning gives valid UTF-8.
#include <cstdint>
#include <string>

#include "easyworship/easyworship.hpp"
#include "easyworship/sqlite_text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/text.hpp"

namespace {

void check_lyrics(const std::string& text) {
  FUZZ_CHECK(vesperon::util::is_valid_utf8(text));
  FUZZ_CHECK(text.find("\n\n\n") == std::string::npos);
  FUZZ_CHECK(text == vesperon::util::strip(text));
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 || byte == '\n' || byte == '\t' || byte == '\r');
  }
  (void)vesperon::easyworship::is_song_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = vesperon::fuzz::input_text(data, size);
  check_lyrics(vesperon::easyworship::rtf_to_text(input));
  check_lyrics(vesperon::easyworship::rtf_text_to_text(input));
  FUZZ_CHECK(vesperon::util::is_valid_utf8(vesperon::easyworship::clean_text(input)));
  (void)vesperon::easyworship::title_match_score(vesperon::easyworship::clean_text(input.substr(0, 64)),
                                                  vesperon::easyworship::clean_text(input));
  return 0;
}
