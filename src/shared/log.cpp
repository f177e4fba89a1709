/*
 * Filters, formats and writes log lines to one process-wide sink. A filter comes from
 * comma-separated directives (usually WENDREL_LOG), each a bare level, a bare target (meaning
 * trace) or target=level, and Filter::enabled picks the longest matching target. install publishes
 * a Sink once through an atomic pointer and then g_max_level, the most verbose level any directive
 * allows. write checks that number, then the filter, formats the line with a fresh timestamp
 * outside the lock, and holds the sink's mutex only while handing the line to the writer or
 * stdout.
 */
#include "shared/log.h"
#include "shared/text.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace wendrel::log {
namespace {

// Terminal escape sequences, emitted only when the sink has colour on.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Already right-aligned to five columns.
std::string_view padded_name(Level level) {
    // Off never reaches a written line because Filter::enabled rejects it; the trailing return
    // covers it and any out-of-range value.
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "  OFF";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    // Empty for Off, so no escape is emitted.
    return "";
}


bool ascii_blank(char c) {
    // The six ASCII blanks; bytes above ASCII are never trimmed.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && ascii_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
    // ASCII case folding, so "INFO" and "Info" both match. The index is cast to Level, so this
    // relies on Level's enumerators being numbered 0 to 5 in kNames order.
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (lower == kNames[i]) return static_cast<Level>(i);
    return std::nullopt;
}

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits and hyphens are allowed after the first character: "my-crate2" is valid, "2x" is not.
bool ident_rest(char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '-'; }

// Identifier segments joined by "::".
bool valid_target(std::string_view t) {
    // "a::b" and "a-b" are valid; "", "::a", "a::", "a:b" and "a b" are not.
    if (t.empty()) return false;
    while (true) {
        if (t.empty() || !ident_start(t.front())) return false;
        std::size_t i = 1;
        while (i < t.size() && ident_rest(t[i])) ++i;
        t.remove_prefix(i);
        if (t.empty()) return true;
        if (!t.starts_with("::")) return false;
        t.remove_prefix(2);
    }
}

std::optional<Directive> parse_directive(std::string_view piece) {
    piece = trim(piece);
    // A level name applies to every target, so a target spelled like a level, such as "debug",
    // cannot be named alone.
    if (auto level = parse_level(piece)) return Directive{"", *level};
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        if (!valid_target(piece)) return std::nullopt;
        // A bare target means everything for it: "wendrel::http" enables trace there.
        return Directive{std::string(piece), Level::Trace};
    }
    const auto target = piece.substr(0, eq);
    // Only the whole piece was trimmed, so "a = info" fails: "a " is no target and " info" no
    // level.
    const auto level = parse_level(piece.substr(eq + 1));  // a second '=' fails here
    if (!valid_target(target) || !level) return std::nullopt;
    return Directive{std::string(target), *level};
}

// Used when the value is unset, not UTF-8, or has any bad piece: info for all targets.
Filter default_filter() { return Filter{{Directive{"", Level::Info}}}; }

template <class Fields>
std::string format_impl(std::string_view time, Level level, std::string_view target,
                        std::string_view message, const Fields& fields, bool colour) {
    std::string line;
    // A rough estimate for the fixed parts and about 24 bytes per field; the string still grows if
    // it is short.
    line.reserve(time.size() + target.size() + message.size() + 48 + fields.size() * 24);
    if (colour) {
        // Colour layout: dim time, coloured level, dim "target:", then the message; the plain
        // layout is "time LEVEL target: message name=value ...".
        line.append(kDim).append(time).append(kReset).push_back(' ');
        line.append(level_colour(level)).append(padded_name(level)).append(kReset).push_back(' ');
        line.append(kDim).append(target).append(":").append(kReset).push_back(' ');
    } else {
        line.append(time).append(" ").append(padded_name(level)).append(" ");
        line.append(target).append(": ");
    }
    // Messages and values carry outside text (names, actions, what a peer
    // sent): escaped here, so none can forge a line or drive a terminal.
    text::append_escaped_controls(line, message);
    for (const Field& f : fields) {
        line.push_back(' ');
        if (colour) {
            line.append(kItalic).append(f.name).append(kReset);
        } else {
            line.append(f.name);
        }
        line.push_back('=');
        text::append_escaped_controls(line, f.value);
    }
    return line;
}

struct Sink {
    Filter filter;
    bool colour = true;
    // Null means stdout, flushed after each line.
    Writer out = nullptr;
    std::mutex mutex;  // one line at a time, whoever the writer is
};

// Set once by install and freed only by reset_for_tests, so a loaded pointer stays valid for
// writers.
std::atomic<Sink*> g_sink{nullptr};
// Quick reject before the directive walk; Off while nothing is installed.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

