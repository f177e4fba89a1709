// Release versions as the feed writes them: SemVer 2.0, an optional leading
// "v", build metadata kept for display but ignored when ordering.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel::features::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
    std::string build;             // without the "+"

    // SemVer precedence: a release outranks its pre-releases; numeric
    // identifiers compare as numbers and rank below alphanumeric ones.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

    // Canonical text, without any "v".
    std::string text() const;
};

std::optional<Version> parse_version(std::string_view text);

}  // namespace wendrel::features::updater
