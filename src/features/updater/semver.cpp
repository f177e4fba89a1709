/*
 * Parses SemVer 2.0 text into Version and orders versions by precedence. parse_version strips an
 * optional "v", cuts build metadata at the first "+", then the pre-release at the first "-" of
 * what remains, and requires exactly three numeric core parts. Ordering compares the core numbers,
 * then pre-release identifiers one by one; build metadata is kept for text() but never compared.
 */
#include "features/updater/semver.h"

#include <algorithm>
#include <charconv>

namespace wendrel::features::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric core part: digits, no leading zero, fits in 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    // "0" passes but "01" does not; from_chars then rejects values past 64 bits, such as
    // "18446744073709551616".
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Leading, trailing or doubled dots yield empty parts, which callers reject: "1..2" gives "1", ""
// and "2".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // No leading zeros, so the longer one is the larger number.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one ("1" < "alpha"); two alphanumerics
    // compare bytewise in ASCII, so "Beta" < "alpha".
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above every pre-release of the same core: 1.0.0 > 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    }
    // When every shared identifier matches, more identifiers rank higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre.size() <=> b.pre.size();
}

std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    Version v;
    // Build is cut first so a "-" inside it is not taken as a pre-release: "1.2.3+a-b" has build
    // "a-b" and no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        for (auto id : split_dots(build)) {
            if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
        }
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first "-" separates, so later hyphens stay in identifiers: "1.2.3-rc-1.2" gives
    // "rc-1" and "2".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(text.substr(dash + 1))) {
            if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
            // Leading zeros are refused in numeric identifiers, which lets compare_identifier
            // order numbers by length.
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

}  // namespace wendrel::features::updater
