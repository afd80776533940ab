#pragma once
// The media sources registry ("media_sources.json"), the pending-delete list and the operations on
// colours, logos and overlay placements. Every function takes the Library's media folder, so the next
// call after a Library change finds the new Library's files.
//
// Threads: any request thread. Every read-change-write of the registry, the pending-delete list and the
// background attribution file runs under media_lock(), and every rewrite is atomic, so two requests at
// once never lose a change and a crash never leaves half a file. Reading alone takes no lock.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_io.hpp"

namespace vesperon::media {
namespace fs = std::filesystem;
using util::Json;

inline constexpr const char* SETTINGS_FILENAME = "media_sources.json";
inline constexpr const char* PENDING_DELETE_FILENAME = "media_pending_delete.json";
inline constexpr const char* BACKGROUND_ATTRIBUTION_FILENAME = "background_attribution.json";
inline constexpr const char* THUMBNAIL_DIRNAME = ".thumbnails";

// The one lock of the media module's side files (the background library takes it too).
std::unique_lock<std::mutex> media_lock();

// "<media root>/<name>", the media folder created with its parents.
fs::path side_file(const fs::path& media_root, const char* name);

// The registry: five arrays (a member that is not an array reads as []) and `selected_logo_id` as
// stored (null when absent). A missing, unreadable or invalid file, or a top level that is not an
// object, reads as the empty registry. Only these six members are written back.
Json read_settings(const fs::path& media_root);
void write_settings(const fs::path& media_root, const Json& registry);
// Index of the first record whose `id` equals `id`; -1 when none.
int find_source_index(const Json& records, std::string_view id);

// "<prefix>-<ms>", or "<prefix>-<ms>-2", "-3"… when a record of `records` already has that id.
std::string timestamped_id(std::string_view prefix, const Json& records);

// The pending-delete list: `images`, `videos`, `overlays`, each an array of names.
Json read_pending_deletes(const fs::path& media_root);
void write_pending_deletes(const fs::path& media_root, const Json& pending);
// Appends the name unless listed; writes only when it appended. Takes the media lock.
void add_pending_delete(const fs::path& media_root, std::string_view media_type, std::string_view filename);
// Retries the listed deletions (videos lose their thumbnail too); names whose file is gone or was
// deleted are dropped, names that still cannot be deleted stay. Takes the media lock.
void cleanup_pending_deletes(const fs::path& media_root);

// "<media root>/.thumbnails/<type>/<stem>.jpg"; the folders are created.
fs::path thumbnail_path(const fs::path& media_root, std::string_view media_type, std::string_view filename);

// Text from an outside service with character references decoded, tags removed and ends trimmed.
std::string plain_metadata(const Json& value);

// What an operation answers: `status` 200 with `data`, or the failure status and its user message.
struct Outcome {
  int status = 200;
  std::string message;
  Json data = Json::object();
  bool ok() const { return status == 200; }
};

// Colours. add_color: `data` is the new record. delete_color: 404 "Warna tidak ditemukan.".
Outcome add_color(const fs::path& media_root, std::string_view name, std::optional<std::string_view> color);
Outcome delete_color(const fs::path& media_root, std::string_view color_id);

// Logos. from_media: `data` has selected_logo_id, media_type, filename, color, source, name, message.
Outcome select_logo(const fs::path& media_root, std::string_view logo_id);
Outcome logo_from_media(const fs::path& media_root, const Json& body);
Outcome clear_logo(const fs::path& media_root);
Outcome delete_logo(const fs::path& media_root, std::string_view logo_id);

// The default placement of an overlay that has no record.
Json default_overlay_placement(std::string_view filename);
// The placement record built from a request body (clamped, rotation floored into [0, 360), flags by
// truth value, unknown target → "both"); nothing when a number cannot be read.
std::optional<Json> overlay_record(std::string_view filename, const Json& body);
// Validates the file and stores the record (replacing the file's record). `data` = {config}.
Outcome save_overlay_settings(const fs::path& media_root, std::string_view filename, const Json& body);

}  // namespace vesperon::media
