#pragma once
// The online background library: searching the free media collection for images and videos that can
// serve as backgrounds, and importing one file into the images or videos folder with its attribution
// ("background_attribution.json") beside the registry.
//
// Pipeline: search builds the API query, sends it and turns the pages into results that only point at
// the media file host. Import refuses any address off that host before a byte is requested, re-checks
// every redirect, and enforces the size limits both as declared and as counted. Images stay in memory
// until libvips has checked their format and decoded them whole; videos stream to a temporary name in
// their folder in 1 MiB pieces and are renamed to the first free name only when complete, so neither a
// failure nor a crash leaves a partial file under a real name.
//
// Threads: any request thread. Choosing the final name and rewriting the attribution file run under
// media_lock(); a failed import touches neither.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "media/commons_client.hpp"
#include "media/registry.hpp"

namespace vesperon::media {

inline constexpr std::int64_t IMAGE_IMPORT_LIMIT = 26214400;   // 25 MiB
inline constexpr std::int64_t VIDEO_IMPORT_LIMIT = 157286400;  // 150 MiB
inline constexpr std::size_t VIDEO_PIECE_BYTES = 1048576;

inline constexpr const char* SEARCH_EMPTY_QUERY = "Masukkan kata kunci pencarian.";
inline constexpr const char* SEARCH_UNREACHABLE = "Koleksi online tidak dapat dihubungi.";
inline constexpr const char* IMPORT_INVALID_SOURCE = "Sumber gambar tidak valid.";

// The API parameters of one search, in the order they are sent.
std::vector<std::pair<std::string, std::string>> search_parameters(std::string_view query, bool video,
                                                                   std::string_view offset);
// {results, continuation} from the API's answer: accepted types only, WebM versions chosen, addresses
// off the file host left out.
Json search_results(const Json& answer, bool video, std::string_view offset, std::string_view file_host);

// The search route's work: `data` is {ok, type, results, continuation}.
Outcome search_background_library(const CommonsHosts& hosts, std::string_view query, std::string_view type,
                                   std::string_view offset);

// "<base><extension>", else "<base>_2<extension>", "_3"…: the first name free in `folder`.
std::string first_free_name(const fs::path& folder, std::string_view base, std::string_view extension);
// The base name of an import: the safe name of the title's last path component without its extension.
std::string import_base_name(std::string_view title);

// The import route's work: `data` is {ok, filename, item}.
Outcome import_background(const CommonsHosts& hosts, const fs::path& media_root, const Json& body);

}  // namespace vesperon::media
