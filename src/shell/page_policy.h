// What the page in our window may reach: pure rules, kept apart from the
// web view so they can be tested without one.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wendrel::shell {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// True for our own pages: "app://localhost/..." (the origin alone counts too).
bool is_app_page(std::string_view uri);

enum class Navigation { Allow, OpenExternally, Deny };
// Main-frame and sub-frame navigations stay on our pages; http and https
// links go to the system browser; everything else is refused.
Navigation decide_navigation(std::string_view uri);

// The opener hands only web addresses to the system.
bool opener_allows(std::string_view url);

// Plugin commands ("plugin:<name>|<command>") are never offered to the page.
bool is_plugin_command(std::string_view cmd);

// A call's arguments as the page wrote them, member order kept; nullopt when
// they are not JSON or nest deeper than the JSON readers allow (every later
// step copies them level by level).
std::optional<nlohmann::ordered_json> read_call_arguments(std::string_view text);
// The page's answer when they are refused.
inline constexpr std::string_view kMalformedArguments = "malformed command arguments";

}  // namespace wendrel::shell
