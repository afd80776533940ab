/*
 * Pins down how a password reset token is made, checked and matched to an account. The tests make
 * tokens at one fixed instant and hand check() a time derived from it, so no result depends on the
 * real clock. check() judges signature, form and age and returns the claim; still_matches() then
 * compares that claim with the account's present id, address and password hash.
 */
#include "security/reset_token.hpp"

#include <gtest/gtest.h>

namespace vesperon::security {
namespace {

using Clock = ResetTokenSerializer::Clock;
using Status = ResetTokenSerializer::Status;
using std::chrono::seconds;

const Clock::time_point MADE = Clock::time_point(seconds(1'800'000'000));
constexpr std::string_view HASH = "pbkdf2:sha256:600000$salt$abcdef";

TEST(ResetToken, IsAcceptedForAnHourAfterItWasMadeAndExpiredOneSecondLater) {
  const ResetTokenSerializer tokens("secret");
  const std::string token = tokens.make(7, "ana@example.org", HASH, MADE);
  struct Case {
    seconds age;
    Status status;
  };
  // The limit is inclusive: 3600 s passes, 3601 s does not. A token dated 60 s ahead of the
  // checking clock counts as BadSignature, not Expired.
  for (const Case& c : {Case{seconds(0), Status::Valid}, Case{seconds(3600), Status::Valid},
                        Case{seconds(3601), Status::Expired}, Case{seconds(-60), Status::BadSignature}}) {
    EXPECT_EQ(tokens.check(token, MADE + c.age).status, c.status) << c.age.count();
  }
  const auto checked = tokens.check(token, MADE + seconds(10));
  EXPECT_EQ(checked.claim.user_id, 7);
  EXPECT_EQ(checked.claim.email, "ana@example.org");
}

TEST(ResetToken, AlteredForeignOrMalformedTokensHaveABadSignature) {
  const ResetTokenSerializer tokens("secret");
  const std::string token = tokens.make(7, "ana@example.org", HASH, MADE);
  std::string altered = token;
  altered[2] = altered[2] == 'A' ? 'B' : 'A';
  const std::string output_token = SignedSerializer("secret", "vesperon-output-token").dumps(util::Json{{"user_id", 7}});
  // The third token has the right secret, salt and time, but its payload holds just user_id, so
  // only its missing fields can get it refused.
  for (const std::string& bad : {altered, ResetTokenSerializer("other").make(7, "ana@example.org", HASH, MADE),
                                 TimedSerializer("secret", RESET_TOKEN_SALT).dumps(util::Json{{"user_id", 7}}, MADE),
                                 output_token, std::string(), std::string("a.b.c")}) {
    EXPECT_EQ(tokens.check(bad, MADE + seconds(5)).status, Status::BadSignature) << bad;
  }
}

TEST(ResetToken, BindsToTheCurrentPasswordHashWithoutCarryingIt) {
  const ResetTokenSerializer tokens("secret");
  const std::string token = tokens.make(7, "ana@example.org", HASH, MADE);
  // The part before the first dot is encoded, not encrypted: whoever holds the token can read it.
  const std::string payload = *base64url_decode(token.substr(0, token.find('.')));
  EXPECT_EQ(payload.find("pbkdf2"), std::string::npos) << payload;
  EXPECT_EQ(payload.find("abcdef"), std::string::npos) << payload;

  const auto claim = tokens.check(token, MADE).claim;
  EXPECT_TRUE(tokens.still_matches(claim, 7, "ana@example.org", HASH));
  // One value differs per line, so a new password, address or account each retires the token.
  EXPECT_FALSE(tokens.still_matches(claim, 7, "ana@example.org", "pbkdf2:sha256:600000$salt$000000"));
  EXPECT_FALSE(tokens.still_matches(claim, 7, "new@example.org", HASH));
  EXPECT_FALSE(tokens.still_matches(claim, 8, "ana@example.org", HASH));
}

}  // namespace
}  // namespace vesperon::security
