// The "/media" routes of live pictures and sound: the capture-device list, the MJPEG device preview,
// the HLS audio meter (server-sent events) and the MJPEG restream of RTSP cameras for the outputs.
// Each streamed answer owns one FFmpeg for as long as it is written; the FFmpeg ends with the answer
// on every path (the viewer leaves, a write fails, the server stops).
#include <boost/url/parse.hpp>

#include <cstdlib>
#include <memory>

#include "app/workspace_signin.hpp"
#include "controllers/controllers.hpp"
#include "library/library.hpp"
#include "media/capture_devices.hpp"
#include "media/ffmpeg.hpp"
#include "media/frame_stream.hpp"
#include "media/hls_meter.hpp"
#include "media/preview_command.hpp"
#include "media/registry.hpp"
#include "security/output_token.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

// Shared by the preview, the meter and the restream, which each send it with status 503 when no
// FFmpeg executable is found.
constexpr const char* NO_FFMPEG = "FFmpeg tidak tersedia.";

http::Response error(int status, std::string_view message) {
  return http::Response::json(Json{{"error", std::string(message)}}, status);
}

std::optional<std::string> query(const http::Request& request, std::string_view name) { return request.query.get(name); }

Json device_entries(const std::vector<media::CaptureDevice>& devices) {
  Json entries = Json::array();
  for (const auto& device : devices) entries.push_back(media::device_entry(device));
  return entries;
}

http::Response video_devices() {
  const Json registry = media::read_settings(library::media_dir());
  const auto lists = media::capture_devices(true);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["devices"] = device_entries(lists.video);
  reply["audio_devices"] = device_entries(lists.audio);
  reply["ip_cameras"] = registry["ip_cameras"];
  // The first video device names the backend for the whole list. An empty list reports "browser",
  // and a first entry with any backend other than "directshow" is reported as "v4l2".
  reply["backend"] = lists.video.empty() ? "browser" : (lists.video.front().backend == "directshow" ? "directshow" : "v4l2");
  reply["ffmpeg_available"] = media::ffmpeg_executable().has_value();
  return http::Response::json(reply);
}

// The multipart answer of a frame stream. The stream is stopped when the producer ends, whatever
// way it ends, and again (harmlessly) when the last copy of the answer goes.
http::Response mjpeg_answer(std::unique_ptr<media::FrameStream> started) {
  // Shared ownership keeps the callback copyable, since capturing a unique_ptr would make the
  // lambda move-only. Each copy of the answer then refers to the same running stream.
  std::shared_ptr<media::FrameStream> stream(std::move(started));
  auto response = http::Response::stream("multipart/x-mixed-replace; boundary=frame", [stream](http::StreamSink& sink) {
    // The destructor runs when serve_frames returns and also when it throws, so the stream stops
    // at once instead of waiting for the answer itself to be destroyed.
    struct StopOnExit {
      media::FrameStream& stream;
      ~StopOnExit() { stream.stop(); }
    } stop_on_exit{*stream};
    media::serve_frames(*stream, media::ViewerSink{[&sink](std::string_view bytes) { return sink.write(bytes); },
                                                   [&sink] { return sink.client_connected(); }});
  });
  response.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  response.headers.set("Pragma", "no-cache");
  // Asks an nginx proxy to pass frames on as they come; with buffering the picture would lag or
  // arrive in bursts.
  response.headers.set("X-Accel-Buffering", "no");
  return response;
}

// Checks run in order: unknown device 404, no FFmpeg 503, failed start 500. The stream is started
// before the answer is built, so a failed start can still be told as a plain JSON error with its
// own status. The request only picks an entry from the device list read here.
http::Response device_preview(http::Request& request) {
  const auto lists = media::capture_devices(false);
  const auto device = media::find_video_device(lists.video, query(request, "device").value_or(""));
  if (!device) return error(404, "Perangkat video tidak tersedia.");
  const auto ffmpeg = media::ffmpeg_executable();
  if (!ffmpeg) return error(503, NO_FFMPEG);
  const auto format = media::preview_format(query(request, "resolution"), query(request, "width"), query(request, "height"),
                                            query(request, "fps"));
  auto stream = media::FrameStream::start(media::preview_arguments(*ffmpeg, *device, format));
  if (!stream) return error(500, "Preview perangkat tidak dapat dijalankan.");
  return mjpeg_answer(std::move(stream));
}

// Reads a port from the environment, taking 1 to 65535. Unset, empty, partly numeric or
// out-of-range text gives the fallback: "8080" yields 8080, while "8080x" leaves end on the "x"
// and is refused.
std::uint16_t port_setting(const char* name, std::uint16_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The range is tested on the long, before narrowing: 70000 cast straight to 16 bits would become
  // 4464. A number too large for strtol comes back as the largest long and fails the same test.
  return *end == '\0' && value > 0 && value <= 65535 ? std::uint16_t(value) : fallback;
}

