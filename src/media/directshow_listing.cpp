/*
 * Turns the text of FFmpeg's DirectShow listing into two lists of capture device records. The
 * runner starts FFmpeg under a time limit and hands what it printed to the parser. The parser
 * walks the text line by line, carrying the current section from one header to the next and
 * remembering the names already seen for each kind. Its result depends on its two arguments alone.
 */
#include "media/directshow_listing.hpp"

#include <set>
#include <string>

#include "util/child_process.hpp"
#include "util/text.hpp"

namespace vesperon::media {

namespace {

enum class Section { None, Video, Audio };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The quoted name and the kind word of a device line: "<name>" then white space then "(video)",
// "(audio)" or "(none)", in any case. Nothing for other lines.
bool device_line(std::string_view line, std::string& name, std::string& kind) {
  // A quote whose partner is not followed by white space and a kind word is passed over, and the
  // next quote is tried as the opening one.
  for (std::size_t open = line.find('"'); open != std::string_view::npos; open = line.find('"', open + 1)) {
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    std::size_t at = close + 1;
    if (at >= line.size() || !is_space(line[at])) continue;
    while (at < line.size() && is_space(line[at])) ++at;
    for (const char* word : {"(video)", "(audio)", "(none)"}) {
      const std::string_view w(word);
      // `at` may equal the line's length here; substr() then gives an empty view, which matches no
      // word.
      if (util::ascii_lower(line.substr(at, w.size())) == w) {
        name = util::strip(line.substr(open + 1, close - open - 1));
        // Drops the parentheses: "(video)" has 7 characters, so 5 are taken from position 1.
        kind = std::string(w.substr(1, w.size() - 2));
        return true;
      }
    }
  }
  return false;
}

}  // namespace

DeviceLists parse_directshow_listing(std::string_view standard_output, std::string_view standard_error) {
  DeviceLists lists;
  std::set<std::string> seen_video, seen_audio;
  Section section = Section::None;
  // The added line break keeps an unfinished last line of standard output from running into the
  // first line of standard error.
  const std::string text = std::string(standard_output) + (standard_output.empty() || standard_output.ends_with('\n') ? "" : "\n") +
                           std::string(standard_error);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::string lower = util::to_lower(line);
    if (lower.find("directshow video devices") != std::string::npos) {
      section = Section::Video;
      continue;
    }
    if (lower.find("directshow audio devices") != std::string::npos) {
      section = Section::Audio;
      continue;
    }
    if (lower.find("alternative name") != std::string::npos) continue;
    std::string name, kind;
    if (!device_line(line, name, kind) || name.empty()) continue;
    // Before any header, a "(none)" device counts as video.
    if (kind == "none") kind = section == Section::Audio ? "audio" : "video";
    const std::string folded = util::to_lower(name);
    if (kind == "audio") {
      if (!seen_audio.insert(folded).second) continue;
      // The separate id prefix keeps a microphone and a camera of the same name apart.
      lists.audio.push_back({"dshow-audio:" + name, name, "directshow", CaptureInput::DirectShow, "audio=" + name});
    } else {
      if (!seen_video.insert(folded).second) continue;
      lists.video.push_back({"dshow:" + name, name, "directshow", CaptureInput::DirectShow, "video=" + name});
    }
  }
  return lists;
}

DeviceLists run_directshow_listing(const std::filesystem::path& ffmpeg) {
  util::ChildOptions options;
  options.time_limit = std::chrono::seconds(12);
  try {
    const auto result = util::run_child({ffmpeg.string(), "-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"},
                                        options);
    // A timed-out run may have printed half a listing, so its output is dropped. The exit code is
    // not consulted, because FFmpeg ends a device listing with an error even when it worked.
    if (!result.started || result.timed_out) return {};
    // Both streams arrive merged here; the listing goes to standard error, so the order holds.
    return parse_directshow_listing({}, result.output);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace vesperon::media
