/*
 * Checks what a client sends about camera feeds and IP cameras, turns it into registry records and
 * stores them. Small readers take single fields from the payload and mostly replace odd values
 * with defaults; a bad type, device, address or camera name is refused with a message. An
 * operation on the stored registry takes media_lock(), reads the settings, changes that copy and
 * writes it once at the end, so a refusal on the way leaves the stored registry as it was. Feeds
 * refer to cameras by the `ip_camera_id` in their configuration, which is why deleting a camera
 * has to deal with its feeds.
 */
#include "media/feeds.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "util/text.hpp"

namespace vesperon::media {

namespace {

// These types share device_feed(); the two others in FEED_TYPES have their own branches in
// feed_from_payload(). A new device type has to be entered in both arrays.
constexpr std::array<std::string_view, 3> DEVICE_TYPES = {"video_device", "webcam", "capture_card"};
constexpr std::array<std::string_view, 5> FEED_TYPES = {"video_device", "webcam", "capture_card", "ip_camera", "legacy"};

// For lists written in braces at the call; the overload below takes the named arrays, which do not
// convert to an initializer list.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Null when the key is absent or `object` is no JSON object, and the readers below accept null.
// The pointer leads into `object`, so it holds only while that lives and is not restructured.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value as the user would read it: text as is, nothing for null, numbers in their JSON form.
std::string text_form(const Json* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  return util::dump_compact(*value);
}

std::string text_of(const Json& object, const char* key) { return text_form(member(object, key)); }
std::string stripped(const Json& object, const char* key) { return util::strip(text_of(object, key)); }

// A choice token: the value, or `fallback` when it is absent or empty; stripped and in lower case.
std::string token(const Json& object, const char* key, std::string_view fallback) {
  // The fallback is chosen before stripping, so a value of nothing but spaces comes out as an
  // empty token instead of the fallback.
  std::string text = text_of(object, key);
  if (text.empty()) text = fallback;
  return util::ascii_lower(util::strip(text));
}

std::string choice(const Json& object, const char* key, std::string_view fallback, std::initializer_list<std::string_view> allowed) {
  std::string value = token(object, key, fallback);
  // Unlisted values are replaced, not refused: for `video_format`, " NV12 " gives "nv12" and
  // "h264" gives "auto".
  return one_of(value, allowed) ? value : std::string(fallback);
}

// These two accept JSON booleans only; the text "false" is neither. A flag that is on by default
// is tested with !is_json_false(), one that is off by default with is_json_true(), so absent or
// odd values land on the default.
bool is_json_false(const Json* value) { return value && value->is_boolean() && !value->get<bool>(); }
bool is_json_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

bool all_digits(std::string_view text) {
  // all_of() is true for an empty range, hence the separate test for empty text.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives the index of the first non-digit at or after `i`. The cast matters because isdigit() is
// undefined for negative char values, which bytes above 127 can be.
std::size_t skip_digits(std::string_view text, std::size_t i) {
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Decimal text ("29.97", "-5", "1e2"); nothing for anything else (no hexadecimal, no "nan", no "inf").
std::optional<double> decimal_of(std::string_view text) {
  // The whole text is checked by hand first, because strtod() alone would also take the forms
  // ruled out above and would stop quietly at trailing characters.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t end = skip_digits(text, i);
  std::size_t digits = end - i;
  i = end;
  if (i < text.size() && text[i] == '.') {
    end = skip_digits(text, i + 1);
    // The point itself is not counted: in "29.97" it stands at 2 and the digits end at 5, which
    // adds 2. Counting both sides lets ".5" and "5." pass while a lone "." fails.
    digits += end - i - 1;
    i = end;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    end = skip_digits(text, i);
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (end == i) return std::nullopt;
    i = end;
  }
  if (i != text.size()) return std::nullopt;
  // strtod() needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  // A huge exponent such as "1e999" gives infinity here, so callers test isfinite().
  return std::strtod(copy.c_str(), nullptr);
}

Json number_json(double value) {
  // The size bound keeps the cast within the range of long long. 30.0 is stored as 30, while 29.97
  // stays a fraction.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return Json(static_cast<long long>(value));
  return Json(value);
}

// Frames per second: 1 to 240, 30 for anything else; whole values as integers.
Json fps_of(const Json* value) {
  std::optional<double> fps;
  if (value && value->is_number()) fps = value->get<double>();
  else if (value && value->is_string()) fps = decimal_of(util::strip(value->get<std::string>()));
  // Out-of-range rates are not clamped: 241 gives 30, not 240.
  if (!fps || !std::isfinite(*fps) || *fps < 1 || *fps > 240) return Json(30);
  return number_json(*fps);
}

// Volume 0 to 100; absent, empty, zero and anything that is not a whole number give 100 (muting is
// `audio_muted`'s job).
int volume_of(const Json* value) {
  std::optional<double> volume;
  if (value && value->is_number()) {
    // A JSON number only loses its fraction: 55.9 gives 55, while 0.4 becomes 0 and so ends as
    // 100.
    volume = std::trunc(value->get<double>());
  } else if (value && value->is_string()) {
    const std::string text = util::strip(value->get<std::string>());
    // Text may carry one sign but no point or exponent, so "55.5" is not taken and gives 100.
    const std::string_view digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? std::string_view(text).substr(1) : text;
    if (all_digits(digits)) volume = decimal_of(text);
  }
  if (!volume || !std::isfinite(*volume) || *volume == 0) return 100;
  // Non-zero values outside the range are clamped: -5 gives 0 and 150 gives 100.
  return static_cast<int>(std::clamp(*volume, 0.0, 100.0));
}

std::string resolution_of(const Json& payload) {
  const std::string value = token(payload, "resolution", "auto");
  // Both words pass through as they are; anything else has to be a size such as "1920x1080" or it
  // becomes "auto".
  if (value == "auto" || value == "maximum") return value;
  const auto x = value.find('x');
  if (x == std::string::npos) return "auto";
  const std::string_view w = std::string_view(value).substr(0, x), h = std::string_view(value).substr(x + 1);
  // The length limit of five digits comes before atoi(), so the conversion cannot overflow. A
  // second "x" ends up in `h` and fails the digit test.
  if (w.size() < 2 || w.size() > 5 || h.size() < 2 || h.size() > 5 || !all_digits(w) || !all_digits(h)) return "auto";
  const int width = std::atoi(std::string(w).c_str()), height = std::atoi(std::string(h).c_str());
  // Both sides must be in range: "1920x1080" is kept, while "100x100" gives "auto" because the
  // width is below 160.
  return width >= 160 && width <= 7680 && height >= 120 && height <= 4320 ? value : "auto";
}

int rotation_of(const Json* value) {
  if (!value) return 0;
  // Comparing as text lets the number 90 and the string "90" both count. Other values, such as 45,
  // give 0.
  const std::string text = text_form(value);
  return one_of(text, {"0", "90", "180", "270"}) ? std::atoi(text.c_str()) : 0;
}

const char* const STREAM_MISMATCH = "Alamat stream tidak sesuai dengan protokol yang dipilih.";
const char* const BAD_PAIRING_CODE = "Kode pairing Orbicast tidak valid.";
const char* const CAMERA_NAME_TAKEN = "Nama IP Camera sudah digunakan.";
const char* const CAMERA_NOT_FOUND = "IP Camera tidak ditemukan.";

// The stream address rule; nothing when the address suits its protocol.
std::optional<ValidationFailure> stream_address_failure(std::string_view protocol, std::string_view url) {
  // Lower case is used for the comparison only; the caller stores the address as it was typed.
  const std::string lower = util::ascii_lower(url);
  auto starts = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return lower.starts_with(p); });
  };
  bool suits = false;
  if (protocol == "rtsp") suits = starts({"rtsp://", "rtsps://"});
  else if (protocol == "mjpeg" || protocol == "hls") suits = starts({"http://", "https://"});
  else if (protocol == "orbicast") suits = starts({"orbicast:"});
  // A protocol outside the four above leaves `suits` false, so this also refuses unknown
  // protocols.
  if (!suits) return ValidationFailure{STREAM_MISMATCH};
  // The prefix "orbicast:" takes 9 of the 15 characters, which leaves exactly six digits, as in
  // "orbicast:123456". The length is tested before substr(9).
  if (protocol == "orbicast" && !(lower.size() == 15 && all_digits(std::string_view(lower).substr(9))))
    return ValidationFailure{BAD_PAIRING_CODE};
  return std::nullopt;
}

std::string aspect_ratio_of(const Json& payload) {
  return choice(payload, "aspect_ratio", "original", {"1:1", "4:3", "16:9", "original"});
}
std::string aspect_mode_of(const Json& payload) { return choice(payload, "aspect_mode", "auto", {"contain", "fill", "cover", "auto"}); }

// Flips and rotation, which every camera feed ends its configuration with.
void add_orientation(Json& config, const Json& payload) {
  // Flips need a JSON true; the text "true" or the number 1 leaves them off.
  config["flip_horizontal"] = is_json_true(member(payload, "flip_horizontal"));
  config["flip_vertical"] = is_json_true(member(payload, "flip_vertical"));
  config["rotation"] = rotation_of(member(payload, "rotation"));
}

std::optional<ValidationFailure> device_feed(const Json& payload, Json& config, std::string& source) {
  const std::string device_id = stripped(payload, "device_id");
  const std::string device_label = stripped(payload, "device_label");
  // The device id is the only field that can refuse a device feed, and it is tested before
  // `config` is touched.
  if (device_id.empty()) return ValidationFailure{"Pilih perangkat video terlebih dahulu."};
  config["device_id"] = device_id;
  config["device_label"] = device_label;
  config["resolution"] = resolution_of(payload);
  config["fps"] = fps_of(member(payload, "fps"));
  config["video_format"] = choice(payload, "video_format", "auto", {"mjpeg", "nv12", "yuy2", "auto"});
  config["aspect_ratio"] = aspect_ratio_of(payload);
  config["aspect_mode"] = aspect_mode_of(payload);
  config["audio_device_id"] = stripped(payload, "audio_device_id");
  config["audio_device_label"] = stripped(payload, "audio_device_label");
  config["audio_volume"] = volume_of(member(payload, "audio_volume"));
  // Muted unless the payload holds a JSON false, so a feed that says nothing about sound starts
  // silent.
  config["audio_muted"] = !is_json_false(member(payload, "audio_muted"));
  add_orientation(config, payload);
  // `source` is the readable label when there is one; the id itself stays in the configuration.
  source = device_label.empty() ? device_id : device_label;
  return std::nullopt;
}

std::optional<ValidationFailure> ip_camera_feed(const Json& payload, Json& config, std::string& source) {
  // The protocol is not narrowed with choice(), because an unknown one should be refused by the
  // address rule and not turned into "rtsp".
  const std::string protocol = token(payload, "protocol", "rtsp");
  // A feed payload carries its address under "source", a camera payload under "url";
  // prepare_feed_ip_camera_draft() translates between them.
  const std::string url = stripped(payload, "source");
  if (auto refused = stream_address_failure(protocol, url)) return refused;
  config["ip_camera_id"] = stripped(payload, "ip_camera_id");
  config["protocol"] = protocol;
  config["url"] = url;
  config["transport"] = choice(payload, "transport", "tcp", {"tcp", "udp"});
  config["aspect_ratio"] = aspect_ratio_of(payload);
  config["aspect_mode"] = aspect_mode_of(payload);
  add_orientation(config, payload);
  // The address now stands both in the configuration and in the feed's `source`, so code that
  // changes one must change the other, as mark_source_missing() does.
  source = url;
  return std::nullopt;
}

bool name_taken(const Json& records, std::string_view name, std::optional<std::string_view> ignore_id) {
  if (!records.is_array()) return false;
  const std::string wanted = comparable_name(name);
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    // Skips the record being updated, which may keep its own name.
    if (ignore_id && text_of(record, "id") == *ignore_id) continue;
    if (comparable_name(text_of(record, "name")) == wanted) return true;
  }
  return false;
}

