/*
 * UTC time formatting, RFC 3339 parsing and overflow-aware arithmetic on TimePoint, a 64-bit
 * nanosecond count since the Unix epoch. Both format overloads split a count into whole seconds
 * and a nonnegative fraction, and the three RFC 3339 writers and utc_display share them with their
 * own separator and suffix. parse_rfc3339 drives a Cursor whose first fault sticks, so it reads
 * every field without stopping and checks for an error once at the end. now() consults the frozen
 * test clock only in builds with WENDREL_TEST_HOOKS.
 */
#include "shared/time.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace wendrel::time {

namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Division rounded towards negative infinity: floor_div(-1, 86400) is -1, so one second before the
// epoch lands on 1969-12-31 at second 86399 of its day, where plain / would give day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Date and time of day, `date_sep` between them, then the fraction
// (the fewest of 3, 6 or 9 digits that hold it exactly; none when zero).
std::string format(std::int64_t secs, std::int64_t frac, char date_sep, std::string_view suffix) {
    const std::int64_t day = floor_div(secs, 86400);
    const std::int64_t sod = secs - day * 86400;
    // The day number since 1970-01-01 becomes a civil year, month and day.
    const year_month_day ymd{sys_days{days{day}}};

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), date_sep,
                          static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac != 0) {
        // For example, frac 1'500'000 fails this test but passes the next one, giving ".001500".
        if (frac % 1'000'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1'000'000));
        } else if (frac % 1'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac / 1'000));
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += suffix;
    return out;
}

std::string format(TimePoint t, char date_sep, std::string_view suffix) {
    const std::int64_t ns = t.time_since_epoch().count();
    // Because of the floor, the fraction ns - secs * 1e9 is always 0..999'999'999, also for times
    // before 1970.
    const std::int64_t secs = floor_div(ns, kNanosPerSecond);
    return format(secs, ns - secs * kNanosPerSecond, date_sep, suffix);
}

// The parser's error texts.
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kTrailing = "trailing input";

// Reads left to right; the first fault sticks and later reads give 0.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    // Both checks answer false after a fault, which also ends the fraction loop in parse_rfc3339.
    bool next_is(char c) const { return !failed() && !done() && s_[i_] == c; }
    bool next_is_digit() const { return !failed() && !done() && s_[i_] >= '0' && s_[i_] <= '9'; }
    const char* error() const { return error_; }
    bool failed() const { return error_ != nullptr; }
    void fail(const char* why) {
        if (!failed()) error_ = why;
    }

    // Exactly `count` decimal digits.
    int digits(int count) {
        int v = 0;
        for (int k = 0; k < count && !failed(); ++k) {
            // The comma operator records the fault and then yields 0: a text that is too short
            // gives kTooShort, and a non-digit gives kInvalid.
            if (done()) return fail(kTooShort), 0;
            const char c = s_[i_];
            if (c < '0' || c > '9') return fail(kInvalid), 0;
            v = v * 10 + (c - '0');
            ++i_;
        }
        return v;
    }

    // One of the given characters.
    char one_of(std::string_view allowed) {
        if (failed()) return 0;
        if (done()) return fail(kTooShort), 0;
        const char c = s_[i_];
        if (allowed.find(c) == std::string_view::npos) return fail(kInvalid), 0;
        ++i_;
        return c;
    }

    // This has no bounds or fault check, so it is called only after next_is or next_is_digit has
    // seen the character.
    char take() { return s_[i_++]; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    const char* error_ = nullptr;
};

}  // namespace

std::string rfc3339_z(TimePoint t) { return format(t, 'T', "Z"); }
std::string rfc3339_offset(TimePoint t) { return format(t, 'T', "+00:00"); }
std::string utc_display(TimePoint t) { return format(t, ' ', " UTC"); }
// A sys_seconds value has no fraction, so this form never shows digits after the seconds.
std::string utc_display(sys_seconds t) { return format(t.time_since_epoch().count(), 0, ' ', " UTC"); }

