/*
 * Issues and checks reset tokens in two stages. check judges the token alone: signature, payload
 * shape, then age. still_matches then compares the claim with the account's current id, e-mail and
 * password hash, so a caller needs both before accepting a reset.
 */
#include "security/reset_token.hpp"

namespace vesperon::security {

ResetTokenSerializer::ResetTokenSerializer(std::string_view secret_key)
    : serializer_(secret_key, RESET_TOKEN_SALT),
      // Keyed, so a digest seen in a token is no offline oracle for the hash it came from.
      digest_key_(hmac_sha256(secret_key, "password-reset-binding")) {}

std::string ResetTokenSerializer::password_digest(std::string_view password_hash) const {
  // Encoded as text because raw digest bytes need not be valid UTF-8, which a JSON string
  // requires.
  return base64url_encode(hmac_sha256(digest_key_, password_hash));
}

std::string ResetTokenSerializer::make(std::int64_t user_id, std::string_view email, std::string_view password_hash,
                                       Clock::time_point now) const {
  util::Json payload = util::Json::object();
  payload["user_id"] = user_id;
  payload["email"] = std::string(email);
  payload["password_digest"] = password_digest(password_hash);
  return serializer_.dumps(payload, now);
}

ResetTokenSerializer::Checked ResetTokenSerializer::check(std::string_view token, Clock::time_point now) const {
  Checked checked;
  // No age limit is passed, so an old but genuine token still loads and can be told apart as
  // Expired; with a limit here it would come back as BadSignature.
  auto loaded = serializer_.loads(token, std::nullopt, now);
  if (!loaded) return checked;
  const util::Json& value = loaded->value;
  if (!value.is_object() || !value.contains("user_id") || !value["user_id"].is_number_integer() ||
      !value.contains("email") || !value["email"].is_string() || !value.contains("password_digest") ||
      !value["password_digest"].is_string())
    return checked;
  // Whole seconds and a strict comparison: at age 3600 the token is still Valid, at 3601 it is
  // Expired.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - loaded->signed_at) > RESET_TOKEN_MAX_AGE) {
    checked.status = Status::Expired;
    return checked;
  }
  checked.status = Status::Valid;
  checked.claim = {value["user_id"].get<std::int64_t>(), value["email"].get<std::string>(),
                   value["password_digest"].get<std::string>()};
  return checked;
}

bool ResetTokenSerializer::still_matches(const ResetClaim& claim, std::int64_t user_id, std::string_view email,
                                         std::string_view password_hash) const {
  // The digest is recomputed from the hash given now, so a changed password yields a different one
  // and the claim stops matching.
  return claim.user_id == user_id && claim.email == email &&
         constant_time_equal(claim.password_digest, password_digest(password_hash));
}

}  // namespace vesperon::security
