// RFC 3339 texts in UTC, in the two forms the system writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// "2025-01-02T03:04:05Z", with 3, 6 or 9 fraction digits only when the fraction is not zero.
std::string rfc3339_z(TimePoint t);
// The same with the offset "+00:00" instead of "Z".
std::string rfc3339_offset(TimePoint t);
// Reads an RFC 3339 time with any offset; the error says what is wrong.
std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text);

// The current time: the system clock, or in test builds the frozen test clock.
TimePoint now();

#ifdef WENDREL_TEST_HOOKS
// Test builds only: now() answers `t` (moved on by advance) until unfrozen.
void freeze_clock_for_tests(TimePoint t);
void advance_clock_for_tests(std::chrono::nanoseconds by);
void unfreeze_clock_for_tests();
#endif

// `t` plus `seconds`, or nullopt when the sum is not a TimePoint (about the
// years 1677 to 2262: nanoseconds in 64 bits).
std::optional<TimePoint> add_seconds(TimePoint t, std::int64_t seconds);
// `to - from` in whole seconds, the fraction cut off towards zero.
std::int64_t whole_seconds_between(TimePoint from, TimePoint to);
std::int64_t whole_seconds_between(TimePoint from, std::chrono::sys_seconds to);

// The instant `seconds` after 1970-01-01T00:00:00Z, or nullopt outside the
// years 0000 to 9999.
std::optional<std::chrono::sys_seconds> from_unix_seconds(std::int64_t seconds);

// "2025-01-02 03:04:05 UTC", with 3, 6 or 9 fraction digits only when the
// fraction is not zero (lines on standard output and in the log).
std::string utc_display(TimePoint t);
std::string utc_display(std::chrono::sys_seconds t);

}  // namespace wendrel::time
