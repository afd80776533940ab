#include "controllers/auth_throttle.hpp"

#include <gtest/gtest.h>

namespace vesperon::controllers {
namespace {

using std::chrono::seconds;

// A clock the test moves by hand.
struct ManualClock {
  AttemptThrottle::Clock::time_point now{seconds(1'000'000)};
  AttemptThrottle::Now source() {
    return [this] { return now; };
  }
};

TEST(AttemptThrottle, FiveFailuresAreFreeThenEachFurtherAttemptWaitsTwiceAsLongUntilTheLock) {
  ManualClock clock;
  AttemptThrottle throttle(clock.source());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(throttle.check({"address:1.2.3.4"}).allowed) << i;
    throttle.record_failure({"address:1.2.3.4"});
  }
  // The sixth attempt waits 1 s, then every failure doubles the wait: 2, 4, 8, 16 s.
  for (long wait : {1L, 2L, 4L, 8L, 16L}) {
    const auto verdict = throttle.check({"address:1.2.3.4"});
    ASSERT_FALSE(verdict.allowed) << wait;
    EXPECT_FALSE(verdict.locked);
    EXPECT_EQ(verdict.retry_after, seconds(wait));
    clock.now += seconds(wait);
    ASSERT_TRUE(throttle.check({"address:1.2.3.4"}).allowed) << wait;
    throttle.record_failure({"address:1.2.3.4"});
  }
  // Ten failures: locked for 15 minutes, then free again.
  const auto locked = throttle.check({"address:1.2.3.4"});
  EXPECT_FALSE(locked.allowed);
  EXPECT_TRUE(locked.locked);
  EXPECT_EQ(locked.retry_after, seconds(15 * 60));
  EXPECT_EQ(throttle_message(locked),
            "Terlalu banyak percobaan yang gagal. Demi keamanan akun, coba lagi dalam 15 menit.");
  clock.now += seconds(15 * 60 - 1);
  EXPECT_FALSE(throttle.check({"address:1.2.3.4"}).allowed);
  clock.now += seconds(1);
  EXPECT_TRUE(throttle.check({"address:1.2.3.4"}).allowed);
}

TEST(AttemptThrottle, KeysCountApartTheWorstWinsAndSuccessClears) {
  ManualClock clock;
  AttemptThrottle throttle(clock.source());
  for (int i = 0; i < 5; ++i) throttle.record_failure({"address:a", "account:ana"});
  // Another address is free, but not for the same account.
  EXPECT_TRUE(throttle.check({"address:b"}).allowed);
  EXPECT_FALSE(throttle.check({"address:b", "account:ana"}).allowed);
  EXPECT_EQ(throttle_message(throttle.check({"address:a"})),
            "Terlalu banyak percobaan yang gagal. Tunggu 1 detik sebelum mencoba lagi.");
  throttle.clear({"address:a", "account:ana"});
  EXPECT_TRUE(throttle.check({"address:a", "account:ana"}).allowed);
}

TEST(AttemptThrottle, KeysWithAPrefixOfTheirOwnCountWithTheirOwnLimits) {
  ManualClock clock;
  AttemptThrottle throttle(clock.source());
  throttle.set_limits("address:", {20, 40});
  for (int i = 0; i < 20; ++i) throttle.record_failure({"address:a"});
  for (int i = 0; i < 5; ++i) throttle.record_failure({"account:ana"});
  EXPECT_FALSE(throttle.check({"address:a"}).allowed);
  EXPECT_FALSE(throttle.check({"account:ana"}).allowed);
  EXPECT_EQ(throttle.check({"address:a"}).retry_after, seconds(1));
  clock.now += seconds(1);
  for (int i = 0; i < 19; ++i) throttle.record_failure({"address:a"});
  EXPECT_FALSE(throttle.check({"address:a"}).locked);
  throttle.record_failure({"address:a"});
  EXPECT_TRUE(throttle.check({"address:a"}).locked);
}

TEST(AttemptThrottle, FailuresOlderThanTheWindowAreForgotten) {
  ManualClock clock;
  AttemptThrottle throttle(clock.source());
  for (int i = 0; i < 4; ++i) throttle.record_failure({"account:ana"});
  clock.now += AttemptThrottle::WINDOW;
  throttle.record_failure({"account:ana"});
  // Only one failure is inside the window now.
  for (int i = 0; i < 3; ++i) throttle.record_failure({"account:ana"});
  EXPECT_TRUE(throttle.check({"account:ana"}).allowed);
  throttle.record_failure({"account:ana"});
  EXPECT_FALSE(throttle.check({"account:ana"}).allowed);
}

}  // namespace
}  // namespace vesperon::controllers