std::string shown_name(const Json& feed) {
  std::string name = text_of(feed, "name");
  return name.empty() ? "Feed" : name;
}

Outcome failure(int status, std::string message, Json data = Json::object()) {
  // `status` is an HTTP code: 400 for a payload refused by a builder, 404 for an unknown id, 409
  // for a conflict with stored records.
  return Outcome{status, std::move(message), std::move(data)};
}

// Builds the feed of a request (its draft camera first), checks its name and stores both at once.
Outcome store_feed(const fs::path& media_root, std::optional<std::string_view> feed_id, const Json& payload) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  // Stays -1 for a new feed; an update replaces it with the feed's position or stops with 404.
  int index = -1;
  if (feed_id) {
    index = find_source_index(registry["feeds"], *feed_id);
    if (index < 0) return failure(404, "Feed tidak ditemukan.");
  }
  // The draft comes first because the feed's configuration needs the new camera's id and address.
  // Nothing is added to the registry yet.
  auto draft = prepare_feed_ip_camera_draft(registry, payload);
  if (auto* refused = std::get_if<ValidationFailure>(&draft)) return failure(400, refused->message);
  DraftStep& step = std::get<DraftStep>(draft);
  Built built = feed_from_payload(step.payload, feed_id, registry["feeds"]);
  if (auto* refused = std::get_if<ValidationFailure>(&built)) return failure(400, refused->message);
  Json& feed = std::get<Json>(built);
  const std::string name = feed["name"].get<std::string>();
  if (feed_name_exists(registry["feeds"], name, feed_id))
    return failure(409, "Nama \"" + name + "\" sudah digunakan. Gunakan nama lain.", Json{{"code", "duplicate_feed_name"}});
  // The camera joins the registry only now, after the feed has passed its checks, so a refused
  // feed leaves no stray camera behind.
  if (step.camera) registry["ip_cameras"].push_back(*step.camera);
  // An update replaces the whole record in place: its position stays, but fields absent from the
  // payload fall back to defaults instead of keeping their old values.
  if (index >= 0) registry["feeds"][static_cast<std::size_t>(index)] = feed;
  else registry["feeds"].push_back(feed);
  write_settings(media_root, registry);
  return Outcome{200, feed_id ? "Feed berhasil diperbarui." : "Feed berhasil ditambahkan.",
                 Json{{"feed", feed}, {"camera", step.camera ? *step.camera : Json(nullptr)}}};
}

}  // namespace

