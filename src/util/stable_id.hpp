#pragma once
#include <cstdint>
#include <string_view>

namespace vesperon::util {

// The id every store derives from a text: zlib's CRC-32 of the UTF-8 bytes with the top bit cleared,
// so it fits a 31-bit signed integer. "songs/db_song.json/0/abc" gives 794742447.
std::int64_t stable_id(std::string_view text);

}  // namespace vesperon::util
