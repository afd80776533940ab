#pragma once
// QR code images of the pairing and certificate links: the smallest version that fits, error
// correction level M, 10 pixels per module, a quiet zone of one module, black on white, as PNG.
//
// Threads: any thread; libqrencode and libpng keep no shared state here.
#include <optional>
#include <string>
#include <string_view>

namespace vesperon::media {

inline constexpr int QR_MODULE_PIXELS = 10;
inline constexpr int QR_QUIET_MODULES = 1;

/// The PNG bytes of `text` as a QR code; nothing when the generator cannot encode it (too long,
/// out of memory).
std::optional<std::string> qr_png(std::string_view text);

}  // namespace vesperon::media
