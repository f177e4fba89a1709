// RFC 3339 texts in UTC, in the two forms the system writes.
#pragma once

#include <chrono>
#include <expected>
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

TimePoint now();

}  // namespace wendrel::time
