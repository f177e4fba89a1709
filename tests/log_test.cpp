/*
 * Tests the logging module from its pure parts up to the installed sink. format_line is checked on
 * a fixed timestamp for the five-column level, the colour codes, field order and the escaping of
 * control characters, and rfc3339_micros for exact microsecond timestamps. parse_filter is probed
 * case by case: for which level and target pairs `enabled` passes, for the fallback to info on any
 * bad piece, and for max_level. The sink tests reset the process-wide logger before and after each
 * test and collect lines through a writer function. The last tests point standard output or
 * standard error at a temporary file to see the bytes that reach them.
 */
#include "shared/log.h"
#include "shared/console.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace wendrel::log;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// A fixed 27-character timestamp, so format_line's output can be compared whole; the sink tests,
// which get the real time, skip these 27 columns instead.
constexpr std::string_view kTime = "2025-01-02T03:04:05.123456Z";

// ---------------------------------------------------------------- line layout

TEST(LogFormat, PadsEachLevelToFiveColumns) {
    struct Case {
        Level level;
        std::string expected;
    };
    const Case cases[] = {
        {Level::Error, "2025-01-02T03:04:05.123456Z ERROR app: m"},
        {Level::Warn, "2025-01-02T03:04:05.123456Z  WARN app: m"},
        {Level::Info, "2025-01-02T03:04:05.123456Z  INFO app: m"},
        {Level::Debug, "2025-01-02T03:04:05.123456Z DEBUG app: m"},
        {Level::Trace, "2025-01-02T03:04:05.123456Z TRACE app: m"},
    };
    for (const auto& c : cases) {
        // The level is right-aligned to five columns, so WARN and INFO get one leading space and
        // the gap after the time is two spaces for them.
        EXPECT_EQ(format_line(kTime, c.level, "app", "m", {}, false), c.expected);
    }
}

TEST(LogFormat, WritesNonAsciiMessageAndFieldsVerbatim) {
    EXPECT_EQ(format_line(kTime, Level::Info, "tidewell_lib", "Tidewell アプリケーション起動", {},
                          false),
              "2025-01-02T03:04:05.123456Z  INFO tidewell_lib: Tidewell アプリケーション起動");

    // No quoting of values, in field order.
    const std::string expected =
        "2025-01-02T03:04:05.123456Z ERROR a::b: save failed path=/tmp/x y reason=a=b count=";
    // An empty value still prints its name and "=", as "count=" at the end shows.
    EXPECT_EQ(format_line(kTime, Level::Error, "a::b", "save failed",
                          {{"path", "/tmp/x y"}, {"reason", "a=b"}, {"count", ""}}, false),
              expected);
    const std::vector<Field> fields{{"path", "/tmp/x y"}, {"reason", "a=b"}, {"count", ""}};
    // A named vector of Field gives the same line as the braced list above.
    EXPECT_EQ(format_line(kTime, Level::Error, "a::b", "save failed", fields, false), expected);
}

