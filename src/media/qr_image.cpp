/*
 * Turns text into a QR symbol, paints its dark modules as pixel squares on a white canvas with a
 * quiet border, and encodes that as a PNG in memory. A failure in either library gives nothing.
 */
#include "media/qr_image.hpp"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace vesperon::media {

namespace {

// The symbol is allocated by libqrencode and must go back through its own free function, also on
// early returns.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// A grey-scale PNG, one byte per pixel (0 black, 255 white).
std::optional<std::string> encode_png(const std::vector<std::uint8_t>& pixels, int side) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng reports errors by jumping back to this point, so one branch cleans up for each later
  // call. `out` is constructed before it, so the jump does not skip its construction.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, append_bytes, nullptr);
  png_set_IHDR(png, info, png_uint_32(side), png_uint_32(side), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, const_cast<png_bytep>(pixels.data() + std::size_t(y) * side));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::optional<std::string> qr_png(std::string_view text) {
  const std::string input(text);
  // Version 0: the smallest that fits; 8-bit mode keeps every character of a URL as it is.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  // The border is counted twice, once for each side; a 21-module symbol is thus 21 plus two
  // borders wide before scaling.
  const int modules = code->width + 2 * QR_QUIET_MODULES;
  const int side = modules * QR_MODULE_PIXELS;
  std::vector<std::uint8_t> pixels(std::size_t(side) * side, 255);
  for (int my = 0; my < code->width; ++my) {
    for (int mx = 0; mx < code->width; ++mx) {
      // Only the lowest bit tells dark from light; the other bits of the byte describe the
      // module's role.
      if (!(code->data[my * code->width + mx] & 1)) continue;
      const int top = (my + QR_QUIET_MODULES) * QR_MODULE_PIXELS, left = (mx + QR_QUIET_MODULES) * QR_MODULE_PIXELS;
      for (int y = top; y < top + QR_MODULE_PIXELS; ++y)
        std::fill_n(pixels.begin() + std::ptrdiff_t(y) * side + left, QR_MODULE_PIXELS, std::uint8_t(0));
    }
  }
  return encode_png(pixels, side);
}

}  // namespace vesperon::media
