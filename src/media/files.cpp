/*
 * Keeps the media folders and the settings registry in step: it lists files as JSON items, stores
 * uploads, and deletes files with the records that point at them. An upload passes an extension
 * check and claims an empty file under a free name; its bytes are then moved over that file
 * without the media lock, while the in-flight set hides the path from listings. Listings read the
 * folder afresh and filter out in-flight and pending-delete names. The media lock guards the
 * in-flight set and each read-change-write of the settings here.
 */
#include "media/files.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "media/ffmpeg.hpp"
#include "media/sources_payload.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::media {

namespace {

using Extensions = std::set<std::string, std::less<>>;

long long now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Height greater than width, from the header only; false when libvips cannot read the file.
bool is_portrait(const fs::path& path) {
  if (!vips_ready()) return false;
  VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) {
    // libvips adds failures to a shared error buffer, which would keep growing over repeated
    // listings if it were not emptied here.
    vips_error_clear();
    return false;
  }
  const bool portrait = vips_image_get_height(image) > vips_image_get_width(image);
  g_object_unref(image);
  return portrait;
}

Json pending_names(const fs::path& media_root, std::string_view media_type) {
  const Json pending = read_pending_deletes(media_root);
  auto it = pending.find(std::string(media_type));
  return it != pending.end() ? *it : Json::array();
}

Json media_item(const fs::path& path, std::string_view media_type, std::uint64_t bytes) {
  const std::string name = path.filename().string();
  const std::string url = library_media_url(media_type, name);
  Json item = Json::object();
  item["name"] = name;
  item["size_kb"] = size_kb(bytes);
  item["file_path"] = util::resolved(fs::absolute(path)).string();
  item["url"] = url;
  // An image serves as its own thumbnail; videos, and the .webm files that overlays may be, need
  // the still frame from the thumbnail route.
  item["thumb_url"] = media_type == "videos" || lower_extension(name) == ".webm" ? library_media_thumb_url(media_type, name) : url;
  if (media_type == "images") item["is_portrait"] = is_portrait(path);
  return item;
}

// Saved names whose bytes are still being moved in: listed nowhere until they are whole, so no
// output is ever offered a half-written picture.
std::set<fs::path>& in_flight() {  // guarded by media_lock()
  static std::set<fs::path> paths;
  return paths;
}

// Claims the first free saved name in the folder with an empty file, under the media lock, so no other
// upload can pick it; the caller then moves the bytes over it.
fs::path claim_saved_name(const fs::path& folder, std::string_view safe_name) {
  // The time has whole seconds only, so two uploads of one name can ask for the same saved name
  // and the counter tells them apart: "Clip.MP4" at second 100 becomes "Clip_100.mp4", the next
  // one "Clip_100_2.mp4".
  const std::string saved = saved_upload_name(safe_name, now_seconds());
  const std::string ext = lower_extension(saved);
  const std::string stem = saved.substr(0, saved.size() - ext.size());
  // Held from the creation of the file to the insertion below. A listing that already sees the new
  // empty file waits for this lock in upload_in_progress and then finds the path in the set.
  auto lock = media_lock();
  std::error_code ec;
  // An error here is left for open, which then fails with something other than EEXIST and throws.
  fs::create_directories(folder, ec);
  for (int counter = 1;; ++counter) {
    const fs::path candidate = folder / (counter == 1 ? saved : stem + "_" + std::to_string(counter) + ext);
    // O_EXCL makes the test for the name and its creation one step, so a file made by another
    // process is not taken over either.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      in_flight().insert(candidate);
      return candidate;
    }
    if (errno != EEXIST) util::throw_io_error(candidate, "Cannot create", errno);
  }
}

// Claims a name, then runs save_to without the media lock, so a slow move does not hold up
// listings or other uploads. The returned path has left the in-flight set and may be listed.
fs::path store_claimed(const fs::path& folder, std::string_view safe_name, const Upload& upload) {
  const fs::path target = claim_saved_name(folder, safe_name);
  auto settle = [&target] {
    auto lock = media_lock();
    in_flight().erase(target);
  };
  try {
    upload.save_to(target);
  } catch (...) {
    // The claimed file is removed before its path leaves the in-flight set; the other way round, a
    // listing could show the remains of the failed upload. The error code keeps a failed removal
    // from replacing the exception being rethrown.
    std::error_code ec;
    fs::remove(target, ec);
    settle();
    throw;
  }
  settle();
  return target;
}

}  // namespace

bool vips_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = VIPS_INIT("vesperon") == 0;
    // One worker per pipeline: with several, a tile that fails to decode is sometimes not reported,
    // so a truncated picture passed the background library's whole-image check about one time in
    // four (libvips 8.14). The pictures read here are small and one at a time.
    if (ready) vips_concurrency_set(1);
  });
  return ready;
}