template <class Fields>
void write_impl(Level level, std::string_view target, std::string_view message,
                const Fields& fields) {
    try {
        // An atomic gate before the directive walk: a level above every directive's level skips
        // all work, including formatting.
        if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return;
        Sink* sink = g_sink.load(std::memory_order_acquire);
        if (sink == nullptr || !sink->filter.enabled(level, target)) return;
        // The timestamp and text are built before locking, so threads only serialise the output
        // call; lines can reach the sink slightly out of timestamp order.
        std::string line =
            format_impl(now_rfc3339_micros(), level, target, message, fields, sink->colour);
        line.push_back('\n');
        std::lock_guard lock(sink->mutex);
        if (sink->out != nullptr) {
            sink->out(line);
        } else {
            // The process may leave through _exit, so nothing may stay buffered.
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    } catch (...) {
        // Logging never takes the caller down.
    }
}

}  // namespace

// Worked: with "info,wendrel::http=off", target "wendrel::http::pool" matches both directives, and
// the longer "wendrel::http" wins with Off, giving false; "wendrel::log" matches only the empty
// target, so info and below pass.
bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::Off) return false;
    const Directive* best = nullptr;
    for (const Directive& d : directives) {
        const std::string& t = d.target;
        // The prefix must be followed by "::", so "wendrel" matches "wendrel::log" but not
        // "wendrelx".
        const bool matches =
            t.empty() || target == t ||
            (target.size() > t.size() + 1 && target.starts_with(t) &&
             target.substr(t.size(), 2) == "::");
        // ">=" so that the later of two equally long targets wins.
        if (matches && (best == nullptr || t.size() >= best->target.size())) best = &d;
    }
    // Passes when the level is no more verbose than the chosen directive's, relying on Level
    // ordering from Error up to Trace.
    return best != nullptr && best->level != Level::Off && level <= best->level;
}

// install stores this in g_max_level; a filter with no directives gives Off, so nothing is logged.
Level Filter::max_level() const {
    Level most = Level::Off;
    for (const Directive& d : directives) {
        if (d.level > most) most = d.level;
    }
    return most;
}

Filter parse_filter(std::optional<std::string_view> value) {
    // WENDREL_LOG set to "" or "," yields a filter with no directives (empty pieces are skipped),
    // which logs nothing, unlike an unset variable, which gets the default.
    if (!value || !text::is_valid_utf8(*value)) return default_filter();
    Filter filter;
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        const auto piece = rest.substr(0, comma);
        if (!piece.empty()) {
            auto d = parse_directive(piece);
            // One bad piece discards the whole value rather than half-applying it.
            if (!d) return default_filter();
            filter.directives.push_back(std::move(*d));
        }
        if (comma == std::string_view::npos) break;
        // A trailing comma leaves an empty last piece, which is skipped.
        rest.remove_prefix(comma + 1);
    }
    return filter;
}

bool colour_from_env(std::optional<std::string_view> no_color) {
    // Colour stays on unless NO_COLOR holds a non-empty, valid UTF-8 value.
    return !no_color || no_color->empty() || !text::is_valid_utf8(*no_color);
}

std::string format_line(std::string_view rfc3339_time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
    return format_impl(rfc3339_time, level, target, message, fields, colour);
}

std::string format_line(std::string_view rfc3339_time, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields,
                        bool colour) {
    return format_impl(rfc3339_time, level, target, message, fields, colour);
}

std::string rfc3339_micros(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor, not duration_cast: instants before 1970 must round towards the past.
    const auto us = floor<microseconds>(t);
    // One microsecond before the epoch floors into the previous day at 23:59:59.999999, where
    // truncation would land on the wrong day.
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    // The floors keep us - day within one day and non-negative, so every hh_mm_ss field prints
    // without a sign.
    const hh_mm_ss hms{us - day};
    char buf[40];
    // Fixed widths: a four-digit year gives 27 characters, well within the 40-byte buffer.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()),
                  static_cast<long long>(hms.subseconds().count()));
    return buf;
}

std::string now_rfc3339_micros() { return rfc3339_micros(std::chrono::system_clock::now()); }

bool install(Filter filter, bool colour, Writer out) {
    try {
        // Fully built before publishing, so no writer can see a half-set sink.
        auto sink = std::make_unique<Sink>();
        const Level max = filter.max_level();
        sink->filter = std::move(filter);
        sink->colour = colour;
        sink->out = out;
        Sink* expected = nullptr;
        // Only the first install succeeds; a later call returns false, and unique_ptr frees its
        // sink.
        if (!g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) {
            return false;
        }
        sink.release();
        // Stored after the sink is published, so any writer that passes the level gate finds the
        // pointer set (release/acquire).
        g_max_level.store(static_cast<int>(max), std::memory_order_release);
        return true;
    } catch (...) {
        return false;
    }
}

bool install_from_env() {
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string_view(v);
    };
    // Both parsers treat a value that is not UTF-8 as unset.
    return install(parse_filter(env("WENDREL_LOG")), colour_from_env(env("NO_COLOR")));
}

void reset_for_tests() {
    // The gate is closed first, so new writers stop before the sink is freed.
    g_max_level.store(static_cast<int>(Level::Off), std::memory_order_release);
    // Only safe with no writer in flight, which is what tests guarantee.
    delete g_sink.exchange(nullptr, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
    // The same two checks as write_impl, for callers that skip building fields when nothing would
    // be written.
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    write_impl(level, target, message, fields);
}

void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields) {
    write_impl(level, target, message, fields);
}

}  // namespace wendrel::log
