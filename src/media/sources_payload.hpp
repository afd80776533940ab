#pragma once
// What the Studio and the outputs get to know about the Library's media: the files of each media folder
// and the usable entries of the media sources registry ("media_sources.json").
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json_io.hpp"

namespace vesperon::media {

// The registry as the Studio reads it: `colors`, `feeds`, `ip_cameras` and `logos` only when they are
// arrays, `selected_logo_id` as stored (null when absent). A missing, unreadable or invalid file reads as
// the empty registry. Never throws.
util::Json read_registry_for_studio(const std::filesystem::path& registry_file);

// Media file entries of one media type: the regular files directly inside `folder`, newest modification
// first; {label, value, thumbnail}. A missing folder gives an empty array. Never throws.
util::Json media_file_entries(const std::filesystem::path& folder, std::string_view media_type);

// The `media_assets` payload of the Studio: images and videos from their folders (listed even when the
// registry is broken), colours, enabled feeds with a source, enabled IP cameras with a URL, and the
// selected logo. `media_root` is the Library's media folder.
util::Json media_sources_payload(const std::filesystem::path& media_root);

// Percent-encodes a path segment: unreserved characters and "/" stay, everything else is encoded.
std::string encode_url_path(std::string_view text);

// "/setting/library-media/<type>/<file>" and the thumbnail route, with the file name percent-encoded.
std::string library_media_url(std::string_view media_type, std::string_view filename);
std::string library_media_thumb_url(std::string_view media_type, std::string_view filename);

}  // namespace vesperon::media
