// The commands the page may call, in the order names are compared, with the
// arguments each reads (key and kind, in reading order).
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace wendrel::bridge {

// The four Optional kinds are the only ones that accept an absent key or a null value, and both
// read as monostate. Every other kind except AppHandle must be present in an object body.
enum class ArgKind {
    Text,
    OptionalText,
    I64,
    OptionalI64,
    I32,
    OptionalF64,
    OptionalU16,
    UserConfig,
    OAuthConfig,
    UserProfile,
    AppHandle,  // not read from the body: the calling window's application
};

// The key is compared byte for byte with the body object's member names. AppHandle entries are
// never looked up.
struct ArgSpec {
    std::string_view key;  // camelCase; empty for AppHandle
    ArgKind kind;
};

// args points at one of the detail arrays, so its order is the order of the values read_args
// returns.
struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
};

namespace detail {
using K = ArgKind;
inline constexpr ArgSpec kSetUserConfig[] = {{"config", K::UserConfig}};
// Both category lists have five entries with an optional unit last. Create names a categoryType
// where update starts with an I64 id.
inline constexpr ArgSpec kCreateCategory[] = {{"name", K::Text}, {"categoryType", K::Text}, {"color", K::Text},
                                              {"sortOrder", K::I32}, {"unit", K::OptionalText}};
inline constexpr ArgSpec kUpdateCategory[] = {{"id", K::I64}, {"name", K::Text}, {"color", K::Text},
                                              {"sortOrder", K::I32}, {"unit", K::OptionalText}};
inline constexpr ArgSpec kId[] = {{"id", K::I64}};
// Three of the five entries are optional. So a body with only action and categoryId reads as a
// text, an id, then three monostate slots.
inline constexpr ArgSpec kRecord[] = {{"action", K::Text}, {"categoryId", K::I64}, {"memo", K::OptionalText},
                                      {"slackUserId", K::OptionalText}, {"value", K::OptionalF64}};
inline constexpr ArgSpec kHistory[] = {{"year", K::I32}, {"month", K::I32}};
// Unlike kRecord, memo is required here and categoryId may be absent or null.
inline constexpr ArgSpec kUpdateRecord[] = {{"id", K::I64},     {"categoryId", K::OptionalI64},
                                            {"action", K::Text}, {"datetime", K::Text},
                                            {"memo", K::Text},   {"value", K::OptionalF64}};
// The handle comes from the message rather than the body, so this list reads even when the payload
// is bytes.
inline constexpr ArgSpec kApp[] = {{"", K::AppHandle}};
// The handle comes third, after the two keyed texts, and takes that place in the returned values.
inline constexpr ArgSpec kCallback[] = {{"code", K::Text}, {"state", K::Text}, {"", K::AppHandle}};
inline constexpr ArgSpec kAccessToken[] = {{"accessToken", K::Text}};
inline constexpr ArgSpec kErrorMessage[] = {{"errorMessage", K::Text}};
inline constexpr ArgSpec kOAuthConfig[] = {{"config", K::OAuthConfig}};
inline constexpr ArgSpec kUser[] = {{"user", K::UserProfile}};
inline constexpr ArgSpec kUserId[] = {{"userId", K::Text}};
inline constexpr ArgSpec kLoginEvent[] = {{"userId", K::Text}, {"eventType", K::Text}};
// statusCode may be absent or null; a present value must pass the u16 reader.
inline constexpr ArgSpec kAuthError[] = {{"errorType", K::Text}, {"errorDetails", K::Text},
                                         {"statusCode", K::OptionalU16}};
inline constexpr ArgSpec kErrorType[] = {{"errorType", K::Text}};
inline constexpr ArgSpec kNetworkError[] = {{"errorDetails", K::Text}, {"operation", K::Text}};
inline constexpr ArgSpec kReason[] = {{"reason", K::Text}};
// An empty span: these commands read nothing from the body and get an empty list, unless the body
// nests too deeply.
inline constexpr std::span<const ArgSpec> none{};
}  // namespace detail

// The size is fixed at 46, matching the entries listed, and each name appears once. Several
// commands share one spec array, such as delete_category and delete_record with kId, or
// set_oauth_config and validate_oauth_config with kOAuthConfig.
inline constexpr std::array<CommandSpec, 46> kCommands{{
    {"get_user_config", detail::none},
    {"set_user_config", detail::kSetUserConfig},
    {"get_categories", detail::none},
    {"create_category", detail::kCreateCategory},
    {"update_category", detail::kUpdateCategory},
    {"delete_category", detail::kId},
    {"record", detail::kRecord},
    {"get_work_status", detail::none},
    {"get_record_history", detail::kHistory},
    {"update_record", detail::kUpdateRecord},
    {"delete_record", detail::kId},
    {"start_google_login_via_api", detail::kApp},
    {"handle_google_callback_via_api", detail::kCallback},
    {"fetch_user_profile", detail::kAccessToken},
    {"get_and_save_user_profile", detail::none},
    {"get_login_status", detail::none},
    {"get_login_status_detailed", detail::none},
    {"get_access_token", detail::none},
    {"logout", detail::none},
    {"refresh_token", detail::none},
    {"auto_refresh_token", detail::none},
    {"check_token_expiry", detail::none},
    {"handle_token_refresh_failure", detail::kErrorMessage},
    {"refresh_jwt_with_google_token", detail::none},
    {"auto_refresh_jwt_if_needed", detail::none},
    {"get_user_profile", detail::none},
    {"set_oauth_config", detail::kOAuthConfig},
    {"get_oauth_config", detail::none},
    {"validate_oauth_config", detail::kOAuthConfig},
    {"check_api_config_availability", detail::none},
    {"get_config_details", detail::none},
    {"save_user_to_database", detail::kUser},
    {"get_user_from_database", detail::kUserId},
    {"log_login_event", detail::kLoginEvent},
    {"sync_with_api_server", detail::none},
    {"check_api_server_connectivity", detail::none},
    {"verify_no_database_credentials", detail::none},
    {"handle_auth_error", detail::kAuthError},
    {"record_auth_failure", detail::kErrorType},
    {"reset_auth_failure_count", detail::none},
    {"check_security_lockout", detail::none},
    {"check_network_connectivity", detail::none},
    {"handle_network_error", detail::kNetworkError},
    {"switch_to_offline_mode", detail::kReason},
    {"switch_to_online_mode", detail::none},
    {"restore_session", detail::none},
}};

// Index of a command by its exact name (bytes, case-sensitive), or -1.
constexpr int command_index(std::string_view name) {
    // A linear scan that is usable in constant expressions. For example, "record" gives 6 and
    // "Record" gives -1.
    for (std::size_t i = 0; i < kCommands.size(); ++i)
        if (kCommands[i].name == name) return static_cast<int>(i);
    // Returns -1 for any unknown name, including the empty one, since every entry has a non-empty
    // name.
    return -1;
}

}  // namespace wendrel::bridge
