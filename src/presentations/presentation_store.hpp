#pragma once
// The presentation store: one folder per imported deck inside the Library's "presentations" folder,
// named by the deck's id, holding "metadata.json", the source file, "slides/slide-NNNN.png" and
// "thumbnails/slide-NNNN.jpg". Folders named "vesperon-presentation-…" are imports in progress.
//
// Errors: "not found" is an absent result or false. Rewriting "metadata.json" and removing a folder throw
// util::IoError. A folder whose "metadata.json" is unreadable or malformed is ignored, never an error.
//
// Threads: any request thread. Hiding and deleting hold the store's write lock for their read-change-write;
// readers take none (metadata.json is replaced atomically and a deck folder appears by one rename).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::presentations {

namespace fs = std::filesystem;
using util::Json;

inline constexpr std::string_view METADATA_FILENAME = "metadata.json";
inline constexpr std::string_view TEMP_FOLDER_PREFIX = "vesperon-presentation-";
inline constexpr std::string_view UNTITLED_PRESENTATION = "Tanpa Judul";
inline constexpr int THUMBNAIL_WIDTH = 420;

// An import that cannot be done; the message is shown to the user as it stands.
class PresentationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One deck as read from its folder. `folder` is where it lives and is never written back.
struct PresentationRecord {
  Json document;  // the whole metadata.json, member order and unknown members kept
  fs::path folder;

  std::string id() const;
  std::int64_t user_id() const;  // absent or not a number counts as 0
  bool hidden() const;
};

// The Library's presentations folder, created when missing. Throws util::IoError.
fs::path presentations_folder();

// The id rule for ids from outside: a non-empty name without path separators that is neither "." nor "..".
bool is_valid_presentation_id(std::string_view id);

// The record of one folder, or nothing (unreadable, not JSON, not an object, no non-empty `id`).
std::optional<PresentationRecord> _safe_record(const fs::path& folder);

// "16:9" or "4:3" from the first slide's pixel size; unknown or zero sizes give "16:9", a tie "16:9".
std::string _aspect_ratio(int width, int height);

// The owner's visible records, most recently updated first (equal times keep the folder order).
std::vector<PresentationRecord> list_presentations(std::int64_t owner);
// The owner's record with that id, hidden ones included.
std::optional<PresentationRecord> get_presentation(std::int64_t owner, std::string_view presentation_id);
// The JSON-ready view: id, title, format, mode, slide_count, aspect_ratio, created_at, updated_at,
// source_name, slides, native_available, with their defaults.
Json presentation_payload(const PresentationRecord& record);

// Marks the deck hidden (kept for the playlists that use it). False when there is no such deck.
bool hide_presentation(std::int64_t owner, std::string_view presentation_id);
// Removes the deck's folder. False when there is no such deck; util::IoError when removal fails.
bool delete_presentation(std::int64_t owner, std::string_view presentation_id);
// The path of an existing slide image ("slides") or thumbnail ("thumbnails") of the owner's deck: only
// the last component of `filename` counts, and the file must lie inside that sub-folder after resolving.
std::optional<fs::path> presentation_file(std::int64_t owner, std::string_view presentation_id, std::string_view kind,
                                          std::string_view filename);

// Removes import folders left by a crash: "vesperon-presentation-…" folders last changed more than
// `max_age` ago (younger ones may belong to an import running now). Returns how many were removed.
// Never throws.
int remove_stale_imports(const fs::path& folder, std::chrono::seconds max_age = std::chrono::hours(24));

}  // namespace vesperon::presentations
