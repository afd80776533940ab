#pragma once
// The files of the media folders: listing (newest first, pending deletions hidden, image sizes from the
// header), uploads under never-overwriting saved names, logo and overlay uploads, and deleting (a file
// another program holds goes onto the pending-delete list).
//
// Threads: any request thread. Choosing a saved name and claiming it run under the media lock, so two
// uploads of one name in one second get two files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "media/registry.hpp"

namespace vesperon::media {

const std::set<std::string, std::less<>>& IMAGE_EXTENSIONS();
const std::set<std::string, std::less<>>& VIDEO_EXTENSIONS();
const std::set<std::string, std::less<>>& OVERLAY_EXTENSIONS();
// The set of "images", "videos" or "overlays"; nothing for any other type.
const std::set<std::string, std::less<>>* extensions_of(std::string_view media_type);

inline constexpr const char* UNSUPPORTED_FORMAT = "Format file belum didukung.";

// libvips started once for the process (false when it cannot be): every use of it asks here first.
bool vips_ready();

// KiB rounded half to even, at least 1.
std::int64_t size_kb(std::uint64_t bytes);
// The lower-case extension with its dot ("" without a dot).
std::string lower_extension(std::string_view name);
// "<stem>_<seconds><lower-case extension>" of an already safe name.
std::string saved_upload_name(std::string_view safe_name, long long seconds);

// True while an upload's bytes are being moved to this path (such files are listed nowhere yet).
bool upload_in_progress(const fs::path& path);

// Media items of a type's folder (the folder is created).
Json media_files(const fs::path& media_root, std::string_view media_type);
// The upload item of one listed file, or nothing when the listing does not hold it.
std::optional<Json> uploaded_media_payload(const fs::path& media_root, std::string_view media_type,
                                           std::string_view filename);

// An upload as the routes hand it over: the client's name and how to move its bytes to a path.
struct Upload {
  std::string filename;
  std::function<void(const fs::path&)> save_to;
};

// The saved file name, or the failure message UNSUPPORTED_FORMAT.
using Saved = std::variant<std::string, std::string_view>;
Saved save_upload(const fs::path& media_root, const Upload& upload, std::string_view media_type,
                  const std::set<std::string, std::less<>>& extensions);
// A new logo record (appended, selected when none is), or the failure message.
std::variant<Json, std::string_view> save_logo_upload(const fs::path& media_root, const Upload& upload);
// (saved name, converted); ".wmv" becomes MP4 when FFmpeg can convert it.
std::variant<std::pair<std::string, bool>, std::string_view> save_video_upload(const fs::path& media_root,
                                                                                const Upload& upload);

// Deleting a file of a media type. Invalid: the type, the safe name or its extension do not fit.
enum class DeleteResult { Deleted, Invalid, NotFound, Pending };
DeleteResult delete_media_file(const fs::path& media_root, std::string_view media_type, std::string_view filename);

}  // namespace vesperon::media
