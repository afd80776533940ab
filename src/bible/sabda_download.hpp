#pragma once
// Bible files fetched from the SABDA site. Only addresses on the configured domain (or a sub-domain),
// over http or https, with no port and no user part, are fetched; the body is streamed in 1 MiB pieces
// to a temporary name in the download folder and moved over the final name only when complete, so a
// failed download never replaces a good file; a size bound stops a wrong link from filling the disk.
//
// Settings: VESPERON_SABDA_DOMAIN (default "sabda.org"), VESPERON_SABDA_HOME_URL (the page shown for
// finding files). Test only: VESPERON_SABDA_CONNECT_TO="host:port" sends every connection there while
// the address (and its rule) stays as given.
// Threads: any; each call uses its own libcurl handle. Errors: BibleError with the message to show.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesperon::bible {

inline constexpr std::uint64_t SABDA_MAX_BYTES = 200ull * 1024 * 1024;

std::string sabda_domain();
std::string sabda_home_url();

// True when `address` may be fetched: scheme http or https, and a network location that is exactly
// the domain or ends with "." and the domain, without port or user part (compared in lower case).
bool is_sabda_address(std::string_view address, std::string_view domain);

// The file name an address would be saved under: the safe form of its path's last component, or of
// "sabda-bible" when the path ends without one.
std::string sabda_file_name(std::string_view address);

// Fetches `address` into `target` (replaced only on success). Throws BibleError.
void download_sabda_file(const std::string& address, const std::filesystem::path& target,
                         std::uint64_t max_bytes = SABDA_MAX_BYTES);

}  // namespace vesperon::bible