std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text) {
    Cursor c(text);
    // Every read below still runs after a fault and yields 0, so only the first error is reported:
    // "2025-1-02..." gives kInvalid at the '-' where the second month digit belongs.
    const int year = c.digits(4);
    c.one_of("-");
    const int month = c.digits(2);
    c.one_of("-");
    const int day = c.digits(2);
    c.one_of("Tt");
    const int hour = c.digits(2);
    c.one_of(":");
    const int minute = c.digits(2);
    c.one_of(":");
    const int second = c.digits(2);

    std::int64_t nanos = 0;
    if (c.next_is('.')) {
        c.take();
        int count = 0;
        // Any number of digits; those past the ninth are below a nanosecond.
        for (; c.next_is_digit(); ++count) {
            const int d = c.take() - '0';
            if (count < 9) nanos = nanos * 10 + d;
        }
        // A dot with no digit after it is an error: kTooShort at the end of the text, kInvalid
        // otherwise.
        if (count == 0) c.fail(c.done() ? kTooShort : kInvalid);
        // Scales to nanoseconds, so ".5" (nanos 5, count 1) is multiplied by 10 eight times to
        // give 500'000'000.
        for (int k = count; k < 9; ++k) nanos *= 10;
    }

    std::int64_t offset_seconds = 0;
    // one_of also fails with kTooShort when the text stops after the seconds, so either Z or an
    // offset is required.
    const char zone = c.one_of("Zz+-");
    if (zone == '+' || zone == '-') {
        const int oh = c.digits(2);
        c.one_of(":");
        const int om = c.digits(2);
        if (!c.failed() && (oh > 23 || om > 59)) c.fail(kOutOfRange);
        // For example, "-05:30" gives -19'800, and the subtraction below adds it back to reach
        // UTC.
        offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
    }
    // kTrailing is set only when every field read well, so it never hides an earlier error.
    if (!c.failed() && !c.done()) c.fail(kTrailing);
    if (c.failed()) return std::unexpected(c.error());

    // Field ranges are checked before the calendar: day 31 passes here, and ymd.ok() then rejects
    // 2023-02-29 or 04-31 as kImpossible.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::unexpected(kOutOfRange);
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return std::unexpected(kImpossible);

    // A leap second (60) counts as the first second of the next minute.
    const std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
    const std::int64_t secs = day_number * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
    // TimePoint counts nanoseconds in 64 bits: about the years 1677 to 2262.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // secs * 1e9 + nanos must fit in 64 bits. The upper test leaves room for nanos. The lower
    // bound is kMin / 1e9, truncated towards zero, plus one; it keeps secs * 1e9 above kMin, and
    // nanos is never negative.
    if (secs > (kMax - nanos) / kNanosPerSecond || secs < kMin / kNanosPerSecond + 1)
        return std::unexpected(kOutOfRange);
    return TimePoint{nanoseconds{secs * kNanosPerSecond + nanos}};
}

namespace {
#ifdef WENDREL_TEST_HOOKS
std::atomic<bool> g_frozen{false};
std::atomic<std::int64_t> g_frozen_ns{0};
#endif
}  // namespace

TimePoint now() {
#ifdef WENDREL_TEST_HOOKS
    // The acquire load pairs with the release store in freeze_clock_for_tests, so a thread that
    // sees the flag also sees the stored count.
    if (g_frozen.load(std::memory_order_acquire)) return TimePoint{nanoseconds{g_frozen_ns.load()}};
#endif
    return time_point_cast<nanoseconds>(Clock::now());
}

#ifdef WENDREL_TEST_HOOKS
void freeze_clock_for_tests(TimePoint t) {
    g_frozen_ns.store(t.time_since_epoch().count());
    // The count is stored first and the flag second, so now() never reads a frozen clock before
    // its time is set.
    g_frozen.store(true, std::memory_order_release);
}
// This moves only the stored count: while the clock is unfrozen it has no visible effect, and the
// next freeze overwrites it.
void advance_clock_for_tests(nanoseconds by) { g_frozen_ns.fetch_add(by.count()); }
void unfreeze_clock_for_tests() { g_frozen.store(false, std::memory_order_release); }
#endif

std::optional<TimePoint> add_seconds(TimePoint t, std::int64_t seconds) {
    // In 128 bits: `seconds` in nanoseconds may leave 64 bits while the sum,
    // from a time near either end, still fits.
    const __int128 sum = static_cast<__int128>(t.time_since_epoch().count()) +
                         static_cast<__int128>(seconds) * kNanosPerSecond;
    // For example, a time near the year 2262 plus one day leaves the 64-bit range and gives
    // nullopt.
    if (sum < std::numeric_limits<std::int64_t>::min() || sum > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return TimePoint{nanoseconds{static_cast<std::int64_t>(sum)}};
}

std::int64_t whole_seconds_between(TimePoint from, TimePoint to) {
    // Two 64-bit nanosecond counts can lie further apart than 64 bits hold.
    const __int128 diff = static_cast<__int128>(to.time_since_epoch().count()) - from.time_since_epoch().count();
    // The quotient fits in 64 bits because the difference is below 2^65 nanoseconds; a difference
    // of -1.5 s gives -1.
    return static_cast<std::int64_t>(diff / kNanosPerSecond);  // truncates towards zero
}

std::int64_t whole_seconds_between(TimePoint from, sys_seconds to) {
    // `to` may be any 64-bit count of seconds, so its value in nanoseconds can pass 64 bits; the
    // final result is clamped to the int64 range instead of wrapping.
    const __int128 diff = static_cast<__int128>(to.time_since_epoch().count()) * kNanosPerSecond -
                          from.time_since_epoch().count();
    const __int128 secs = diff / kNanosPerSecond;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    return secs > kMax ? kMax : secs < kMin ? kMin : static_cast<std::int64_t>(secs);
}

std::optional<sys_seconds> from_unix_seconds(std::int64_t seconds) {
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
    constexpr std::int64_t kFirst = -62'167'219'200;
    constexpr std::int64_t kLast = 253'402'300'799;
    if (seconds < kFirst || seconds > kLast) return std::nullopt;
    return sys_seconds{std::chrono::seconds{seconds}};
}

}  // namespace wendrel::time
