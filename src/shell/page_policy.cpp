/*
 * Decides what the page may reach, using string rules with no web view. is_app_page checks whether
 * a URI is under the app origin. decide_navigation uses it and opener_allows to keep a navigation,
 * send it to the browser, or refuse it. opener_allows rests on lower_scheme and has_authority.
 * Call arguments are accepted only as JSON within the depth limit.
 */
#include "shell/page_policy.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "shared/json.h"

namespace wendrel::shell {
namespace {

std::string lower_scheme(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(uri.substr(0, colon));
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool has_authority(std::string_view uri, std::string_view scheme) {
    // "scheme://" followed by a non-empty host, and no control characters or blanks.
    if (uri.size() <= scheme.size() + 3 || uri.substr(scheme.size(), 3) != "://") return false;
    auto host = uri.substr(scheme.size() + 3);
    if (host.empty() || host.front() == '/') return false;
    return std::none_of(uri.begin(), uri.end(),
                        [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

bool is_app_page(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    auto rest = uri.substr(kAppOrigin.size());
    // "app://localhost.evil/" or "app://localhost:8/" are other origins.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Navigation decide_navigation(std::string_view uri) {
    if (is_app_page(uri)) return Navigation::Allow;
    if (opener_allows(uri)) return Navigation::OpenExternally;
    return Navigation::Deny;
}

bool opener_allows(std::string_view url) {
    auto scheme = lower_scheme(url);
    return (scheme == "http" || scheme == "https") && has_authority(url, scheme);
}

bool is_plugin_command(std::string_view cmd) { return cmd.starts_with("plugin:"); }

std::optional<nlohmann::ordered_json> read_call_arguments(std::string_view text) {
    // Depth is checked before parsing, so deeply nested input is refused without being built.
    // Parse errors come back as a discarded value rather than an exception.
    if (json::first_too_deep(text)) return std::nullopt;
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace wendrel::shell
