/*
 * Implements the OAuth settings commands that the bridge dispatcher exposes. All five commands
 * first build an OAuthSettings and fail with its error if that cannot be made, then validate, load
 * or save the settings record. Saving writes the serialized record to the settings path and then
 * clears the stored Google token set. The two status commands combine the service health check
 * with a settings load and report where the settings came from.
 */
#include "features/oauth/settings_commands.h"

#include <any>
#include <utility>

#include "features/oauth/store_keys.h"
#include "shared/json.h"
#include "shared/platform.h"
#include "shared/secure_storage.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {

// Serialized by the bridge as the command's reply, with keys in a fixed order.
std::string ApiConfigStatus::write_json() const {
    json::Writer w;
    w.begin_object()
        .key("api_available").boolean(api_available)
        .key("config_source").string(config_source)
        .key("message").string(message)
        .end_object();
    return w.take();
}

std::string ConfigDetails::write_json() const {
    json::Writer w;
    w.begin_object()
        .key("api_server_healthy").boolean(api_server_healthy)
        .key("config_available").boolean(config_available)
        .key("config_source").string(config_source)
        .key("api_base_url").string(api_base_url)
        .key("test_mode").boolean(test_mode)
        .end_object();
    return w.take();
}

// The settings object is built only so that a settings environment that cannot be created fails
// here, as it would on save. The result is never false: a broken rule comes back as the error
// text.
boost::asio::awaitable<std::expected<bool, std::string>> validate_oauth_config(OAuthConfig config) {
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    if (auto valid = validate_config(config); !valid) co_return std::unexpected(std::move(valid.error()));
    co_return true;
}

// Nothing is written unless validation passes, so an invalid record leaves the current file
// untouched.
boost::asio::awaitable<std::expected<void, std::string>> set_oauth_config(OAuthConfig config) {
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    if (auto valid = validate_config(config); !valid) co_return std::unexpected(std::move(valid.error()));

    // A serialization failure is reported before the file is touched.
    auto text = oauth_config_file_text(config);
    if (!text) co_return std::unexpected("設定のシリアライズに失敗しました: " + text.error());
    // Replaced whole: a crash leaves the old file or the new one, never a mix.
    if (auto written = platform::write_file_atomically(settings->config_path(), *text); !written) {
        co_return std::unexpected("設定ファイルの保存に失敗しました: " + written.error());
    }

    // Tokens granted under the old settings must not outlive them.
    auto store = shared::SecureStorage::create();
    if (auto cleared = store.clear_tokens(kGoogleTokens); !cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return std::expected<void, std::string>{};
}

// An empty optional means no settings are available, which is a success and not an error.
boost::asio::awaitable<std::expected<std::optional<OAuthConfig>, std::string>> get_oauth_config() {
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    co_return co_await settings->load_oauth_config();
}

// The health check gates the load: an unhealthy service skips loading entirely and reports
// "environment" with api_available false.
boost::asio::awaitable<std::expected<ApiConfigStatus, std::string>> check_api_config_availability() {
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    if (!co_await settings->check_api_health()) {
        co_return ApiConfigStatus{false, "environment", "APIサーバーが利用できません。環境変数からの設定を使用します。"};
    }
    auto config = co_await settings->load_oauth_config();
    // A failed load also reports api_available false, even though the health check passed.
    if (!config) {
        co_return ApiConfigStatus{false, "environment",
                                  "APIサーバーからの設定取得に失敗: " + config.error() + ". 環境変数を使用します。"};
    }
    // Reaching here means the service answered. The source is then "none" when no settings exist,
    // and "api_server" otherwise.
    if (!*config) co_return ApiConfigStatus{true, "none", "APIサーバーは利用可能ですが、設定が見つかりません。"};
    co_return ApiConfigStatus{true, "api_server", "APIサーバーから設定を正常に取得しました。"};
}

// Unlike check_api_config_availability, this always loads after the health check and turns a load
// failure into a command error.
boost::asio::awaitable<std::expected<ConfigDetails, std::string>> get_config_details() {
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    const bool healthy = co_await settings->check_api_health();
    auto config = co_await settings->load_oauth_config();
    if (!config) co_return std::unexpected(std::move(config.error()));

    ConfigDetails details;
    details.api_server_healthy = healthy;
    details.config_available = config->has_value();
    // A config loaded while the health check failed still reports "none". For example, healthy
    // false with a config present gives config_available true and config_source "none".
    details.config_source = *config && healthy ? "api_server" : "none";
    if (*config) {
        details.api_base_url = (*config)->api_base_url;
        details.test_mode = (*config)->test_mode;
    }
    co_return details;
}

// Turns the JSON argument into an OAuthConfig stored in std::any. A record that read_oauth_config
// rejects yields its error text instead.
bridge::RecordReader oauth_config_reader() {
    return [](const json::Value& v) -> std::expected<std::any, std::string> {
        auto config = read_oauth_config(v);
        if (!config) return std::unexpected(std::move(config.error()));
        return std::any(std::move(*config));
    };
}

// bridge::typed adapts each coroutine to the dispatcher's calling form. The names given here are
// the ones the page calls.
void register_settings_commands(bridge::Dispatcher& dispatcher) {
    dispatcher.set("validate_oauth_config", bridge::typed(&validate_oauth_config));
    dispatcher.set("set_oauth_config", bridge::typed(&set_oauth_config));
    dispatcher.set("get_oauth_config", bridge::typed(&get_oauth_config));
    dispatcher.set("check_api_config_availability", bridge::typed(&check_api_config_availability));
    dispatcher.set("get_config_details", bridge::typed(&get_config_details));
}

}  // namespace wendrel::features::oauth
