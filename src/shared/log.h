// Process-wide structured log: one line per event on standard output,
// "<UTC time, 6 digits>Z <LEVEL right-aligned to 5> <target>: <message> k=v ...".
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel::log {

// Most to least severe; `Off` only appears in directives.
enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
    std::string_view name;
    std::string value;
};

// One directive: an optional target prefix and the most verbose level it lets through.
struct Directive {
    std::string target;  // empty: every target
    Level level = Level::Trace;
};

struct Filter {
    std::vector<Directive> directives;  // none: nothing passes

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive admits (Off when none).
    Level max_level() const;
};

// The filter from the filter variable's value: nullopt = unset.
Filter parse_filter(std::optional<std::string_view> value);
// Colour from NO_COLOR's value: nullopt = unset.
bool colour_from_env(std::optional<std::string_view> no_color);

// The line for one event, without the trailing newline.
std::string format_line(std::string_view rfc3339_time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);
std::string format_line(std::string_view rfc3339_time, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour);

// Now, UTC, RFC 3339 with exactly six fraction digits and "Z".
std::string now_rfc3339_micros();
// The same layout for a given instant (sub-microsecond parts are dropped, rounding down).
std::string rfc3339_micros(std::chrono::system_clock::time_point t);

// Installs the process-wide sink; false when one is already installed.
// `out` defaults to standard output; tests pass their own writer.
using Writer = void (*)(std::string_view line_with_newline);
bool install(Filter filter, bool colour, Writer out = nullptr);
// Reads WENDREL_LOG and NO_COLOR and installs the sink.
bool install_from_env();
// Test-only: forget the installed sink.
void reset_for_tests();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields);

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, t, m, f); }
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, t, m, f); }

}  // namespace wendrel::log