std::string comparable_name(std::string_view name) { return util::casefold(util::collapse_whitespace(name)); }

Built ip_camera_from_payload(const Json& payload, std::optional<std::string_view> id, const Json& cameras) {
  // Inner runs of white space are collapsed in the stored name too, whereas feed names are only
  // stripped at the ends.
  const std::string name = util::collapse_whitespace(text_of(payload, "name"));
  const std::string protocol = token(payload, "protocol", "rtsp");
  const std::string url = stripped(payload, "url");
  std::string transport = token(payload, "transport", "tcp");
  if (name.empty()) return ValidationFailure{"Nama IP Camera wajib diisi."};
  if (auto refused = stream_address_failure(protocol, url)) return *refused;
  // An unknown transport is quietly replaced, unlike an unknown protocol.
  if (transport != "tcp" && transport != "udp") transport = "tcp";
  Json record = Json::object();
  // `cameras` is consulted only when a new id is made, so a caller that passes an id can leave it
  // out.
  record["id"] = id ? std::string(*id) : timestamped_id("ip-camera", cameras);
  record["name"] = name;
  record["protocol"] = protocol;
  record["url"] = url;
  record["transport"] = transport;
  record["enabled"] = !is_json_false(member(payload, "enabled"));
  return record;
}

bool ip_camera_name_exists(const Json& cameras, std::string_view name, std::optional<std::string_view> ignore_id) {
  return name_taken(cameras, name, ignore_id);
}