// Outside text (a name, an action, what a peer sent) in a message or a value
// can neither start a line of its own nor drive a terminal; everything
// printable stays byte for byte.
TEST(LogFormat, ControlCharactersAreEscapedAndEverythingElseKept) {
    using wendrel::testing::control_characters;
    // `shown` is the escaped text that format_line is expected to print in place of
    // control_characters().
    const std::string shown(wendrel::testing::kControlCharactersShown);
    const std::string printable = "名前 \\ \"q\" ~=";
    // A newline followed by text shaped like a whole log line, ending in a terminal escape; after
    // escaping, all of it must stay inside the one line.
    const std::string forged = "\n2025-01-02T03:04:05.123456Z  INFO app: forged\x1b[2J";
    for (const bool colour : {false, true}) {
        const auto line = format_line(kTime, Level::Warn, "app", printable + control_characters() + forged,
                                      {{"name", control_characters() + printable}}, colour);
        // With colour on only the field name is wrapped in codes; the value after "=" is the same
        // escaped text in both modes.
        const std::string expected_tail = printable + shown + "\\n2025-01-02T03:04:05.123456Z  INFO app: forged\\u{1b}[2J" +
                                          (colour ? " \x1b[3mname\x1b[0m=" : " name=") + shown + printable;
        EXPECT_TRUE(line.ends_with(expected_tail)) << line;
        // format_line returns the line without a newline; the sink adds the one trailing newline
        // (see the "\n" the sink tests expect).
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(LogFormat, ColourWrapsTimeLevelAndTarget) {
    // The padding space of " INFO" sits inside the colour codes, so the coloured level is still
    // five columns wide.
    EXPECT_EQ(format_line(kTime, Level::Info, "app", "started", {}, true),
              "\x1b[2m2025-01-02T03:04:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
              "\x1b[2mapp:\x1b[0m started");

    struct Case {
        Level level;
        std::string coloured_level;
    };
    const Case cases[] = {
        {Level::Error, "\x1b[31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33m WARN\x1b[0m"},
        {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
        {Level::Trace, "\x1b[35mTRACE\x1b[0m"},
    };
    for (const auto& c : cases) {
        const auto line = format_line(kTime, c.level, "app", "m", {{"k", "v"}}, true);
        // Each level has its own colour code, and the padded form is what is searched for.
        EXPECT_NE(line.find(c.coloured_level), std::string::npos) << line;
        // Field names may be styled; the value must follow "=" untouched.
        EXPECT_TRUE(line.ends_with("=v")) << line;
    }
}

TEST(LogFormat, NoEscapeByteWhenColourIsOff) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        const auto line = format_line(kTime, level, "a::b", "msg", {{"k", "v"}, {"n", "1"}}, false);
        // No byte 0x1b may appear anywhere, neither in the level nor around the field names.
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

TEST(LogTime, Rfc3339WithSixFractionDigits) {
    struct Case {
        system_clock::time_point t;
        std::string expected;
    };
    const auto epoch = system_clock::time_point{};
    // 2024-02-29T23:59:59Z, a leap day.
    const auto leap = epoch + std::chrono::seconds(1709251199);
    const Case cases[] = {
        {epoch, "1970-01-01T00:00:00.000000Z"},
        {leap + microseconds(7), "2024-02-29T23:59:59.000007Z"},
        {leap + nanoseconds(999'999'999), "2024-02-29T23:59:59.999999Z"},  // dropped, not rounded up
        {epoch - nanoseconds(1), "1969-12-31T23:59:59.999999Z"},  // towards the past
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_micros(c.t), c.expected);
    }
}

TEST(LogTime, NowHasTheFixedShape) {
    const auto s = now_rfc3339_micros();
    // Same length as kTime: 4+1+2+1+2+1+2+1+2+1+2+1+6+1 = 27.
    ASSERT_EQ(s.size(), 27u) << s;
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(s[i] >= '0' && s[i] <= '9') << s;
        } else {
            EXPECT_EQ(s[i], shape[i]) << s;
        }
    }
}

// ---------------------------------------------------------------- filter

struct Probe {
    // One level and target put to filter.enabled, with the answer expected.
    Level level;
    std::string target;
    bool passes;
};

struct FilterCase {
    const char* name;
    // nullopt stands for an unset variable, which differs from a set but empty one: unset passes
    // info and above, while empty lets nothing through.
    std::optional<std::string> value;
    std::vector<Probe> probes;
};

