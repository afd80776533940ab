#pragma once
// The HLS audio meter: which playlist to meter (the master playlist's audio rendition), the FFmpeg
// command that measures it, and the reading of FFmpeg's output into server-sent level messages,
// at most one per METER_INTERVAL, carrying the loudest level of the interval.
//
// Errors: fetching and choosing never fail (any failure keeps the stream address); the meter run
// ends when FFmpeg's output ends, the viewer leaves or a write fails, and always ends FFmpeg.
// Threads: any; a MeterReader belongs to one response.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/stream_address_guard.hpp"

namespace vesperon::media {

inline constexpr std::chrono::milliseconds METER_INTERVAL{80};
inline constexpr std::size_t PLAYLIST_LIMIT = 1048576;
inline constexpr std::chrono::milliseconds METER_STOP_GRACE{1000};

// The URI of the audio rendition to meter in a master playlist's text: the first of the renditions
// marked DEFAULT=YES, else the first one; nothing when there is none.
std::optional<std::string> choose_audio_rendition(std::string_view playlist);

// `uri` resolved against `stream_url`; when the stream address has a query and the result has none,
// it inherits the stream address's query. Nothing when either does not parse.
std::optional<std::string> resolve_rendition(std::string_view stream_url, std::string_view uri);

// The address to meter: the stream address, or its chosen rendition when the playlist can be
// fetched (User-Agent "Vesperon/1.0", 3 s, at most PLAYLIST_LIMIT bytes) and names one that the
// caller may reach. Every connection of the fetch (redirects included) passes the caller's guard.
std::string meter_address(const std::string& stream_url, const StreamCaller& caller);

std::vector<std::string> meter_arguments(const std::filesystem::path& ffmpeg, const std::string& address);

// Turns FFmpeg's output lines into level messages ("data: {...}\n\n").
class MeterReader {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MeterReader(Clock::time_point start) : last_sent_(start) {}
  // The message to send after this line, if any.
  std::optional<std::string> line(std::string_view text, Clock::time_point now);

 private:
  std::optional<double> pts_;
  double peak_ = -60.0;
  bool have_level_ = false;
  Clock::time_point last_sent_;
};

// The RMS level of a "lavfi.astats.Overall.RMS_level=" value: clamped to -60…0, -60 when unreadable
// ("-inf" included).
double level_of(std::string_view value);

struct EventSink {
  std::function<bool(std::string_view)> write;
  std::function<bool()> connected;
};

// Runs FFmpeg on `argv` (output and errors merged) and sends "event: ready" then the level messages
// until FFmpeg ends, the viewer leaves or a write fails; FFmpeg is then stopped (METER_STOP_GRACE,
// then killed). Sends nothing when FFmpeg cannot start. `on_started` gets FFmpeg's process id.
void run_meter(const std::vector<std::string>& argv, const EventSink& sink,
               const std::function<void(int)>& on_started = {});

}  // namespace vesperon::media
