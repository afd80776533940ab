// The import half of the background library: the download with its limits, the format checks, the
// final name, the attribution record and the reply's item.
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "media/background_library.hpp"
#include "media/files.hpp"
#include "media/sources_payload.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::media {
namespace {

// These texts reach the caller as the outcome's message. The sizes in them are plain words, so
// they must be changed together with VIDEO_IMPORT_LIMIT and IMAGE_IMPORT_LIMIT.
constexpr const char* REDIRECT_INVALID = "Redirect sumber tidak valid.";
constexpr const char* VIDEO_FORMAT = "Format video tidak didukung.";
constexpr const char* VIDEO_TOO_BIG = "Ukuran video melebihi 150 MB.";
constexpr const char* IMAGE_TOO_BIG = "Ukuran gambar melebihi 25 MB.";
constexpr const char* IMAGE_FORMAT = "Format gambar tidak didukung.";
constexpr const char* VIDEO_FAILED = "Video tidak dapat diunduh.";
constexpr const char* IMAGE_FAILED = "Gambar tidak dapat diunduh.";

// A missing key, a null or a body that is not an object gives "". Other non-string values give
// their JSON text, so the number 12 becomes "12".
std::string body_text(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\f\v";
  // For text of white space only, the search returns npos and this erases everything; the next
  // line then computes npos + 1 = 0 and erases nothing.
  text.erase(0, text.find_first_not_of(space));
  text.erase(text.find_last_not_of(space) + 1);
  return text;
}

// The extension of a JPEG, PNG or WEBP that decodes whole; otherwise the failure text.
std::variant<std::string, std::string> checked_image(const std::string& bytes) {
  // Both alternatives are strings, so the index tells them apart: 0 is the extension, 1 the
  // failure text.
  if (!vips_ready()) return std::variant<std::string, std::string>(std::in_place_index<1>, IMAGE_FAILED);
  // The loader is chosen from the bytes themselves, not from the address or the declared type.
  // Data without a loader gives IMAGE_FAILED; a recognised format outside the three gives
  // IMAGE_FORMAT.
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  // The loader's class name, such as "VipsForeignLoadJpegBuffer".
  std::string name = loader ? loader : "";
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  vips_error_clear();
  std::string extension;
  if (name.find("jpeg") != std::string::npos) extension = ".jpg";
  else if (name.find("png") != std::string::npos) extension = ".png";
  else if (name.find("webp") != std::string::npos) extension = ".webp";
  else return std::variant<std::string, std::string>(std::in_place_index<1>, name.empty() ? IMAGE_FAILED : IMAGE_FORMAT);
  // The image refers to `bytes` without copying them, so it is released before this function
  // returns. The "fail" option makes damaged data an error.
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail", TRUE, nullptr);
  double mean = 0;
  // Averaging reads every pixel, so a truncated or corrupt file fails here rather than on the projector.
  const bool whole = image && vips_avg(image, &mean, nullptr) == 0;
  if (image) g_object_unref(image);
  if (!whole) {
    spdlog::warn("background library: damaged image: {}", vips_error_buffer());
    vips_error_clear();
    return std::variant<std::string, std::string>(std::in_place_index<1>, IMAGE_FAILED);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, extension);
}

std::string video_extension(const AnswerHead& head) {
  if (head.mime == "video/webm") return ".webm";
  if (head.mime == "video/ogg") return ".ogv";
  // This type can also mean audio, so the address path must end in ".ogv" as well. Query and
  // fragment are cut off first: "/Clip.OGV?x=1" counts as ".ogv".
  if (head.mime == "application/ogg") {
    std::string path = head.address.substr(0, head.address.find_first_of("?#"));
    for (auto& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (path.ends_with(".ogv")) return ".ogv";
  }
  return {};
}

// Claims the first free name and moves (or writes) the finished file there, under the media lock.
std::string place_file(const fs::path& folder, const std::string& base, const std::string& extension,
                       const std::function<void(const fs::path&)>& put) {
  // The lock covers both the choice of the name and the move. Without it, two imports with the
  // same title could pick the same free name.
  auto lock = media_lock();
  const std::string name = first_free_name(folder, base, extension);
  put(folder / name);
  return name;
}

// An empty `failure` means success. Both importers keep to this, and import_background tests
// nothing else before it uses `name`.
struct Download {
  std::string extension;
  std::string failure;
  std::string name;  // set once the file is in place
};

// Streams the video into a temporary file, so it is never held whole in memory, and renames it
// once complete. In the callbacks an empty string means continue and any other text is the
// failure.
Download import_video(FetchOptions options, const std::string& address,
                      const fs::path& folder, const std::string& base) {
  Download result;
  std::random_device random;
  // The temporary file lies in the target folder so that the final rename stays within one file
  // system.
  const fs::path temporary = folder / (".import-" + std::to_string(random()) + "-" + std::to_string(::getpid()) + ".download");
  std::FILE* file = nullptr;
  std::string piece;
  std::int64_t counted = 0;
  // Needs the file that on_head opens, so it must not run before that callback has succeeded.
  auto flush = [&]() -> std::string {
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) return "Gagal menulis file video.";
    piece.clear();
    return {};
  };
  options.time_limit = std::chrono::seconds(30);
  options.on_head = [&](const AnswerHead& head) -> std::string {
    result.extension = video_extension(head);
    if (result.extension.empty()) return VIDEO_FORMAT;
    if (head.length && *head.length > VIDEO_IMPORT_LIMIT) return VIDEO_TOO_BIG;
    // The "x" makes the open fail if the name already exists, instead of overwriting that file.
    file = std::fopen(temporary.c_str(), "wbx");
    return file ? std::string() : std::string("Gagal membuat file video.");
  };
  options.on_data = [&](std::string_view bytes) -> std::string {
    // The declared length is optional, so the received bytes are counted too. A video of exactly
    // the limit is accepted.
    counted += static_cast<std::int64_t>(bytes.size());
    if (counted > VIDEO_IMPORT_LIMIT) return VIDEO_TOO_BIG;
    piece.append(bytes);
    return piece.size() >= VIDEO_PIECE_BYTES ? flush() : std::string();
  };
  // The extra room lets the chunk that crosses the piece size usually fit without regrowing the
  // buffer.
  piece.reserve(VIDEO_PIECE_BYTES + 65536);
  auto failure = commons_fetch(address, options);
  if (!failure && !file) failure = VIDEO_FORMAT;  // an answer without a body never opened the file
  if (!failure) {
    std::string error = flush();
    // The order matters: fflush hands the buffered bytes to the system, then fsync puts them on
    // disk, and only after that does the file get its final name.
    if (error.empty() && (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0)) error = "Gagal menulis file video.";
    if (!error.empty()) failure = error;
  }
  if (file) std::fclose(file);
  if (!failure) {
    try {
      result.name = place_file(folder, base, result.extension, [&](const fs::path& target) { fs::rename(temporary, target); });
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  std::error_code ec;
  if (failure) {
    // The file may never have been created; with the error code, remove does not throw in that
    // case.
    fs::remove(temporary, ec);
    result.failure = failure->empty() ? VIDEO_FAILED : *failure;
  }
  return result;
}

// Collects the image in memory because checked_image needs it whole. Nothing is written to the
// folder until the image has decoded completely.
Download import_image(FetchOptions options, const std::string& address, const fs::path& folder, const std::string& base) {
  Download result;
  std::string bytes;
  options.time_limit = std::chrono::seconds(20);
  options.on_head = [](const AnswerHead& head) -> std::string {
    return head.length && *head.length > IMAGE_IMPORT_LIMIT ? IMAGE_TOO_BIG : "";
  };
  options.on_data = [&bytes](std::string_view piece) -> std::string {
    // Keeps at most one byte above the limit, enough to detect the excess. With a limit of 10 and
    // 8 bytes held, room is 3, so a 5-byte piece brings the total to 11 and fails.
    const std::size_t room = static_cast<std::size_t>(IMAGE_IMPORT_LIMIT) + 1 - bytes.size();
    bytes.append(piece.substr(0, room));
    return bytes.size() > static_cast<std::size_t>(IMAGE_IMPORT_LIMIT) ? IMAGE_TOO_BIG : "";
  };
  if (auto failure = commons_fetch(address, options)) {
    result.failure = failure->empty() ? IMAGE_FAILED : *failure;
    return result;
  }
  auto checked = checked_image(bytes);
  if (checked.index() == 1) {
    result.failure = std::get<1>(checked);
    return result;
  }
  try {
    result.name = place_file(folder, base, std::get<0>(checked), [&](const fs::path& target) { util::atomic_write(target, bytes); });
  } catch (const std::exception& error) {
    result.failure = error.what();
  }
  return result;
}

void record_attribution(const fs::path& media_root, const std::string& name, const Json& body, const std::string& type) {
  Json record = Json::object();
  record["source_url"] = body_text(body, "source_url");
  record["artist"] = body_text(body, "artist");
  record["license"] = body_text(body, "license");
  record["license_url"] = body_text(body, "license_url");
  record["media_type"] = type;
  record["imported_at"] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Held from reading to writing, so that simultaneous imports do not lose each other's records. A
  // file that is missing or holds no JSON object counts as empty.
  auto lock = media_lock();
  const fs::path file = side_file(media_root, BACKGROUND_ATTRIBUTION_FILENAME);
  Json all = Json::object();
  if (auto text = util::try_read_file(file))
    if (auto parsed = util::try_parse_json(*text); parsed && parsed->is_object()) all = std::move(*parsed);
  all[name] = std::move(record);
  util::atomic_write(file, all.dump(2, ' ', false));
}

// Falls back to an item built by hand when the library has no payload for the file. Images then
// use the full picture as their thumbnail.
Json imported_item(const fs::path& media_root, const std::string& type, const std::string& name) {
  if (auto item = uploaded_media_payload(media_root, type, name)) return *item;
  Json item = Json::object();
  item["name"] = name;
  item["file_path"] = util::resolved(fs::absolute(media_root / type / name)).string();
  item["url"] = library_media_url(type, name);
  item["thumb_url"] = type == "videos" ? library_media_thumb_url(type, name) : library_media_url(type, name);
  item["is_portrait"] = false;
  item["media_type"] = type;
  item["delete_url"] = "/media/file/" + type + "/" + encode_url_path(name) + "/delete";
  item["is_logo"] = false;
  return item;
}

}  // namespace

Outcome import_background(const CommonsHosts& hosts, const fs::path& media_root, const Json& body) {
  // Any value other than "videos" becomes "images", so `type` is one of two fixed words and can be
  // used in paths and addresses.
  const std::string type = body_text(body, "media_type") == "videos" ? "videos" : "images";
  const std::string address = trimmed(body_text(body, "image_url"));
  if (!is_https_on_host(address, hosts.files)) return Outcome{400, IMPORT_INVALID_SOURCE};
  std::string title = body_text(body, "title");
  const std::string base = import_base_name(title.empty() ? "background" : title);
  const fs::path folder = media_root / type;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Outcome{422, ec.message()};

  FetchOptions options;
  options.ca_file = hosts.ca_file;
  // Applies the same host rule to a redirect target as to the first address; otherwise a permitted
  // address could lead to another host.
  options.check_redirect = [&hosts](std::string_view next) {
    return is_https_on_host(next, hosts.files) ? std::string() : std::string(REDIRECT_INVALID);
  };
  const Download download = type == "videos" ? import_video(options, address, folder, base)
                                             : import_image(options, address, folder, base);
  if (!download.failure.empty()) return Outcome{422, download.failure};
  // The media file is already in place here, so a failed attribution record is logged and the
  // import still succeeds.
  try {
    record_attribution(media_root, download.name, body, type);
  } catch (const std::exception& error) {
    spdlog::error("background library: attribution not written for {}: {}", download.name, error.what());
  }
  Json data = Json::object();
  data["ok"] = true;
  data["filename"] = download.name;
  data["item"] = imported_item(media_root, type, download.name);
  return Outcome{200, "", std::move(data)};
}

}  // namespace vesperon::media
