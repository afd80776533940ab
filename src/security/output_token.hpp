#pragma once
// Output tokens: the URL-safe proof carried by an output link (projector, stage, remote pages on
// other devices) of which user the link belongs to. Signed with the application's secret under a
// salt used for nothing else, payload {"user_id": id}, no expiry: a token stops working only when
// the secret changes.
//
// Threads: immutable after construction; safe from any number of threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/signed_token.hpp"

namespace vesperon::security {

inline constexpr std::string_view OUTPUT_TOKEN_SALT = "vesperon-output-token";

class OutputTokenSerializer {
 public:
  // Throws std::invalid_argument when the secret is empty.
  explicit OutputTokenSerializer(std::string_view secret_key);

  std::string make(std::int64_t user_id) const;
  // The user id of a token signed with this secret for output links; nothing for a malformed,
  // foreign or altered token, or one whose payload carries no integer user id.
  std::optional<std::int64_t> verify(std::string_view token) const;

 private:
  SignedSerializer serializer_;
};

}  // namespace vesperon::security
