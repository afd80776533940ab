/*
 * Measures the loudness of a stream's audio and sends it to a viewer as server-sent events.
 * meter_address fetches the playlist and picks the address to measure, falling back to the
 * stream's own address when a step finds nothing usable. run_meter starts a child with the given
 * arguments, cuts its output into lines and passes them to a MeterReader, which turns levels into
 * messages.
 */
#include "media/hls_meter.hpp"

#include <curl/curl.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/json_io.hpp"
#include "util/piped_child.hpp"
#include "util/text.hpp"

namespace vesperon::media {

namespace {

// Changes ASCII letters only, so the copy keeps its length and a position found in it fits the
// original line, as uri_attribute needs.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// The positions just after every comma of `line` and the white space that follows it.
std::vector<std::size_t> attribute_starts(std::string_view line) {
  std::vector<std::size_t> starts;
  for (std::size_t comma = line.find(','); comma != std::string_view::npos; comma = line.find(',', comma + 1)) {
    std::size_t at = comma + 1;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    starts.push_back(at);
  }
  return starts;
}

// The key is matched in the upper-case copy but the value is cut from the original, because paths
// can depend on case. After a trailing comma a start equals the line's length; compare accepts
// that position and finds no match.
std::optional<std::string> uri_attribute(std::string_view line, const std::string& upper_line) {
  for (std::size_t at : attribute_starts(line)) {
    if (upper_line.compare(at, 5, "URI=\"") != 0) continue;
    const std::size_t close = line.find('"', at + 5);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(at + 5, close - at - 5));
  }
  return std::nullopt;
}

bool marked_default(const std::string& upper_line) {
  for (std::size_t at : attribute_starts(upper_line)) {
    if (upper_line.compare(at, 11, "DEFAULT=YES") != 0) continue;
    std::size_t end = at + 11;
    while (end < upper_line.size() && (upper_line[end] == ' ' || upper_line[end] == '\t')) ++end;
    // The value must end here: "DEFAULT=YES" before a comma or the line's end counts,
    // "DEFAULT=YESX" does not.
    if (end == upper_line.size() || upper_line[end] == ',') return true;
  }
  return false;
}

// The text without a UTF-8 byte-order mark, invalid sequences replaced.
std::string decoded(std::string bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (util::is_valid_utf8(bytes)) return bytes;
  std::string out;
  // One invalid sequence makes every byte from 0x80 up a replacement character, valid letters
  // included; ASCII tags and attribute names come through unchanged.
  for (unsigned char c : bytes) out += c < 0x80 ? std::string(1, char(c)) : std::string("\xEF\xBF\xBD");
  return out;
}

struct Fetch {
  std::string body;
  bool too_large = false;
  const StreamCaller* caller = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* fetch = static_cast<Fetch*>(user);
  const std::size_t bytes = size * count;
  if (fetch->body.size() + bytes > PLAYLIST_LIMIT) {
    fetch->too_large = true;
    return 0;  // more than the limit: abort, the playlist is ignored
  }
  fetch->body.append(data, bytes);
  return bytes;
}

// Every connection the fetch opens, redirects included, is checked on the address actually used.
curl_socket_t open_checked(void* user, curlsocktype, curl_sockaddr* address) {
  const auto* fetch = static_cast<const Fetch*>(user);
  std::uint16_t port = 0;
  if (address->family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  if (address->family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  // A refused address is not connected to; when no other address works, the fetch gives nothing
  // and meter_address keeps the stream's own address. Families other than IPv4 and IPv6 are
  // checked with port 0.
  if (!connection_allowed(&address->addr, port, *fetch->caller)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

std::optional<std::string> fetch_playlist(const std::string& url, const StreamCaller& caller) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  Fetch fetch;
  fetch.caller = &caller;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Vesperon/1.0");
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 3000L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETFUNCTION, open_checked);
  curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETDATA, &fetch);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetch);
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports an answer such as 404 as CURLE_OK, so the status needs its own test.
  if (code != CURLE_OK || fetch.too_large || status >= 400) return std::nullopt;
  return decoded(std::move(fetch.body));
}

// The number after `key` in `line`: an optional sign, digits, an optional fraction.
std::optional<std::optional<double>> number_after(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  std::size_t end = 0;
  if (end < rest.size() && (rest[end] == '-' || rest[end] == '+')) ++end;
  const std::size_t digits = end;
  while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
  // The inner empty value means the key is there without a number, as in "pts_time:NOPTS"; a
  // missing key returned nothing at all above. MeterReader clears its time in the first case and
  // keeps it in the second.
  if (end == digits) return std::optional<double>();
  if (end < rest.size() && rest[end] == '.') {
    std::size_t fraction = end + 1;
    while (fraction < rest.size() && std::isdigit(static_cast<unsigned char>(rest[fraction]))) ++fraction;
    if (fraction > end + 1) end = fraction;
  }
  return std::optional<double>(std::strtod(std::string(rest.substr(0, end)).c_str(), nullptr));
}

}  // namespace

