#include "security/pairing_key.hpp"

#include <stdexcept>

#include "security/signed_token.hpp"

namespace vesperon::security {

PairingKeySigner::PairingKeySigner(std::string_view secret_key) : secret_(secret_key) {
  if (secret_.empty()) throw std::invalid_argument("pairing keys need a secret key");
}

std::string PairingKeySigner::key_for(std::string_view code) const {
  std::string message(PAIRING_KEY_SALT);
  message += ':';
  message += code;
  // 16 bytes keep the pairing link short enough for a small QR code and are still unguessable.
  return base64url_encode(hmac_sha256(secret_, message).substr(0, 16));
}

bool PairingKeySigner::valid(std::string_view code, std::string_view key) const {
  if (key.empty()) return false;
  return constant_time_equal(key_for(code), key);
}

}  // namespace vesperon::security
