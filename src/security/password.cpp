/*
 * Creates and checks salted password hashes and supplies the random bytes behind salts and
 * generated secrets. New hashes have one PBKDF2 form; check_password_hash splits a stored hash at
 * '$' and chooses the PBKDF2 or scrypt check by the method's prefix. Both checks compute the
 * digest again with the stored parameters and compare it as lower-case hex.
 */
#include "security/password.hpp"

#include <charconv>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/text.hpp"

namespace vesperon::security {
namespace {

constexpr std::string_view SALT_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs two buffers of one length. Returning early here tells a caller's timing
  // about the length, not the content.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Strict decimal: digits only, no sign, no blanks, fits the type.
template <typename T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars reports a value too large for T through ec, so 4294967296 fails for a 32-bit count
  // instead of wrapping.
  return ec == std::errc() && end == text.data() + text.size();
}

// Cuts at most max_splits times and leaves the rest whole: "a$b$c$d" with two cuts gives "a", "b"
// and "c$d". The result has at least one part, and the parts are views that live only as long as
// the text behind them.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t max_splits) {
  std::vector<std::string_view> parts;
  while (parts.size() < max_splits) {
    auto pos = text.find(sep);
    if (pos == std::string_view::npos) break;
    parts.push_back(text.substr(0, pos));
    text.remove_prefix(pos + 1);
  }
  parts.push_back(text);
  return parts;
}

// The key is as long as the digest's output, 32 bytes or 64 hex digits for SHA-256. An empty
// result means failure, so callers test for it before using or comparing it.
std::string pbkdf2_hex(const EVP_MD* md, std::string_view password, std::string_view salt,
                       std::uint32_t iterations) {
  std::vector<unsigned char> key(static_cast<std::size_t>(EVP_MD_get_size(md)));
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(key.size()), key.data()) != 1) {
    return {};
  }
  return util::hex_lower(key.data(), key.size());
}

// "pbkdf2:<digest>[:<iterations>]": the iteration count is what earlier installations wrote;
// without one the hasher's default of the time (600,000) applies.
bool check_pbkdf2(std::string_view method, std::string_view salt, std::string_view digest,
                  std::string_view password) {
  auto parts = split(method, ':', 2);
  if (parts.size() < 2 || parts[0] != "pbkdf2") return false;
  std::uint32_t iterations = PBKDF2_ITERATIONS;
  // The upper bound exists because the count is cast to int for OpenSSL; a larger one would turn
  // negative.
  if (parts.size() == 3 && (!parse_decimal(parts[2], iterations) || iterations == 0 ||
                            iterations > 0x7FFFFFFFu)) {
    return false;
  }
  // The name is copied because a string_view has no terminating null, which OpenSSL's lookup
  // needs.
  const EVP_MD* md = EVP_get_digestbyname(std::string(parts[1]).c_str());
  if (md == nullptr) return false;
  std::string computed = pbkdf2_hex(md, password, salt, iterations);
  return !computed.empty() && equal_constant_time(computed, digest);
}

bool check_scrypt(std::string_view method, std::string_view salt, std::string_view digest,
                  std::string_view password) {
  auto parts = split(method, ':', 3);
  if (parts.size() != 4 || parts[0] != "scrypt") return false;
  std::uint64_t n = 0;
  std::uint64_t r = 0;
  std::uint64_t p = 0;
  if (!parse_decimal(parts[1], n) || !parse_decimal(parts[2], r) || !parse_decimal(parts[3], p)) {
    return false;
  }
  // Also protects the divisions by r and p that follow.
  if (n == 0 || r == 0 || p == 0) return false;
  // The memory limit 132·N·r·p must itself be representable.
  if (n > UINT64_MAX / 132 / r / p) return false;
  // N = 32768, r = 8 and p = 1 give 34,603,008 bytes. The limit is passed explicitly because
  // OpenSSL's default of 32 MiB would refuse these parameters.
  const std::uint64_t max_memory = 132 * n * r * p;
  // The stored digest sets the key length: 128 hex digits ask for 64 bytes. An odd number of
  // digits rounds down, and the comparison then fails on length.
  const std::size_t key_length = digest.size() / 2;
  if (key_length == 0) return false;
  std::vector<unsigned char> key(key_length);
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                     max_memory, key.data(), key.size()) != 1) {
    return false;
  }
  return equal_constant_time(util::hex_lower(key.data(), key.size()), digest);
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    // Throws because the buffer still holds zeros or partial data, which must not pass for random
    // bytes.
    throw std::runtime_error("random source failed");
  }
  return out;
}

std::string random_urlsafe_text(std::size_t byte_count) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes = random_bytes(byte_count);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written out move up and drop off the top of the unsigned buffer; the mask below
    // keeps just the six wanted.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(ALPHABET[(buffer >> bits) & 0x3F]);
    }
  }
  // Leftover bits are padded with zeros on the right. One byte 0xFF gives '_' from its first six
  // bits, then 11 becomes 110000, index 48, 'w'. 32 bytes give 43 characters.
  if (bits > 0) out.push_back(ALPHABET[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

std::string generate_password_hash(std::string_view password) {
  // Rejection sampling keeps every salt character equally likely.
  std::string salt;
  while (salt.size() < PASSWORD_SALT_LENGTH) {
    for (unsigned char c : random_bytes(PASSWORD_SALT_LENGTH)) {
      // 248 is 4 times 62. Accepting 248 to 255 would make the first eight letters more likely.
      // Refused bytes can leave the salt short, so the outer loop draws again.
      if (c < 248 && salt.size() < PASSWORD_SALT_LENGTH) {
        salt.push_back(SALT_ALPHABET[c % SALT_ALPHABET.size()]);
      }
    }
  }
  // The salt goes in as its text, the same characters that are stored, so checking needs no
  // decoding.
  std::string digest = pbkdf2_hex(EVP_sha256(), password, salt, PBKDF2_ITERATIONS);
  if (digest.empty()) throw std::runtime_error("PBKDF2 failed");
  return "pbkdf2:sha256:" + std::to_string(PBKDF2_ITERATIONS) + "$" + salt + "$" + digest;
}

bool check_password_hash(std::string_view stored_hash, std::string_view password) {
  try {
    auto parts = split(stored_hash, '$', 2);
    // Further '$' signs stay in the third part, where they cannot match a hex digest.
    if (parts.size() != 3) return false;
    const std::string_view method = parts[0];
    if (parts[2].empty()) return false;
    if (method.starts_with("pbkdf2:")) return check_pbkdf2(method, parts[1], parts[2], password);
    if (method.starts_with("scrypt:")) return check_scrypt(method, parts[1], parts[2], password);
    return false;
  } catch (...) {
    // Turns exceptions, such as a failed allocation, into a refused password.
    return false;
  }
}

}  // namespace vesperon::security
