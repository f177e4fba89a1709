// Plain lines on standard output and standard error, beside the structured
// log: progress lines of the store and the commands, and failures of
// best-effort steps. Each line is written whole and flushed.
#pragma once

#include <string_view>

namespace wendrel::shared {

void print_line(std::string_view line);
void print_error_line(std::string_view line);

}  // namespace wendrel::shared