Built feed_from_payload(const Json& payload, std::optional<std::string_view> id, const Json& feeds) {
  // A payload without a type is treated as "legacy"; a type that is given but unknown is refused.
  const std::string type = token(payload, "type", "legacy");
  if (!one_of(type, FEED_TYPES)) return ValidationFailure{"Jenis feed belum didukung."};
  std::string name = stripped(payload, "name");
  // The substitute name gets no number, so store_feed() refuses a second unnamed feed as a
  // duplicate while the first still has this name.
  if (name.empty()) name = "Camera Feed";
  Json config = Json::object();
  std::string source;
  if (one_of(type, DEVICE_TYPES)) {
    if (auto refused = device_feed(payload, config, source)) return *refused;
  } else if (type == "ip_camera") {
    if (auto refused = ip_camera_feed(payload, config, source)) return *refused;
  } else {
    // Legacy feeds take any non-empty source without an address check and keep an empty
    // configuration object.
    source = stripped(payload, "source");
    if (source.empty()) return ValidationFailure{"Isi source kamera terlebih dahulu."};
  }
  Json record = Json::object();
  record["id"] = id ? std::string(*id) : timestamped_id("feed", feeds);
  record["name"] = name;
  record["type"] = type;
  record["source"] = source;
  record["config"] = std::move(config);
  record["enabled"] = !is_json_false(member(payload, "enabled"));
  return record;
}