TEST(LogFilter, DecidesWhichEventsPass) {
    // Rules the cases pin down: an unset value, one that is not UTF-8, or one with any bad piece
    // gives plain info; a target covers itself and anything below a "::" boundary; the longest
    // matching target decides whatever the order, even when it is stricter than a bare level; for
    // the same target the last piece wins. For "a::b=trace,a=warn", "a::b::c" at trace passes
    // through a::b, while "a::c" at info fails through a=warn.
    const std::vector<FilterCase> cases = {
        {"unset is info",
         std::nullopt,
         {{Level::Error, "x", true},
          {Level::Warn, "x", true},
          {Level::Info, "x", true},
          {Level::Debug, "x", false},
          {Level::Trace, "x", false}}},
        {"not utf-8 is info",
         std::string("debug\xff"),
         {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
        {"bare level",
         "debug",
         {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
        {"level names ignore case",
         "WaRn",
         {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
        {"one bad piece rejects all",
         "debug,foo=bar",
         {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
        {"empty pieces are skipped",
         "a=debug,,error",
         {{Level::Debug, "a", true}, {Level::Warn, "b", false}, {Level::Error, "b", true}}},
        {"set but empty lets nothing through",
         "",
         {{Level::Error, "x", false}, {Level::Error, "", false}}},
        {"only commas lets nothing through", ",,", {{Level::Error, "x", false}}},
        {"target prefix stops at a segment boundary",
         "tidewell_lib::features=debug",
         {{Level::Debug, "tidewell_lib::features", true},
          {Level::Debug, "tidewell_lib::features::record::commands", true},
          {Level::Trace, "tidewell_lib::features::record::commands", false},
          {Level::Error, "tidewell_lib::featuresx", false},
          {Level::Error, "tidewell_lib::features_old::x", false},
          {Level::Error, "tidewell_lib", false}}},
        {"off", "off", {{Level::Error, "x", false}}},
        {"off for one target",
         "info,noisy=off",
         {{Level::Error, "noisy", false},
          {Level::Error, "noisy::inner", false},
          {Level::Info, "quiet", true}}},
        {"bare target allows every level",
         "tidewell_lib",
         {{Level::Trace, "tidewell_lib", true},
          {Level::Trace, "tidewell_lib::x", true},
          {Level::Error, "other", false}}},
        {"longest target wins whatever the order",
         "a::b=trace,a=warn",
         {{Level::Trace, "a::b::c", true},
          {Level::Info, "a", false},
          {Level::Info, "a::c", false}}},
        {"specific target beats bare level even when stricter",
         "trace,a=error",
         {{Level::Warn, "a", false}, {Level::Trace, "b", true}}},
        {"same target: last wins",
         "a=debug,a=error",
         {{Level::Warn, "a", false}, {Level::Error, "a", true}}},
        {"same target: last wins, other order",
         "a=error,a=debug",
         {{Level::Debug, "a", true}}},
        {"pieces are trimmed",
         " a=debug ,\twarn ",
         {{Level::Debug, "a", true}, {Level::Info, "b", false}}},
        {"hyphens, digits and underscores in targets",
         "_x-1::y2=trace",
         {{Level::Trace, "_x-1::y2::z", true}, {Level::Info, "w", false}}},
    };
    for (const auto& c : cases) {
        // The string_view points into the case's string, which outlives the filter built from it
        // within this iteration.
        const auto filter = parse_filter(c.value ? std::optional<std::string_view>(*c.value)
                                                 : std::nullopt);
        for (const auto& p : c.probes) {
            EXPECT_EQ(filter.enabled(p.level, p.target), p.passes)
                << c.name << ": level " << static_cast<int>(p.level) << " target '" << p.target
                << "'";
        }
    }
}

TEST(LogFilter, RejectedValuesFallBackToInfo) {
    const std::string bad[] = {
        "foo=bar", "=info", "a=b=c",    "tidewell_lib[x]", "foo::",    "::foo", "a:::b",
        "a:b",     "1abc",  "a=",       "a b",             "日本=debug", "a.b",   "-a=debug",
    };
    for (const auto& piece : bad) {
        // Each bad piece is tried alone, after a good piece and before one, to show that its
        // position does not matter: the whole value is dropped.
        for (const std::string& value : {piece, "trace," + piece, piece + ",a=debug"}) {
            const auto filter = parse_filter(value);
            // The fallback is exactly one directive, an empty target at Info, so nothing from the
            // good pieces survives.
            ASSERT_EQ(filter.directives.size(), 1u) << "'" << value << "'";
            EXPECT_EQ(filter.directives[0].target, "") << "'" << value << "'";
            EXPECT_EQ(filter.directives[0].level, Level::Info) << "'" << value << "'";
        }
    }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    struct Case {
        std::optional<std::string_view> value;
        Level expected;
    };
    const Case cases[] = {
        {std::nullopt, Level::Info}, {"", Level::Off},           {"off", Level::Off},
        {"warn,a=trace", Level::Trace}, {"a=off,error", Level::Error}, {"a", Level::Trace},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_filter(c.value).max_level(), c.expected)
            << (c.value ? std::string(*c.value) : "<unset>");
    }
}

TEST(LogColour, FollowsNoColor) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool colour;
    };
    const Case cases[] = {
        {"unset", std::nullopt, true},
        {"empty", "", true},
        {"set", "1", false},
        {"any text", "false", false},
        {"valid multibyte", "日本", false},
        {"stray byte", std::string("\xff"), true},
        {"overlong", std::string("\xc0\xaf"), true},
        {"surrogate", std::string("\xed\xa0\x80"), true},
        {"truncated", std::string("a\xe3\x81"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(colour_from_env(c.value ? std::optional<std::string_view>(*c.value)
                                          : std::nullopt),
                  c.colour)
            << c.name;
    }
}

// ---------------------------------------------------------------- sink

std::mutex g_captured_mutex;
// Lines handed to `capture` by the installed sink, each with its trailing newline; the threaded
// test appends from many threads, hence the mutex.
std::vector<std::string> g_captured;

void capture(std::string_view line) {
    std::lock_guard lock(g_captured_mutex);
    g_captured.emplace_back(line);
}

class LogSink : public ::testing::Test {
protected:
    // reset_for_tests runs before and after each test because install succeeds only once until it
    // is reset (see the refused second install).
    void SetUp() override {
        reset_for_tests();
        g_captured.clear();
    }
    void TearDown() override { reset_for_tests(); }
};

TEST_F(LogSink, WritesFilteredLinesThroughTheInstalledWriter) {
    info("app", "before install");
    // Before install nothing is enabled, so the info call above is dropped rather than queued.
    EXPECT_FALSE(enabled(Level::Error, "app"));

    ASSERT_TRUE(install(parse_filter("info,app::db=debug"), false, capture));
    // A second install is refused and leaves the first in place: its trace filter and colour never
    // apply, as the lines below show.
    EXPECT_FALSE(install(parse_filter("trace"), true, capture));

    info("app", "started", {{"version", "1.2.3"}});
    debug("app", "hidden");
    debug("app::db::pool", "opened", {{"size", "4"}});
    trace("app::db", "hidden too");

    EXPECT_TRUE(enabled(Level::Debug, "app::db"));
    EXPECT_FALSE(enabled(Level::Debug, "app"));
    EXPECT_FALSE(enabled(Level::Trace, "app::db"));

    // Only "started" (info on app) and "opened" (debug under app::db) pass; debug on app and trace
    // on app::db are filtered.
    ASSERT_EQ(g_captured.size(), 2u);
    const auto& first = g_captured[0];
    ASSERT_GT(first.size(), 28u);
    // Columns 0 to 26 are the real time, with 'Z' at index 26, so the rest starts with the level's
    // padding.
    EXPECT_EQ(first.substr(27), "  INFO app: started version=1.2.3\n");
    EXPECT_EQ(first[26], 'Z');
    EXPECT_EQ(g_captured[1].substr(27), " DEBUG app::db::pool: opened size=4\n");
}

TEST_F(LogSink, ColourSettingReachesTheLine) {
    // An unset filter is info, which lets warn through.
    ASSERT_TRUE(install(parse_filter(std::nullopt), true, capture));
    warn("app", "careful");
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_NE(g_captured[0].find("\x1b[33m WARN\x1b[0m"), std::string::npos);
    EXPECT_TRUE(g_captured[0].ends_with("careful\n"));
}

TEST_F(LogSink, EmptyFilterSilencesEverything) {
    ASSERT_TRUE(install(parse_filter(""), false, capture));
    error("app", "start-up");
    EXPECT_TRUE(g_captured.empty());
}

// Counts writers currently inside exclusive_capture; a second entrant sees a nonzero value before
// its own increment.
std::atomic<int> g_inside{0};
std::atomic<bool> g_overlapped{false};

void exclusive_capture(std::string_view line) {
    if (g_inside.fetch_add(1) != 0) g_overlapped = true;
    // Yielding while inside widens the window in which an unserialised second call would be
    // caught.
    std::this_thread::yield();
    capture(line);
    g_inside.fetch_sub(1);
}

TEST_F(LogSink, WriterIsNeverEnteredConcurrently) {
    ASSERT_TRUE(install(parse_filter("trace"), false, exclusive_capture));
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                info("app", "tick", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(g_overlapped.load());
    // 8 × 200 = 1600 lines, none lost.
    ASSERT_EQ(g_captured.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : g_captured) {
        ASSERT_TRUE(line.ends_with("\n")) << line;
        // The only newline in each captured line is its last byte, so no two lines were merged or
        // split.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

// What `write` sends to descriptor `fd`. Nothing is flushed after it: a
// line must already be out.
template <class Write>
std::string written_to(int fd, Write write) {
    // mkstemp replaces the XXXXXX in place, so the name must be a writable array, which is later
    // used to read and remove the file.
    char path[] = "/tmp/wendrel_log_testXXXXXX";
    const int file = mkstemp(path);
    // Flushing every stdio stream first keeps output buffered earlier from landing in the
    // temporary file.
    std::fflush(nullptr);
    // A duplicate of the original descriptor, so `fd` can be pointed back at it afterwards.
    const int saved = dup(fd);
    // From here until the restore, anything written to `fd` goes to the temporary file.
    dup2(file, fd);
    write();
    dup2(saved, fd);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    std::remove(path);
    return content.str();
}

// Reads the variables and writes to the real standard output, flushed.
TEST_F(LogSink, InstallFromEnvWritesToStdout) {
    // The last argument 1 overwrites any value already set in the environment.
    ASSERT_EQ(setenv("WENDREL_LOG", "app=debug", 1), 0);
    ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);

    bool installed = false;
    const auto text = written_to(STDOUT_FILENO, [&] {
        installed = install_from_env();
        debug("app::x", "to stdout", {{"k", "v"}});
        info("other", "filtered out");
    });
    // Unset straight after the write, before any ASSERT below can end the test, so later tests see
    // both variables unset.
    unsetenv("WENDREL_LOG");
    unsetenv("NO_COLOR");

    EXPECT_TRUE(installed);
    // The exact size proves only one line was written: the info line for "other" is filtered by
    // app=debug.
    ASSERT_EQ(text.size(), 27u + std::string_view(" DEBUG app::x: to stdout k=v\n").size()) << text;
    EXPECT_EQ(text.substr(27), " DEBUG app::x: to stdout k=v\n");
    // NO_COLOR=1 turns colour off even though standard output is being written.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The plain lines beside the log carry outside text too: one line each.
TEST(ConsoleLines, ControlCharactersAreEscaped) {
    const std::string text = "同期: " + wendrel::testing::control_characters() + "続き";
    const std::string expected = "同期: " + std::string(wendrel::testing::kControlCharactersShown) + "続き\n";
    // print_line writes to standard output and print_error_line to standard error; each escapes
    // the same way as the log and ends with one newline.
    EXPECT_EQ(written_to(STDOUT_FILENO, [&] { wendrel::shared::print_line(text); }), expected);
    EXPECT_EQ(written_to(STDERR_FILENO, [&] { wendrel::shared::print_error_line(text); }), expected);
}

}  // namespace
