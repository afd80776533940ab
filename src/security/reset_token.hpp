#pragma once
// Password-reset tokens: timed signed tokens (salt of their own) whose payload names the account by
// id and e-mail and binds it to a keyed digest of the account's current password hash. The hash
// itself never leaves the server, and changing the password ends every token made before.
//
// Threads: immutable after construction; safe from any number of threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/signed_token.hpp"

namespace vesperon::security {

inline constexpr std::string_view RESET_TOKEN_SALT = "vesperon-password-reset";
inline constexpr std::chrono::seconds RESET_TOKEN_MAX_AGE{3600};

struct ResetClaim {
  std::int64_t user_id = 0;
  std::string email;
  std::string password_digest;
};

class ResetTokenSerializer {
 public:
  using Clock = TimedSerializer::Clock;
  enum class Status { Valid, Expired, BadSignature };
  struct Checked {
    Status status = Status::BadSignature;
    ResetClaim claim;  // filled when Valid
  };

  // Throws std::invalid_argument when the secret is empty.
  explicit ResetTokenSerializer(std::string_view secret_key);

  std::string make(std::int64_t user_id, std::string_view email, std::string_view password_hash,
                   Clock::time_point now = Clock::now()) const;
  // Expired once older than RESET_TOKEN_MAX_AGE; BadSignature for anything malformed, foreign,
  // altered, dated in the future or without the payload's members.
  Checked check(std::string_view token, Clock::time_point now = Clock::now()) const;
  // True when the claim still names this account as it is now (same e-mail and password hash).
  bool still_matches(const ResetClaim& claim, std::int64_t user_id, std::string_view email,
                     std::string_view password_hash) const;

 private:
  std::string password_digest(std::string_view password_hash) const;

  TimedSerializer serializer_;
  std::string digest_key_;
};

}  // namespace vesperon::security