bool feed_name_exists(const Json& feeds, std::string_view name, std::optional<std::string_view> ignore_id) {
  return name_taken(feeds, name, ignore_id);
}

std::variant<DraftStep, ValidationFailure> prepare_feed_ip_camera_draft(const Json& registry, const Json& payload) {
  const Json* draft = member(payload, "ip_camera_draft");
  if (!draft || !draft->is_object()) return DraftStep{payload, std::nullopt};
  const Json* listed = member(registry, "ip_cameras");
  // A registry without a camera array is read as having no cameras.
  const Json cameras = listed && listed->is_array() ? *listed : Json::array();
  Built built = ip_camera_from_payload(*draft, std::nullopt, cameras);
  if (auto* refused = std::get_if<ValidationFailure>(&built)) return *refused;
  Json camera = std::get<Json>(std::move(built));
  if (ip_camera_name_exists(cameras, camera["name"].get<std::string>())) return ValidationFailure{CAMERA_NAME_TAKEN};
  // The request itself stays unchanged. In the copy, the new camera's values replace any type,
  // protocol, address or transport the request gave, so feed and camera agree.
  Json copy = payload;
  copy["type"] = "ip_camera";
  copy["ip_camera_id"] = camera["id"];
  copy["protocol"] = camera["protocol"];
  copy["source"] = camera["url"];
  copy["transport"] = camera["transport"];
  // `camera` is moved only here, after its fields have been copied. The caller has to store it;
  // this function leaves the registry alone.
  return DraftStep{std::move(copy), std::move(camera)};
}

void mark_source_missing(Json& feed) {
  // Both callers have already made sure that `feed` is a JSON object, which the key access here
  // relies on.
  if (!feed.contains("config") || !feed["config"].is_object()) feed["config"] = Json::object();
  Json& config = feed["config"];
  // The empty id also marks the feed as dealt with: repair_missing_cameras() passes over feeds
  // without a camera id.
  config["ip_camera_id"] = "";
  config["url"] = "";
  config["audio_device_id"] = "";
  config["audio_device_label"] = "";
  config["source_missing"] = true;
  feed["source"] = "";
  feed["enabled"] = false;
}

int repair_missing_cameras(const fs::path& media_root) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  // Ids of the cameras that exist; records without an id are left out, so an empty id never counts
  // as known.
  std::set<std::string> known;
  for (const Json& camera : registry["ip_cameras"])
    if (camera.is_object() && !text_of(camera, "id").empty()) known.insert(text_of(camera, "id"));
  int changed = 0;
  for (Json& feed : registry["feeds"]) {
    if (!feed.is_object() || text_of(feed, "type") != "ip_camera") continue;
    const Json* config = member(feed, "config");
    if (!config || !config->is_object()) continue;
    const std::string camera_id = text_of(*config, "ip_camera_id");
    // An empty id means that no camera is linked, which is not a broken link. This also keeps
    // repeated runs from counting the same feed again.
    if (camera_id.empty() || known.contains(camera_id)) continue;
    mark_source_missing(feed);
    ++changed;
  }
  if (changed) write_settings(media_root, registry);
  return changed;
}

Outcome add_ip_camera(const fs::path& media_root, const Json& payload) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  Built built = ip_camera_from_payload(payload, std::nullopt, registry["ip_cameras"]);
  if (auto* refused = std::get_if<ValidationFailure>(&built)) return failure(400, refused->message);
  Json& camera = std::get<Json>(built);
  // The name is compared after the builder has cleaned it, so the check sees what would be stored.
  if (ip_camera_name_exists(registry["ip_cameras"], camera["name"].get<std::string>())) return failure(409, CAMERA_NAME_TAKEN);
  registry["ip_cameras"].push_back(camera);
  write_settings(media_root, registry);
  return Outcome{200, "IP Camera berhasil ditambahkan.", Json{{"camera", camera}}};
}

