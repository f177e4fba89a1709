// The OAuth settings record and the holder every command makes afresh to get
// the settings in use. The settings in use come from the authentication
// service's base URL alone; `oauth_config.json` is written elsewhere and
// never read here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

namespace wendrel::features::oauth {

inline constexpr std::string_view kSettingsFolder = "wendrel";
inline constexpr std::string_view kOAuthConfigFile = "oauth_config.json";

struct OAuthConfig {
    std::string client_id;
    std::string auth_url;
    std::string token_url;
    std::string api_base_url;
    std::vector<std::string> scopes;
    bool test_mode = false;

    bool operator==(const OAuthConfig&) const = default;

    // The members in the order above.
    void write(json::Writer& out) const;
    std::string to_json_text() const;
    std::string write_json() const { return to_json_text(); }
};

// An object (undeclared members ignored) or an array of the six values in
// order, with the JSON reader's texts naming "struct OAuthConfig".
std::expected<OAuthConfig, std::string> read_oauth_config(const json::Value& v);

// The rules a record must pass before it is saved; the first that fails
// gives its text.
std::expected<void, std::string> validate_config(const OAuthConfig& config);

// The text of `oauth_config.json`: members in order, two-space indentation,
// one member or scope per line, UTF-8 kept, no final line break. Fails,
// naming the member, on a text that is not UTF-8 (it could not be written
// back unchanged).
std::expected<std::string, std::string> oauth_config_file_text(const OAuthConfig& config);

// The holder's own client for the authentication service (its health check).
// Separate from ApiClient: another user agent, no log lines, no status mapping.
class SettingsHttpClient {
public:
    static constexpr std::chrono::milliseconds kTimeout{30000};
    static constexpr std::string_view kUserAgent = "TideWell-Desktop/1.0";

    // A plain GET of a full URL, body not read: the reply status, or the
    // transport's text. `timeout` replaces the client's 30 s for this request.
    boost::asio::awaitable<std::expected<int, std::string>> get_status(
        std::string url, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
};

struct AuthApi {
    std::string base_url;
    SettingsHttpClient http_client;
};

class OAuthSettings {
public:
    // Makes the settings folder when missing. Fails with
    // "設定ディレクトリが見つかりません" or "設定ディレクトリの作成に失敗しました: {}";
    // a client that cannot be built only leaves `auth_api` empty.
    static std::expected<OAuthSettings, std::string> create();

    const std::filesystem::path& config_path() const { return config_path_; }
    const std::optional<AuthApi>& auth_api() const { return auth_api_; }

    // Prints "✅ APIサーバーURL: {}" and gives the settings in use; completes
    // without waiting and never fails. Uses nothing of the holder, so the
    // holder may go away before it is awaited.
    boost::asio::awaitable<std::expected<std::optional<OAuthConfig>, std::string>> load_oauth_config() const;

    // GET "{api_base_url}/health" within kHealthTimeout: true for a 2xx reply,
    // false for any other status, any transport failure and a holder without
    // a client. Logs nothing. Like load_oauth_config, needs nothing of the
    // holder once called.
    static constexpr std::chrono::milliseconds kHealthTimeout{10000};
    boost::asio::awaitable<bool> check_api_health() const;

private:
    OAuthSettings(std::filesystem::path config_path, std::optional<AuthApi> auth_api)
        : config_path_(std::move(config_path)), auth_api_(std::move(auth_api)) {}

    std::filesystem::path config_path_;
    std::optional<AuthApi> auth_api_;
};

// Makes the holder and loads the settings in use, as most commands begin:
// the holder's and the load's failures as they are, and
// "OAuth設定が見つかりません" when there are none.
boost::asio::awaitable<std::expected<OAuthConfig, std::string>> load_settings_in_use();

#ifdef WENDREL_TEST_HOOKS
// Health checks end within `timeout` instead of kHealthTimeout (zero: that again).
void set_health_timeout_for_tests(std::chrono::milliseconds timeout);
#endif

}  // namespace wendrel::features::oauth
