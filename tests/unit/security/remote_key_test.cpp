#include "security/remote_key.hpp"

#include <gtest/gtest.h>

#include "security/output_token.hpp"

namespace vesperon::security {
namespace {

TEST(RemoteKey, CarriesAccountAndVersion) {
  RemoteKeySerializer keys("secret");
  auto claim = keys.verify(keys.make(42, 7));
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->user_id, 42);
  EXPECT_EQ(claim->version, 7);
}

// Keys and output tokens are signed with the same secret; neither may pass for the other, and
// nothing else that is signed with the secret passes for a key.
TEST(RemoteKey, RefusesEverythingButItsOwnKind) {
  RemoteKeySerializer keys("secret");
  OutputTokenSerializer outputs("secret");
  const std::string key = keys.make(1, 1);
  std::string altered = key;
  altered[2] = altered[2] == 'A' ? 'B' : 'A';
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"an output token of the same account", outputs.make(1)},
      {"a key of another secret", RemoteKeySerializer("other").make(1, 1)},
      {"an altered key", altered},
      {"a key without its signature", key.substr(0, key.find('.'))},
      {"a signed value without a version", SignedSerializer("secret", REMOTE_KEY_SALT).dumps(util::Json{{"user_id", 1}})},
      {"a signed value with a text version", SignedSerializer("secret", REMOTE_KEY_SALT).dumps(util::Json{{"user_id", 1}, {"v", "1"}})},
      {"nothing", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(keys.verify(c.text).has_value()) << c.why;
  EXPECT_FALSE(outputs.verify(key).has_value()) << "a key opened an output link";
}

}  // namespace
}  // namespace vesperon::security
