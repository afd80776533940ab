/*
 * Builds the JSON that lists the available media sources, joining files found in the media folders
 * with records from the registry file. Folder entries come from media_file_entries, while registry
 * records pass through small readers that put a default in place of missing text; both end as
 * label and value objects in one payload. Nothing here rewrites the registry, and no lock is
 * taken.
 */
#include "media/sources_payload.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "media/files.hpp"
#include "media/registry.hpp"
#include "util/fs.hpp"

namespace vesperon::media {
namespace fs = std::filesystem;
using util::Json;

// Percent-encodes a path segment the way URL building does for a "path" parameter: unreserved
// characters and "/" stay, everything else (spaces, non-ASCII bytes, "?" and "#") is encoded.
std::string encode_url_path(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The byte is unsigned so that values above 0x7F give a table index of 8 to 15 rather than a
  // negative one: "é" in UTF-8 becomes "%C3%A9", and "a b#.png" becomes "a%20b%23.png".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

namespace {

std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The keys are in order of preference and an empty string counts as missing: {"name": "", "color":
// "#fff"} read with name, then color, yields "#fff".
std::string first_text(const Json& record, std::initializer_list<const char*> keys, std::string_view fallback) {
  for (const char* key : keys) {
    std::string value = text_of(record, key);
    if (!value.empty()) return value;
  }
  return std::string(fallback);
}

// Stored flags are only ever switched off by the JSON value false.
bool enabled_of(const Json& record) {
  auto it = record.find("enabled");
  return !(it != record.end() && it->is_boolean() && !it->get<bool>());
}

Json array_member(const Json& registry, const char* key) {
  auto it = registry.find(key);
  if (it != registry.end() && it->is_array()) return *it;
  return Json::array();
}

}  // namespace

std::string library_media_url(std::string_view media_type, std::string_view filename) {
  return "/setting/library-media/" + encode_url_path(media_type) + "/" + encode_url_path(filename);
}

std::string library_media_thumb_url(std::string_view media_type, std::string_view filename) {
  return "/setting/library-media-thumb/" + encode_url_path(media_type) + "/" + encode_url_path(filename);
}

// A missing file, invalid JSON or a top level that is not an object gives an empty registry, so
// later code can index the four arrays without checks. Overlay placements are not part of the
// result.
Json read_registry_for_studio(const fs::path& registry_file) {
  Json raw = Json::object();
  if (auto text = util::try_read_file(registry_file)) {
    try {
      raw = util::parse_json(*text, registry_file.string());
    } catch (const util::JsonParseError&) {
      raw = Json::object();
    }
  }
  if (!raw.is_object()) raw = Json::object();
  Json registry = Json::object();
  for (const char* key : {"colors", "feeds", "ip_cameras", "logos"}) registry[key] = array_member(raw, key);
  auto selected = raw.find("selected_logo_id");
  registry["selected_logo_id"] = selected == raw.end() ? Json(nullptr) : *selected;
  return registry;
}

// Lists one folder, newest file first. `folder` must sit directly under the media root, because
// the pending-delete list is looked up in its parent.
Json media_file_entries(const fs::path& folder, std::string_view media_type) {
  struct Entry {
    std::string name;
    fs::file_time_type modified;
  };
  std::vector<Entry> files;
  // Only what the media page lists: the type's extensions, and nothing waiting for its deletion.
  const auto* extensions = extensions_of(media_type);
  const Json pending = read_pending_deletes(folder.parent_path()).value(std::string(media_type), Json::array());
  std::error_code ec;
  // The error_code forms keep a missing folder or a failed step from throwing; the loop just ends,
  // and the files found so far are still returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    const std::string name = it->path().filename().string();
    // When the type has no extension set, this filter is skipped.
    if (extensions && !extensions->count(lower_extension(name))) continue;
    if (std::find(pending.begin(), pending.end(), Json(name)) != pending.end()) continue;
    if (upload_in_progress(it->path())) continue;
    std::error_code time_error;
    auto modified = it->last_write_time(time_error);
    // A file whose time cannot be read gets the smallest time, so it is listed last instead of
    // being left out.
    files.push_back({it->path().filename().string(), time_error ? fs::file_time_type::min() : modified});
  }
  // The name decides between equal times, so the order does not depend on how the file system
  // lists the folder.
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;
  });
  Json entries = Json::array();
  const bool is_video = media_type == "videos";
  const bool is_overlay = media_type == "overlays";
  for (const auto& file : files) {
    Json entry = Json::object();
    entry["label"] = file.name;
    entry["value"] = library_media_url(media_type, file.name);
    // The conditional operator binds more loosely than ||, so the whole test decides: videos and
    // ".webm" overlays get the thumbnail URL, while other files serve as their own thumbnail.
    entry["thumbnail"] = is_video || (is_overlay && lower_extension(file.name) == ".webm") ? library_media_thumb_url(media_type, file.name) : library_media_url(media_type, file.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json media_sources_payload(const fs::path& media_root) {
  const Json registry = read_registry_for_studio(media_root / "media_sources.json");
  Json payload = Json::object();
  payload["images"] = media_file_entries(media_root / "images", "images");
  payload["videos"] = media_file_entries(media_root / "videos", "videos");
  // Overlays with their placement (the last record of a file wins, as on the media page).
  Json overlays = media_file_entries(media_root / "overlays", "overlays");
  const Json placements = read_settings(media_root)["overlay_settings"];
  for (auto& overlay : overlays) {
    const std::string name = overlay["label"];
    // A stored record replaces this default as a whole; the two are not merged, so a record
    // without "opacity" stays without it.
    Json config = default_overlay_placement(name);
    for (const auto& record : placements)
      if (text_of(record, "filename") == name) config = record;
    overlay["media_type"] = lower_extension(name) == ".webm" ? "video" : "image";
    overlay["config"] = std::move(config);
  }
  payload["overlays"] = std::move(overlays);

  Json colors = Json::array();
  for (const auto& record : registry["colors"]) {
    if (!record.is_object()) continue;
    Json entry = Json::object();
    entry["label"] = first_text(record, {"name", "color"}, "Warna");
    entry["value"] = first_text(record, {"color"}, "#111827");
    colors.push_back(std::move(entry));
  }
  payload["colors"] = std::move(colors);

  Json feeds = Json::array();
  for (const auto& record : registry["feeds"]) {
    if (!record.is_object()) continue;
    const std::string source = text_of(record, "source");
    // Disabled feeds are dropped here, which is why "enabled" can be set to a plain true below.
    if (source.empty() || !enabled_of(record)) continue;
    const std::string id = text_of(record, "id");
    Json entry = Json::object();
    entry["id"] = id;
    entry["label"] = first_text(record, {"name", "source"}, "Feeds");
    // A feed with an id is referred to by it, so "f1" gives "feed:f1"; one without an id falls
    // back to its source text.
    entry["value"] = id.empty() ? source : "feed:" + id;
    entry["source"] = source;
    entry["type"] = first_text(record, {"type"}, "legacy");
    entry["enabled"] = true;
    auto config = record.find("config");
    entry["config"] = (config != record.end() && config->is_object()) ? *config : Json::object();
    feeds.push_back(std::move(entry));
  }
  payload["feeds"] = std::move(feeds);

  Json cameras = Json::array();
  for (const auto& record : registry["ip_cameras"]) {
    if (!record.is_object()) continue;
    const std::string url = text_of(record, "url");
    if (url.empty() || !enabled_of(record)) continue;
    const std::string id = text_of(record, "id");
    Json entry = Json::object();
    entry["id"] = id;
    entry["label"] = first_text(record, {"name"}, "IP Camera");
    // Unlike a feed, a camera is referred to by its url even when it has an id. The same text also
    // fills `source` and the url in `config`.
    entry["value"] = url;
    entry["source"] = url;
    entry["type"] = "ip_camera";
    entry["enabled"] = true;
    Json config = Json::object();
    config["ip_camera_id"] = id;
    config["protocol"] = first_text(record, {"protocol"}, "rtsp");
    config["url"] = url;
    config["transport"] = first_text(record, {"transport"}, "tcp");
    entry["config"] = std::move(config);
    cameras.push_back(std::move(entry));
  }
  payload["ip_cameras"] = std::move(cameras);

  // With no logo selected (null), the logos stored without an id match: both sides count as null.
  const Json& selected = registry["selected_logo_id"];
  Json logos = Json::array();
  for (const auto& record : registry["logos"]) {
    if (!record.is_object()) continue;
    const std::string source = text_of(record, "source");
    if (source.empty()) continue;
    auto id = record.find("id");
    const Json record_id = id == record.end() ? Json(nullptr) : *id;
    // Keeps only records whose id equals the stored selection, so the list is empty when the
    // selection names no usable record.
    if (record_id != selected) continue;
    Json entry = Json::object();
    entry["label"] = first_text(record, {"name"}, "Logo");
    entry["value"] = source;
    entry["media_type"] = first_text(record, {"media_type"}, "images");
    logos.push_back(std::move(entry));
  }
  payload["logos"] = std::move(logos);
  return payload;
}

}  // namespace vesperon::media
