#include "util/stable_id.hpp"

#include <zlib.h>

namespace vesperon::util {

std::int64_t stable_id(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed large texts in pieces.
  const auto* data = reinterpret_cast<const Bytef*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    const uInt piece = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    crc = crc32(crc, data, piece);
    data += piece;
    left -= piece;
  }
  return static_cast<std::int64_t>(crc & 2147483647UL);
}

}  // namespace vesperon::util
