#include "features/oauth/config.h"

#include <utility>

#include "features/oauth/api_client.h"
#include "shared/api_client.h"
#include "shared/http_engine.h"
#include "shared/platform.h"
#include "shared/secure_storage.h"

namespace wendrel::features::oauth {
namespace {

// Deliberately not a member: the awaitable must not need the holder.
boost::asio::awaitable<std::expected<std::optional<OAuthConfig>, std::string>> settings_in_use() {
    // Read afresh rather than from the holder: the pair is fixed once per run anyway.
    const std::string& base_url = api_urls().auth_api_url;
    // The base URL comes from the environment or `.env`: no userinfo on standard output.
    shared::debug_line("✅ APIサーバーURL: " + shared::without_userinfo(base_url));
    OAuthConfig config;
    config.api_base_url = base_url;
    co_return std::optional<OAuthConfig>(std::move(config));
}

}  // namespace

void OAuthConfig::write(json::Writer& out) const {
    out.begin_object();
    out.key("client_id").string(client_id);
    out.key("auth_url").string(auth_url);
    out.key("token_url").string(token_url);
    out.key("api_base_url").string(api_base_url);
    out.key("scopes").begin_array();
    for (const auto& s : scopes) out.string(s);
    out.end_array();
    out.key("test_mode").boolean(test_mode);
    out.end_object();
}

std::string OAuthConfig::to_json_text() const {
    json::Writer out;
    write(out);
    return out.take();
}

boost::asio::awaitable<std::expected<int, std::string>> SettingsHttpClient::get_status(
    std::string url, std::optional<std::chrono::milliseconds> timeout) const {
    return shared::status_of_get(std::move(url), timeout.value_or(kTimeout), std::string(kUserAgent));
}

std::expected<OAuthSettings, std::string> OAuthSettings::create() {
    const auto roaming = platform::roaming_data_dir();
    if (!roaming) return std::unexpected(std::string("設定ディレクトリが見つかりません"));
    const std::filesystem::path dir = *roaming / kSettingsFolder;
    if (auto made = platform::create_private_dir(dir); !made) {
        return std::unexpected("設定ディレクトリの作成に失敗しました: " + made.error());
    }

    std::string base_url = api_urls().auth_api_url;
    // The engine is the only part of the client that can fail to come up.
    std::optional<AuthApi> auth_api;
    if (shared::http::ensure_started()) auth_api = AuthApi{std::move(base_url), SettingsHttpClient{}};

    return OAuthSettings(dir / kOAuthConfigFile, std::move(auth_api));
}

boost::asio::awaitable<std::expected<std::optional<OAuthConfig>, std::string>> OAuthSettings::load_oauth_config()
    const {
    return settings_in_use();
}

boost::asio::awaitable<std::expected<OAuthConfig, std::string>> load_settings_in_use() {
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto config = co_await settings->load_oauth_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    if (!*config) co_return std::unexpected(std::string("OAuth設定が見つかりません"));
    co_return std::move(**config);
}

}  // namespace wendrel::features::oauth
