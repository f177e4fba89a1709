/*
 * Turns instants into Japan-time text and dates by adding a fixed nine hours before splitting into
 * days and time of day. It also parses RFC 3339 text by fixed character positions into a UTC
 * instant with millisecond precision. digits does all the numeric field reading and the bounds
 * checks.
 */
#include "jst.h"

#include <cstdio>

namespace wendrel::standin {
namespace {

using namespace std::chrono;

constexpr hours kJapan{9};

// The number of `width` digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t width) {
    // Out of range or any non-digit gives -1; "2024" at 0 with width 4 gives 2024.
    if (at + width > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

Instant now() { return floor<milliseconds>(system_clock::now()); }

// 2024-01-01T20:00Z plus nine hours is 2024-01-02T05:00, so the date is 2024-01-02.
year_month_day jst_date(Instant at) { return year_month_day{floor<days>(at + kJapan)}; }

std::string date_text(year_month_day date) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return out;
}

std::string jst_text(Instant at) {
    // Flooring to seconds drops the milliseconds rather than rounding them.
    const auto local = floor<seconds>(at + kJapan);
    const auto day = floor<days>(local);
    const hh_mm_ss time{local - day};
    char out[40];
    std::snprintf(out, sizeof out, "%sT%02d:%02d:%02d+09:00", date_text(year_month_day{day}).c_str(),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return out;
}

std::optional<Instant> parse_rfc3339(std::string_view t) {
    // digits checks bounds, so a text shorter than 19 characters fails here, before the separator
    // checks index t[4] to t[16].
    const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
    const int h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() rejects dates such as February 30; s > 59 rejects leap seconds.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

    std::size_t at = 19;
    milliseconds fraction{0};
    // The first digit is worth 100 ms, the next 10, the third 1, and further digits add nothing:
    // ".5" gives 500 ms and ".1239" gives 123 ms.
    if (at < t.size() && t[at] == '.') {
        const std::size_t first = ++at;
        int scale = 100;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            fraction += milliseconds{(t[at] - '0') * scale};
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }
    minutes offset{0};
    // The zone must end the text exactly. For "12:00:00+09:00" the offset is 540 minutes, and
    // subtracting it gives 03:00:00Z.
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
        const int oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (t[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    const auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + fraction;
    return Instant{local - offset};
}

}  // namespace wendrel::standin