bool upload_in_progress(const fs::path& path) {
  // Paths are compared as written, not resolved, so the caller must build the path from the same
  // media root as the upload did.
  auto lock = media_lock();
  return in_flight().count(path) > 0;
}

const Extensions& IMAGE_EXTENSIONS() {
  static const Extensions set{".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp"};
  return set;
}
const Extensions& VIDEO_EXTENSIONS() {
  static const Extensions set{".mp4", ".mov", ".webm", ".avi", ".mkv", ".wmv", ".m4v", ".mpeg",
                              ".mpg", ".3gp", ".3g2", ".mts", ".m2ts", ".ts", ".ogv", ".flv"};
  return set;
}
const Extensions& OVERLAY_EXTENSIONS() {
  static const Extensions set{".png", ".webp", ".gif", ".webm"};
  return set;
}
const Extensions* extensions_of(std::string_view media_type) {
  if (media_type == "images") return &IMAGE_EXTENSIONS();
  if (media_type == "videos") return &VIDEO_EXTENSIONS();
  if (media_type == "overlays") return &OVERLAY_EXTENSIONS();
  return nullptr;
}

std::int64_t size_kb(std::uint64_t bytes) {
  // The remainder is compared with half a KiB: 1536 bytes have the odd whole 1 and remainder 512,
  // so they give 2; 2560 bytes have the even whole 2 and stay 2. An empty file gives 1.
  const std::uint64_t whole = bytes / 1024, rest = bytes % 1024;
  std::uint64_t rounded = whole;
  if (rest > 512 || (rest == 512 && whole % 2 == 1)) ++rounded;
  return static_cast<std::int64_t>(std::max<std::uint64_t>(rounded, 1));
}

std::string lower_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : util::ascii_lower(name.substr(dot));
}

std::string saved_upload_name(std::string_view safe_name, long long seconds) {
  const auto dot = safe_name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? safe_name : safe_name.substr(0, dot);
  return std::string(stem) + "_" + std::to_string(seconds) + lower_extension(safe_name);
}

Json media_files(const fs::path& media_root, std::string_view media_type) {
  const Extensions* extensions = extensions_of(media_type);
  const fs::path folder = media_root / std::string(media_type);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!extensions) return Json::array();
  const Json pending = pending_names(media_root, media_type);
  struct Entry {
    fs::path path;
    fs::file_time_type modified;
    std::uint64_t bytes;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item_error;
    if (!it->is_regular_file(item_error)) continue;
    const std::string name = it->path().filename().string();
    if (!extensions->count(lower_extension(name))) continue;
    if (std::find(pending.begin(), pending.end(), Json(name)) != pending.end()) continue;
    if (upload_in_progress(it->path())) continue;
    const auto modified = it->last_write_time(item_error);
    const auto bytes = it->file_size(item_error);
    // A file may vanish between the directory read and these calls. file_size then returns the
    // largest value, so 0 is used instead, which size_kb shows as 1.
    entries.push_back({it->path(), modified, item_error ? 0 : bytes});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  Json items = Json::array();
  for (const auto& entry : entries) items.push_back(media_item(entry.path, media_type, entry.bytes));
  return items;
}

std::optional<Json> uploaded_media_payload(const fs::path& media_root, std::string_view media_type,
                                           std::string_view filename) {
  // Searching the listing instead of the disk applies its filters too: a file pending deletion or
  // still being moved in gives nothing. The price is a full listing, image headers included.
  for (auto& item : media_files(media_root, media_type)) {
    if (item["name"] != filename) continue;
    item["media_type"] = std::string(media_type);
    item["delete_url"] = "/media/file/" + std::string(media_type) + "/" + encode_url_path(filename) + "/delete";
    item["is_logo"] = false;
    if (media_type == "overlays") {
      item["config"] = default_overlay_placement(filename);
      item["settings_url"] = "/media/overlay/" + encode_url_path(filename) + "/settings";
    }
    return item;
  }
  return std::nullopt;
}

Saved save_upload(const fs::path& media_root, const Upload& upload, std::string_view media_type, const Extensions& extensions) {
  const std::string safe = util::safe_file_name(upload.filename);
  // The type held by the variant, not the text, tells a saved name from a failure, so the message
  // must go in as a string_view and the name as a string.
  if (safe.empty() || !extensions.count(lower_extension(safe))) return std::string_view(UNSUPPORTED_FORMAT);
  return store_claimed(media_root / std::string(media_type), safe, upload).filename().string();
}