Outcome update_ip_camera(const fs::path& media_root, std::string_view camera_id, const Json& payload) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  const int index = find_source_index(registry["ip_cameras"], camera_id);
  if (index < 0) return failure(404, CAMERA_NOT_FOUND);
  // The camera keeps its id, so no camera list is needed for making one.
  Built built = ip_camera_from_payload(payload, camera_id);
  if (auto* refused = std::get_if<ValidationFailure>(&built)) return failure(400, refused->message);
  Json& camera = std::get<Json>(built);
  if (ip_camera_name_exists(registry["ip_cameras"], camera["name"].get<std::string>(), camera_id))
    return failure(409, CAMERA_NAME_TAKEN);
  // Only the camera record changes. Feeds hold their own copies of the protocol, address and
  // transport, and these are not touched here.
  registry["ip_cameras"][static_cast<std::size_t>(index)] = camera;
  write_settings(media_root, registry);
  return Outcome{200, "IP Camera berhasil diperbarui.", Json{{"camera", camera}}};
}

Outcome delete_ip_camera(const fs::path& media_root, std::string_view camera_id, bool clear_feeds) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  const int index = find_source_index(registry["ip_cameras"], camera_id);
  if (index < 0) return failure(404, CAMERA_NOT_FOUND);
  // Positions in `feeds`. They stay valid to the end, because the feeds are edited in place and
  // only the camera array loses an element.
  std::vector<std::size_t> dependent;
  for (std::size_t i = 0; i < registry["feeds"].size(); ++i) {
    const Json& feed = registry["feeds"][i];
    if (!feed.is_object() || text_of(feed, "type") != "ip_camera") continue;
    const Json* config = member(feed, "config");
    if (config && text_of(*config, "ip_camera_id") == camera_id) dependent.push_back(i);
  }
  Json names = Json::array();
  for (std::size_t i : dependent) names.push_back(shown_name(registry["feeds"][i]));
  // Without `clear_feeds` the deletion stops here, before any change, and the reply names the
  // feeds that still use the camera.
  if (!dependent.empty() && !clear_feeds)
    return failure(409, "IP Camera masih digunakan oleh Feed.", Json{{"code", "ip_camera_in_use"}, {"feeds", names}});
  Json ids = Json::array(), updated = Json::array();
  for (std::size_t i : dependent) {
    Json& feed = registry["feeds"][i];
    mark_source_missing(feed);
    // A feed without an id is still cleared but adds nothing to `ids`, so `ids` can be shorter
    // than `names`.
    if (const std::string id = text_of(feed, "id"); !id.empty()) ids.push_back(id);
    // Copied after marking, so the reply shows the feed as it is stored.
    updated.push_back(feed);
  }
  registry["ip_cameras"].erase(static_cast<std::size_t>(index));
  write_settings(media_root, registry);
  return Outcome{200, "IP Camera berhasil dihapus.",
                 Json{{"cleared_feeds", names}, {"cleared_feed_ids", ids}, {"updated_feeds", updated}}};
}

// No id means a new feed; store_feed() then appends instead of replacing.
Outcome add_feed(const fs::path& media_root, const Json& payload) { return store_feed(media_root, std::nullopt, payload); }

Outcome update_feed(const fs::path& media_root, std::string_view feed_id, const Json& payload) {
  return store_feed(media_root, feed_id, payload);
}

Outcome delete_feed(const fs::path& media_root, std::string_view feed_id) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  const int index = find_source_index(registry["feeds"], feed_id);
  if (index < 0) return failure(404, "Feed tidak ditemukan.");
  // Only the feed goes; an IP camera it used stays in the registry.
  registry["feeds"].erase(static_cast<std::size_t>(index));
  write_settings(media_root, registry);
  return Outcome{200, "Feed berhasil dihapus.", Json::object()};
}

}  // namespace vesperon::media