// Tests the form only: an absolute URI with an http or https scheme, in any letter case, and a
// host. Whether this caller may use the address is decided later by stream_address_allowed.
bool valid_hls_address(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string scheme = util::ascii_lower(parsed->scheme());
  return (scheme == "http" || scheme == "https") && !parsed->encoded_host().empty();
}

http::Response hls_audio_meter(const app::App& app, http::Request& request) {
  const std::string url(util::trim(query(request, "url").value_or("")));
  if (!valid_hls_address(url)) return error(400, "Alamat HLS tidak valid.");
  const auto ffmpeg = media::ffmpeg_executable();
  if (!ffmpeg) return error(503, NO_FFMPEG);
  // The first field is true only when the app is in desktop mode and the request also comes from
  // loopback. The same caller value goes to the address check and to meter_address, so both judge
  // by the same ports.
  const media::StreamCaller caller{app.config.is_desktop() && app::is_loopback_request(request),
                                   {port_setting("VESPERON_HTTP_PORT", 5000), port_setting("VESPERON_HTTPS_PORT", 5443)}};
  if (!media::stream_address_allowed(url, caller)) return error(403, "Alamat HLS tidak diizinkan.");
  const auto argv = media::meter_arguments(*ffmpeg, media::meter_address(url, caller));
  // The arguments are captured by value because the callback can run after this function's locals
  // are gone. Unlike the preview, run_meter is reached only inside the callback, after the status
  // has been chosen.
  auto response = http::Response::stream("text/event-stream; charset=utf-8", [argv](http::StreamSink& sink) {
    media::run_meter(argv, media::EventSink{[&sink](std::string_view bytes) { return sink.write(bytes); },
                                            [&sink] { return sink.client_connected(); }});
  });
  response.headers.set("Cache-Control", "no-cache");
  response.headers.set("X-Accel-Buffering", "no");
  return response;
}

// A non-object, a missing key or a non-string value all give an empty string, so a malformed feed
// entry ends in a 404 instead of an exception.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the address registered for the feed ever reaches FFmpeg; the request names the feed, nothing more.
http::Response feed_restream(http::Request& request) {
  const Json registry = media::read_settings(library::media_dir());
  const Json& feeds = registry["feeds"];
  const int index = media::find_source_index(feeds, request.view_arg("feed_id").value_or(""));
  // This must come before the cast below, which would turn -1 into a huge index.
  if (index < 0) return error(404, "Feed tidak ditemukan.");
  const Json& feed = feeds[std::size_t(index)];
  const Json config = feed.is_object() && feed.contains("config") ? feed["config"] : Json::object();
  const std::string url(util::trim(text_member(config, "url")));
  const std::string lower = util::ascii_lower(url);
  const bool rtsp = text_member(feed, "type") == "ip_camera" && util::ascii_lower(text_member(config, "protocol")) == "rtsp" &&
                    (lower.starts_with("rtsp://") || lower.starts_with("rtsps://"));
  if (!rtsp) return error(404, "Feed RTSP tidak ditemukan.");
  const auto ffmpeg = media::ffmpeg_executable();
  if (!ffmpeg) return error(503, NO_FFMPEG);
  const std::string transport = util::ascii_lower(util::trim(text_member(config, "transport")));
  auto stream = media::FrameStream::start(media::restream_arguments(*ffmpeg, url, transport));
  if (!stream) return error(500, "Stream kamera tidak dapat dijalankan.");
  return mjpeg_answer(std::move(stream));
}

}  // namespace

void register_capture(app::App& app, http::RouteGroup& group) {
  // The handlers keep this plain pointer, so the app must outlive the routes.
  const app::App* a = &app;
  group.get("/video-devices", "video_devices", app.login_required([](http::Request&) { return video_devices(); }));
  group.get("/video-device-preview", "video_device_preview", app.login_required(device_preview));
  group.get("/hls-audio-meter", "hls_audio_meter",
            app.login_required([a](http::Request& request) { return hls_audio_meter(*a, request); }));
  // The output pages hold an output token instead of a login; checked on the head of the request.
  http::AccessRule signed_in_or_token = [a](http::Request& request) -> std::optional<http::Response> {
    // An empty result lets the request through. Without a login, a token counts only if
    // output_tokens is set up and verifies it; otherwise the answer is 401.
    if (a->current_user_id(request)) return std::nullopt;
    const std::string token = request.query.get_or("token", "");
    if (!token.empty() && a->output_tokens && a->output_tokens->verify(token)) return std::nullopt;
    return http::Response::json(Json{{"error", "Unauthorized"}}, 401);
  };
  group.get("/feed/<feed_id>/restream", "feed_restream", http::with_access(std::move(signed_in_or_token), feed_restream));
}

}  // namespace vesperon::controllers
