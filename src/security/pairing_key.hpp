#pragma once
// Orbicast pairing keys: the credential a phone camera and the Studio show besides the six-digit
// code. A key is derived from the code with the application's secret (HMAC-SHA256 under a salt of
// its own), so it needs no storage, survives a restart (a phone reconnecting afterwards keeps
// working) and cannot be guessed from the code. Only whoever was shown the pairing link or its QR
// code holds it.
//
// Threads: immutable after construction; safe from any number of threads.
#include <string>
#include <string_view>

namespace vesperon::security {

inline constexpr std::string_view PAIRING_KEY_SALT = "vesperon-orbicast-pairing-key";

class PairingKeySigner {
 public:
  // Throws std::invalid_argument when the secret is empty.
  explicit PairingKeySigner(std::string_view secret_key);

  // The key of `code`: 22 base64url characters (128 bits of the HMAC).
  std::string key_for(std::string_view code) const;
  // Whether `key` is the key of `code`; compared in constant time. An empty key never matches.
  bool valid(std::string_view code, std::string_view key) const;

 private:
  std::string secret_;
};

}  // namespace vesperon::security
