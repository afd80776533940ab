#pragma once
// Remote-control keys: the credential of the HTTP control API for button boxes, stream decks and
// other programs. Signed with the application's secret under a salt used for nothing else, so an
// output token or a session cookie never passes for a key and a key never opens a page. The payload
// {"user_id": id, "v": version} names the account and its key version; the caller compares the
// version with the account's current one, so rotating the key (raising the version) revokes every
// key made before.
//
// Threads: immutable after construction; safe from any number of threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/signed_token.hpp"

namespace vesperon::security {

inline constexpr std::string_view REMOTE_KEY_SALT = "vesperon-remote-control-key";

struct RemoteKeyClaim {
  std::int64_t user_id = 0;
  std::int64_t version = 0;
};

class RemoteKeySerializer {
 public:
  // Throws std::invalid_argument when the secret is empty.
  explicit RemoteKeySerializer(std::string_view secret_key);

  std::string make(std::int64_t user_id, std::int64_t version) const;
  // The account and version a key names; nothing for a malformed, foreign or altered key, or one
  // whose payload lacks an integer user id or version.
  std::optional<RemoteKeyClaim> verify(std::string_view key) const;

 private:
  SignedSerializer serializer_;
};

}  // namespace vesperon::security
