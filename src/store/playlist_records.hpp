#pragma once
// How a playlist file becomes a record (`Playlist` with its details), shared by the store's reading
// side (playlist_reading.cpp: files, dates, song links, listings) and its changing side
// (playlist_store.cpp: snapshots and every change). Internal to src/store.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/playlist_store.hpp"

namespace vesperon::store::playlist_records {

inline constexpr std::string_view PLAYLIST_ID_PREFIX = "playlists/";

// A member as text when it is "given": present and not empty-like (see playlist_reading.cpp).
std::optional<std::string> given_text(const Json& object, std::string_view name);
std::string text_or(const Json& object, std::string_view name, std::string_view fallback);
std::string text_or(const std::optional<std::string>& value, std::string_view fallback);
std::optional<std::int64_t> nonzero_id(const Json& object, std::string_view name);
std::optional<std::int64_t> whole_number(const Json& object, std::string_view name);
std::string squeeze_for_identity(std::string_view text);
bool is_placeholder_name(const std::string& filename);
// Every playlist of `owner` with its items linked against `songs`, and a warning per damaged file.
PlaylistListing list_in(std::int64_t owner, const SongListing& songs);
Playlist make_playlist(const std::filesystem::path& path, std::shared_ptr<const Json> shared, std::int64_t owner,
                       std::vector<PlaylistDetail> details);

}  // namespace vesperon::store::playlist_records