std::variant<Json, std::string_view> save_logo_upload(const fs::path& media_root, const Upload& upload) {
  const std::string safe = util::safe_file_name(upload.filename);
  const std::string ext = lower_extension(safe);
  std::string type;
  if (!safe.empty() && IMAGE_EXTENSIONS().count(ext)) type = "images";
  else if (!safe.empty() && VIDEO_EXTENSIONS().count(ext)) type = "videos";
  else return std::string_view(UNSUPPORTED_FORMAT);
  const std::string saved = store_claimed(media_root / type, safe, upload).filename().string();
  // Reading, appending and writing stay under one lock; otherwise a record that another request
  // writes in between would be lost.
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  Json record = Json{{"id", timestamped_id("logo", registry["logos"])},
                     {"name", saved.substr(0, saved.size() - lower_extension(saved).size())},
                     {"source", library_media_url(type, saved)},
                     {"media_type", type},
                     {"filename", saved}};
  registry["logos"].push_back(record);
  const Json& selected = registry["selected_logo_id"];
  // operator[] adds a missing key as null, so missing, null and empty all count as no selection.
  // delete_media_file sets null when the selected logo goes, so the next logo uploaded is
  // selected.
  if (selected.is_null() || (selected.is_string() && selected.get<std::string>().empty())) registry["selected_logo_id"] = record["id"];
  write_settings(media_root, registry);
  return record;
}

std::variant<std::pair<std::string, bool>, std::string_view> save_video_upload(const fs::path& media_root, const Upload& upload) {
  Saved saved = save_upload(media_root, upload, "videos", VIDEO_EXTENSIONS());
  if (auto* failure = std::get_if<std::string_view>(&saved)) return *failure;
  const std::string name = std::get<std::string>(saved);
  if (lower_extension(name) != ".wmv") return std::pair{name, false};
  // A successful conversion deletes the .wmv and gives the MP4's name; otherwise the .wmv stays
  // and its own name is returned with false.
  if (auto converted = convert_video_to_mp4(media_root / "videos" / name)) return std::pair{*converted, true};
  return std::pair{name, false};
}

DeleteResult delete_media_file(const fs::path& media_root, std::string_view media_type, std::string_view filename) {
  const Extensions* extensions = extensions_of(media_type);
  const std::string safe = util::safe_file_name(filename);
  if (!extensions || safe.empty() || !extensions->count(lower_extension(safe))) return DeleteResult::Invalid;
  const std::string type(media_type);
  const fs::path target = media_root / type / safe;
  DeleteResult result = DeleteResult::Deleted;
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) {
    // A missing file does not end the call: the clean-up below still runs and drops records left
    // behind for it. The same holds for Pending.
    result = DeleteResult::NotFound;
  } else if (fs::remove(target, ec); ec) {
    add_pending_delete(media_root, type, safe);
    result = DeleteResult::Pending;
  } else if (type == "videos") {
    std::error_code thumb_error;
    // The separate error code means that a thumbnail which cannot be removed does not change the
    // result.
    fs::remove(thumbnail_path(media_root, type, safe), thumb_error);
  }

  auto lock = media_lock();
  Json registry = read_settings(media_root);
  bool changed = false;
  auto text_of = [](const Json& record, const char* key) {
    // Records of an unexpected shape give an empty string, which never equals `safe`, since empty
    // names were turned away above; such records are kept.
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : std::string();
  };
  if (type == "overlays") {
    Json kept = Json::array();
    for (const auto& record : registry["overlay_settings"])
      if (text_of(record, "filename") == safe) changed = true;
      else kept.push_back(record);
    registry["overlay_settings"] = std::move(kept);
  }
  Json logos = Json::array();
  for (const auto& logo : registry["logos"]) {
    if (text_of(logo, "media_type") == type && text_of(logo, "filename") == safe) {
      if (logo.contains("id") && logo["id"] == registry["selected_logo_id"]) registry["selected_logo_id"] = nullptr;
      changed = true;
      continue;
    }
    logos.push_back(logo);
  }
  registry["logos"] = std::move(logos);
  if (changed) write_settings(media_root, registry);

  if (type == "images" || type == "videos") {
    const fs::path attribution = side_file(media_root, BACKGROUND_ATTRIBUTION_FILENAME);
    if (auto text = util::try_read_file(attribution)) {
      // Attributions are keyed by saved file name. Text that does not parse to an object is left
      // as it is.
      if (auto parsed = util::try_parse_json(*text); parsed && parsed->is_object() && parsed->contains(safe)) {
        parsed->erase(safe);
        util::atomic_write(attribution, parsed->dump(2, ' ', false));  // the import's form: no final line feed
      }
    }
  }
  return result;
}

}  // namespace vesperon::media
