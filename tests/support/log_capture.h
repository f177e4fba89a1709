// Captures the process log for one test: installs a sink that records lines
// (without colour) and removes it again at the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrel::testing {

// Every control character (C0 and DEL), as outside text may carry them, and
// how a log or console line shows them.
inline std::string control_characters() {
    std::string all(1, '\0');
    for (char c = 1; c < 0x20; ++c) all += c;
    return all + '\x7f';
}
inline constexpr std::string_view kControlCharactersShown =
    "\\0\\u{1}\\u{2}\\u{3}\\u{4}\\u{5}\\u{6}\\u{7}\\u{8}\\t\\n\\u{b}\\u{c}\\r\\u{e}\\u{f}"
    "\\u{10}\\u{11}\\u{12}\\u{13}\\u{14}\\u{15}\\u{16}\\u{17}\\u{18}\\u{19}\\u{1a}\\u{1b}\\u{1c}"
    "\\u{1d}\\u{1e}\\u{1f}\\u{7f}";

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;  // without the trailing newline
    // Lines from the level name on ("INFO tidewell_lib: ..."), without the time.
    std::vector<std::string> events() const;
    // The events of one target as "LEVEL message".
    std::vector<std::string> events_of(std::string_view target) const;
    bool contains(std::string_view text) const;
    void clear();
};

// Captures what is written to standard output (fd 1), or to another
// descriptor such as standard error (fd 2), while it lives.
class StdoutCapture {
public:
    explicit StdoutCapture(int fd = 1);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();  // what was written so far
private:
    void flush();
    int fd_ = 1;
    int saved_ = -1;
    std::string path_;
};

}  // namespace wendrel::testing
