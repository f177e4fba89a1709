#include "shared/console.h"

#include <cstdio>
#include <string>

#include "shared/text.h"

namespace wendrel::shared {
namespace {

void write_line(std::FILE* to, std::string_view line) {
    // Lines carry outside text: escaped, so a line is always one line.
    std::string out = text::escape_controls(line);
    out += '\n';
    // One fwrite per line: stdio's own lock keeps it whole beside the log's
    // lines, and the flush keeps it from waiting in a buffer at _exit.
    std::fwrite(out.data(), 1, out.size(), to);
    std::fflush(to);
}

}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void print_error_line(std::string_view line) { write_line(stderr, line); }

}  // namespace wendrel::shared
