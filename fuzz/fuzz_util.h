// Small helpers shared by the harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace wendrel::fuzz {

// Inputs with several parts separate them with NUL bytes; the last part keeps
// the rest (so it may hold NULs itself). Missing parts are empty.
inline std::vector<std::string_view> split_parts(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    parts.reserve(count);
    while (parts.size() + 1 < count) {
        const auto nul = rest.find('\0');
        parts.push_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
    parts.push_back(rest);
    return parts;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: a finding like a sanitizer report.
[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

}  // namespace wendrel::fuzz

#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) ::wendrel::fuzz::broken(#cond, __FILE__, __LINE__); \
    } while (0)
