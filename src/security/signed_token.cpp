/*
 * Signs and checks dot-separated tokens. Each serializer derives its own key once, at
 * construction; dumps encodes the JSON and signs the encoded text, and loads reverses this,
 * splitting at the dots and checking the signature before it decodes or parses the payload. The
 * base64url and HMAC helpers serve both token forms and the other serializers built on them.
 */
#include "security/signed_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

namespace vesperon::security {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of ALPHABET: both must change together. The -1 lets the decoder refuse any foreign
// character, including '=' in the middle of a text.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Distinct keys per purpose and per form, so an untimed token cannot pass as a timed one.
std::string derive_key(std::string_view secret, std::string_view salt, std::string_view form) {
  if (secret.empty()) throw std::invalid_argument("signing key is empty");
  std::string label;
  label.reserve(salt.size() + form.size() + 1);
  // The form comes first and holds no colon, so "untimed:" plus a salt can never equal "timed:"
  // plus any salt.
  label.append(form).append(":").append(salt);
  return hmac_sha256(secret, label);
}

std::optional<util::Json> decode_payload(std::string_view encoded) {
  auto text = base64url_decode(encoded);
  if (!text) return std::nullopt;
  return util::try_parse_json(*text);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  // One byte left over gives two characters and two bytes give three, with the missing low bits as
  // zeros. The byte 77 ('M') becomes "TQ".
  if (bytes.size() - i == 1) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes, so a remainder of one holds just 6 bits, less than a byte,
  // and no encoding produces it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decode_char(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    // For "TQ" the values 19 and 16 make acc 1232 with 12 bits; shifting by 4 yields 77 ('M') and
    // leaves four zero bits. "TR" would leave a 1 there and is refused below. Older bits stay in
    // acc, hence the mask.
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, otherwise two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), digest.data(), &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SignedSerializer::SignedSerializer(std::string_view secret_key, std::string_view salt)
    : key_(derive_key(secret_key, salt, "untimed")) {}

std::string SignedSerializer::dumps(const util::Json& value) const {
  std::string body = base64url_encode(util::dump_compact(value));
  std::string signature = base64url_encode(hmac_sha256(key_, body));
  return body + "." + signature;
}

std::optional<util::Json> SignedSerializer::loads(std::string_view token) const {
  auto dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view body = token.substr(0, dot);
  // Base64url has no dot, so a second one means another form, such as a timed token.
  if (body.find('.') != std::string_view::npos) return std::nullopt;
  auto signature = base64url_decode(token.substr(dot + 1));
  if (!signature || !constant_time_equal(*signature, hmac_sha256(key_, body))) return std::nullopt;
  return decode_payload(body);
}

TimedSerializer::TimedSerializer(std::string_view secret_key, std::string_view salt)
    : key_(derive_key(secret_key, salt, "timed")) {}

std::string TimedSerializer::dumps(const util::Json& value, Clock::time_point now) const {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string stamp;
  bool started = false;
  // Writes the seconds big-endian without leading zero bytes: 1000 becomes 03 E8. The shift > 0
  // test keeps the last byte, so time zero still gives one byte, as loads refuses an empty stamp.
  for (int shift = 56; shift >= 0; shift -= 8) {
    auto byte = char((std::uint64_t(seconds) >> shift) & 0xFF);
    if (byte == 0 && !started && shift > 0) continue;
    started = true;
    stamp += byte;
  }
  std::string signed_part = base64url_encode(util::dump_compact(value)) + "." + base64url_encode(stamp);
  // The signature covers payload and stamp together, so neither can be altered or swapped between
  // tokens.
  return signed_part + "." + base64url_encode(hmac_sha256(key_, signed_part));
}

std::optional<TimedSerializer::Loaded> TimedSerializer::loads(std::string_view token,
                                                              std::optional<std::chrono::seconds> max_age,
                                                              Clock::time_point now) const {
  auto last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::string_view signed_part = token.substr(0, last);
  auto middle = signed_part.rfind('.');
  // Exactly two dots are accepted; the payload itself may not contain one.
  if (middle == std::string_view::npos || signed_part.substr(0, middle).find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  auto signature = base64url_decode(token.substr(last + 1));
  if (!signature || !constant_time_equal(*signature, hmac_sha256(key_, signed_part))) return std::nullopt;
  auto stamp = base64url_decode(signed_part.substr(middle + 1));
  // More than eight bytes would not fit the 64-bit count built next.
  if (!stamp || stamp->empty() || stamp->size() > 8) return std::nullopt;
  std::int64_t seconds = 0;
  // The unsigned cast stops bytes above 127 from sign-extending over the higher ones: 03 E8 gives
  // 3 * 256 + 232 = 1000.
  for (char c : *stamp) seconds = (seconds << 8) | std::uint8_t(c);
  auto signed_at = Clock::time_point(std::chrono::seconds(seconds));
  // The cast truncates toward zero, so a stamp less than a second ahead of now counts as age 0,
  // while one a full second ahead gives -1 and is refused.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - signed_at);
  if (age.count() < 0) return std::nullopt;
  if (max_age && age > *max_age) return std::nullopt;
  auto value = decode_payload(signed_part.substr(0, middle));
  if (!value) return std::nullopt;
  return Loaded{std::move(*value), signed_at};
}

}  // namespace vesperon::security
