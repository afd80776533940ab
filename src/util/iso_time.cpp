/*
 * Turns system-clock times into ISO-style text or a millisecond count, breaking them down with
 * localtime_r and gmtime_r, which fill a local struct instead of shared storage.
 */
#include "util/iso_time.hpp"

#include <ctime>
#include <cstdio>

namespace vesperon::util {

std::string iso_local_seconds(Clock::time_point when) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

std::string iso_utc_micro(Clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1
  // microsecond gives second 0 and fraction -1, corrected here to second -1 and fraction 999999,
  // printed as 23:59:59.999999.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[48];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%06ld+00:00", fraction);
  return buf;
}

std::int64_t unix_millis(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string time_stamped_id(std::string_view prefix, Clock::time_point when) {
  return std::string(prefix) + "-" + std::to_string(unix_millis(when));
}

}  // namespace vesperon::util