std::optional<std::string> choose_audio_rendition(std::string_view playlist) {
  std::optional<std::string> best;
  int best_priority = 0;
  std::size_t start = 0;
  while (start < playlist.size()) {
    std::size_t end = playlist.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = playlist.size();
    const std::string_view line = util::trim(playlist.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("#EXT-X-MEDIA:")) continue;
    const std::string upper_line = upper(line);
    if (upper_line.find("TYPE=AUDIO") == std::string::npos) continue;
    auto uri = uri_attribute(line, upper_line);
    if (!uri) continue;
    const int priority = marked_default(upper_line) ? 2 : 1;
    // Strictly greater keeps the first of equals: with renditions A, B (default) and C (default)
    // the answer is B; with no default among them it is A.
    if (priority > best_priority) {
      best = std::move(uri);
      best_priority = priority;
    }
  }
  return best;
}

std::optional<std::string> resolve_rendition(std::string_view stream_url, std::string_view uri) {
  const auto base = boost::urls::parse_uri(stream_url);
  const auto reference = boost::urls::parse_uri_reference(uri);
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return std::nullopt;
  // The rendition takes over the stream's query unless it brings its own: "audio/en.m3u8" against
  // "/live/main.m3u8?k=1" gives "/live/audio/en.m3u8?k=1".
  if (base->has_query() && !resolved.has_query()) resolved.set_encoded_query(base->encoded_query());
  return std::string(resolved.buffer());
}

std::string meter_address(const std::string& stream_url, const StreamCaller& caller) {
  try {
    const auto playlist = fetch_playlist(stream_url, caller);
    if (!playlist) return stream_url;
    const auto uri = choose_audio_rendition(*playlist);
    if (!uri) return stream_url;
    const auto resolved = resolve_rendition(stream_url, *uri);
    // The rendition's address comes from fetched text, so it must pass the caller's check before
    // it is handed on for measuring.
    if (!resolved || !stream_address_allowed(*resolved, caller)) return stream_url;
    return *resolved;
  } catch (const std::exception&) {
    return stream_url;
  }
}

std::vector<std::string> meter_arguments(const std::filesystem::path& ffmpeg, const std::string& address) {
  // ametadata prints the levels to FFmpeg's log at info level, so a quieter -loglevel would leave
  // MeterReader nothing to read. -re reads the input at playing speed, reset=1 starts the
  // statistics anew for each audio frame, and the "?" makes the audio mapping optional.
  return {ffmpeg.string(), "-hide_banner", "-nostdin", "-loglevel", "info", "-re", "-i", address, "-map", "0:a:0?", "-vn", "-af",
          "astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level", "-f", "null", "-"};
}

double level_of(std::string_view value) {
  const std::string text(util::trim(value));
  char* end = nullptr;
  const double level = std::strtod(text.c_str(), &end);
  // Silence can come as "-inf", which strtod reads and the clamp below turns into -60; NaN and
  // text without a number also give -60.
  if (text.empty() || end == text.c_str() || std::isnan(level)) return -60.0;
  return std::clamp(level, -60.0, 0.0);
}

std::optional<std::string> MeterReader::line(std::string_view text, Clock::time_point now) {
  if (auto pts = number_after(text, "pts_time:")) pts_ = *pts;
  constexpr std::string_view LEVEL_KEY = "lavfi.astats.Overall.RMS_level=";
  const std::size_t at = text.find(LEVEL_KEY);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(at + LEVEL_KEY.size());
  value = value.substr(0, value.find_first_of(" \t"));
  // The loudest level since the last message is kept, so a short peak between messages is not
  // lost: -30, -12.34 and -20 within one interval are sent as -12.3.
  peak_ = std::max(peak_, level_of(value));
  have_level_ = true;
  if (now - last_sent_ < METER_INTERVAL) return std::nullopt;
  util::Json message = util::Json::object();
  message["db"] = std::round(peak_ * 10.0) / 10.0;
  message["pts"] = pts_ ? util::Json(*pts_) : util::Json(nullptr);
  last_sent_ = now;
  peak_ = -60.0;
  return "data: " + message.dump() + "\n\n";
}

void run_meter(const std::vector<std::string>& argv, const EventSink& sink, const std::function<void(int)>& on_started) {
  // FFmpeg logs to standard error, so that has to be merged into the output read here.
  auto child = util::PipedChild::start(argv, util::PipedChildOptions{.merge_stderr = true});
  if (!child) return;
  if (on_started) on_started(child->pid());
  MeterReader reader(MeterReader::Clock::now());
  std::string pending;
  char piece[8192];
  bool open = sink.write("event: ready\ndata: {}\n\n");
  while (open) {
    const auto n = child->read_some(piece, sizeof piece, std::chrono::milliseconds(250));
    if (!n) {
      open = !sink.connected || sink.connected();
      continue;
    }
    if (*n == 0) break;
    pending.append(piece, *n);
    std::size_t start = 0;
    for (std::size_t end; open && (end = pending.find_first_of("\r\n", start)) != std::string::npos; start = end + 1) {
      if (auto message = reader.line(std::string_view(pending).substr(start, end - start), MeterReader::Clock::now()))
        open = sink.write(*message);
    }
    // Keeps the unfinished line for the next piece: when "ab", a line feed and "cd" have come,
    // only "cd" stays. Carriage returns end a line as well, since FFmpeg ends its progress lines
    // with them.
    pending.erase(0, start);
    if (pending.size() > 65536) pending.clear();  // no line is that long; do not let one grow without end
  }
  child->stop(METER_STOP_GRACE);
}

}  // namespace vesperon::media
