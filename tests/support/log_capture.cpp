/*
 * Lets tests read what the app logs: LogCapture installs capture as the log sink and gathers lines
 * into globals guarded by g_mutex. Only one LogCapture may be alive at a time. StdoutCapture
 * points stdout or stderr at a temporary file and reads it back on request.
 */
#include "support/log_capture.h"

#include "shared/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace wendrel::testing {
namespace {

// The log takes a plain function pointer, so what it captures lives here.
std::mutex g_mutex;
std::vector<std::string> g_lines;
std::atomic<bool> g_active{false};

void capture(std::string_view line) {
    // Removes one trailing newline, so stored lines hold only their text.
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::lock_guard lock(g_mutex);
    g_lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture(std::string_view filter) {
    // exchange claims the single slot atomically, so two live captures cannot both install.
    if (g_active.exchange(true)) throw std::logic_error("LogCapture: another one is still alive");
    {
        std::lock_guard lock(g_mutex);
        g_lines.clear();
    }
    if (!wendrel::log::install(wendrel::log::parse_filter(filter), /*colour*/ false, &capture)) {
        // Releases the slot so a later capture can still try.
        g_active = false;
        throw std::logic_error("LogCapture: a log sink is already installed");
    }
}

LogCapture::~LogCapture() {
    wendrel::log::reset_for_tests();
    g_active = false;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(g_mutex);
    return g_lines;
}

// Strips each line up to the first blank after its first 'Z', then leading spaces, for example "…Z
// INFO net: sent" becomes "INFO net: sent". A line without 'Z' only loses its leading spaces.
std::vector<std::string> LogCapture::events() const {
    std::vector<std::string> out;
    for (std::string& line : lines()) {
        const auto z = line.find('Z');
        const auto blank = z == std::string::npos ? z : line.find(' ', z);
        if (blank != std::string::npos) line.erase(0, blank + 1);
        line.erase(0, line.find_first_not_of(' '));
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> LogCapture::events_of(std::string_view target) const {
    // Keeps only events whose text contains " target: " and joins what is before and after its
    // first match with one space. For target "net", "INFO net: sent" gives "INFO sent".
    const std::string marker = " " + std::string(target) + ": ";
    std::vector<std::string> out;
    for (const auto& e : events()) {
        const auto at = e.find(marker);
        if (at == std::string::npos) continue;
        out.push_back(e.substr(0, at) + " " + e.substr(at + marker.size()));
    }
    return out;
}

// Searches the raw lines, timestamps included.
bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(g_mutex);
    for (const std::string& line : g_lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}

StdoutCapture::StdoutCapture(int fd) : fd_(fd) {
    // Flushes what was buffered before the redirect so that it still goes to the real descriptor,
    // not into the file. Any fd other than stderr flushes stdout.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(fd_ == STDERR_FILENO ? stderr : stdout);
    std::string templ = "/tmp/wendrel-capture-XXXXXX";
    const int file = mkstemp(templ.data());
    if (file < 0) throw std::runtime_error("StdoutCapture: mkstemp failed");
    path_ = templ;
    // Keeps the original descriptor so the destructor can restore it with dup2.
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(file, fd_) < 0) {
        ::close(file);
        if (saved_ >= 0) ::close(saved_);
        ::unlink(path_.c_str());
        throw std::runtime_error("StdoutCapture: redirecting the descriptor failed");
    }
    ::close(file);
}

StdoutCapture::~StdoutCapture() {
    // Flushes first so output buffered during the capture lands in the file before the descriptor
    // is switched back.
    flush();
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::unlink(path_.c_str());
}

void StdoutCapture::flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(fd_ == STDERR_FILENO ? stderr : stdout);
}

std::string StdoutCapture::text() {
    // Flushes first so text still in stream buffers is in the file when it is read.
    flush();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace wendrel::testing
