// Times as the record service writes them: Japan time (UTC+9, no summer
// time), whatever the machine's zone, and the RFC 3339 texts it is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::standin {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// "YYYY-MM-DDTHH:MM:SS+09:00".
std::string jst_text(Instant at);
// The calendar date in Japan.
std::chrono::year_month_day jst_date(Instant at);
// "YYYY-MM-DD".
std::string date_text(std::chrono::year_month_day date);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)", T and Z in either case, every
// field in range (no leap second); the instant to the millisecond.
std::optional<Instant> parse_rfc3339(std::string_view text);

Instant now();

}  // namespace wendrel::standin
