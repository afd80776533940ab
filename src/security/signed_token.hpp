#pragma once
// URL-safe signed tokens: a JSON value, optionally a signing time, and an HMAC-SHA256 signature keyed
// by the application's secret and a salt naming the token's purpose, so a token made for one purpose
// (a session cookie, an output link, a password reset) never verifies for another.
//
// Token forms (every part base64url without padding):
//   untimed: <payload>.<signature>
//   timed:   <payload>.<seconds since the epoch, big-endian>.<signature>
// The payload is the compact JSON text. Serializers are immutable after construction and safe to use
// from any number of threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_io.hpp"

namespace vesperon::security {

// base64url without padding; decoding accepts missing padding and rejects anything else.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// HMAC-SHA256 of `message` keyed by `key`, 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Constant-time comparison of two byte strings.
bool constant_time_equal(std::string_view a, std::string_view b);

// A token that never expires. Throws std::invalid_argument from the constructor when the secret is
// empty: an unsigned token would be forgeable by anyone.
class SignedSerializer {
 public:
  SignedSerializer(std::string_view secret_key, std::string_view salt);

  std::string dumps(const util::Json& value) const;
  // The value, or nothing when the token is malformed, signed with another key or salt, or altered.
  std::optional<util::Json> loads(std::string_view token) const;

 private:
  std::string key_;
};

// A token carrying the time it was made; `loads` refuses it once it is older than the given age.
class TimedSerializer {
 public:
  using Clock = std::chrono::system_clock;

  TimedSerializer(std::string_view secret_key, std::string_view salt);

  std::string dumps(const util::Json& value, Clock::time_point now = Clock::now()) const;

  struct Loaded {
    util::Json value;
    Clock::time_point signed_at;
  };
  // Nothing when the token is malformed, foreign or altered, when it is older than `max_age`, or when
  // it claims to be made in the future. A `max_age` of nullopt accepts any age.
  std::optional<Loaded> loads(std::string_view token, std::optional<std::chrono::seconds> max_age,
                              Clock::time_point now = Clock::now()) const;

 private:
  std::string key_;
};

}  // namespace vesperon::security
