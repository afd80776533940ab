#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesperon::util {

using Clock = std::chrono::system_clock;

// Local time to the second without zone: "2024-05-01T09:30:00".
std::string iso_local_seconds(Clock::time_point when = Clock::now());

// UTC with microseconds and an explicit offset: "2024-05-01T02:30:00.123456+00:00".
std::string iso_utc_micro(Clock::time_point when = Clock::now());

// Unix time in whole milliseconds (fraction cut off).
std::int64_t unix_millis(Clock::time_point when = Clock::now());

// "<prefix>-<Unix time in milliseconds>", the ids of colours, logos, feeds and IP cameras.
std::string time_stamped_id(std::string_view prefix, Clock::time_point when = Clock::now());

}  // namespace vesperon::util
