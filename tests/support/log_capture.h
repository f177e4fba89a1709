// Captures the process log for one test: installs a sink that records lines
// (without colour) and removes it again at the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrel::testing {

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
