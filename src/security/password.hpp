#pragma once
// Password hashes as stored in the users table: "<method>$<salt>$<hex digest>".
//
// New hashes are always "pbkdf2:sha256:<iterations>$<salt>$<hex>". Hashes written by earlier
// installations in the pbkdf2 form (any iteration count) and in the scrypt form
// "scrypt:<N>:<r>:<p>$<salt>$<hex>" still verify. Thread-safe: no shared state.
#include <cstdint>
#include <string>
#include <string_view>

namespace vesperon::security {

// Iterations of every hash this system writes.
inline constexpr std::uint32_t PBKDF2_ITERATIONS = 600'000;
// Length of the random salt text (ASCII letters and digits) of every new hash.
inline constexpr std::size_t PASSWORD_SALT_LENGTH = 16;

// A new "pbkdf2:sha256:<PBKDF2_ITERATIONS>$<salt>$<hex>" hash of the password's bytes.
// Throws std::runtime_error only when the system's random source fails.
std::string generate_password_hash(std::string_view password);

// True when the password matches the stored hash. Never throws: an unknown method, a malformed
// hash, parameters the hash function refuses, or an empty digest all give false. The digests are
// compared in constant time.
bool check_password_hash(std::string_view stored_hash, std::string_view password);

// `count` random bytes from OpenSSL's generator. Throws std::runtime_error when it fails.
std::string random_bytes(std::size_t count);

// Random bytes written as URL-safe Base64 without padding (the form of generated secrets).
std::string random_urlsafe_text(std::size_t byte_count);

}  // namespace vesperon::security
