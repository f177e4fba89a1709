/*
 * The reply builders load or save the settings through a SettingsIo and wrap the outcome in a
 * reply record, turning a service error into success false with its user message. The coroutine
 * bodies call them only with the default system_io. user_config_reader lets the bridge turn the
 * raw config argument into a UserConfig before set_user_config runs.
 */
#include "features/config/commands.h"

#include <any>
#include <utility>

#include "shared/log.h"

namespace wendrel::features::config {
namespace {

constexpr std::string_view kTarget = "tidewell_lib::features::config::commands";

}  // namespace

ConfigResponse get_user_config_reply(const SettingsIo& io) {
    log::info(kTarget, "get_user_config: 設定取得開始");
    auto loaded = load_user_config(io);
    if (!loaded) {
        std::string message = loaded.error().user_message();
        log::error(kTarget, "get_user_config: エラー発生 - " + message);
        return {false, std::move(message), std::nullopt};
    }
    // A missing file is not a failure: success stays true and config is left null.
    if (!*loaded) {
        log::info(kTarget, "get_user_config: 設定が見つかりません");
        return {true, "設定が見つかりません", std::nullopt};
    }
    log::info(kTarget, "get_user_config: 設定取得成功");
    // The enabled check skips building the debug text when debug logging is off; debug_form shows
    // the token only by its length.
    if (log::enabled(log::Level::Debug, kTarget)) log::debug(kTarget, "get_user_config: config = " + debug_form(**loaded));
    return {true, "設定を取得しました", std::move(*loaded)};
}

ConfigResult set_user_config_reply(const UserConfig& config, const SettingsIo& io) {
    log::info(kTarget, "set_user_config: 設定保存開始");
    if (log::enabled(log::Level::Debug, kTarget)) log::debug(kTarget, "set_user_config: config = " + debug_form(config));
    auto saved = save_user_config(config, io);
    if (!saved) {
        std::string message = saved.error().user_message();
        log::error(kTarget, "set_user_config: 保存エラー - " + message);
        return {false, std::move(message)};
    }
    log::info(kTarget, "set_user_config: 設定保存成功");
    return {true, "設定を保存しました"};
}

boost::asio::awaitable<std::expected<ConfigResponse, std::string>> get_user_config() {
    co_return get_user_config_reply();
}

boost::asio::awaitable<std::expected<ConfigResult, std::string>> set_user_config(UserConfig config) {
    co_return set_user_config_reply(config);
}

bridge::RecordReader user_config_reader() {
    return [](const json::Value& v) -> std::expected<std::any, std::string> {
        auto config = read_user_config(v);
        if (!config) return std::unexpected(std::move(config.error()));
        // Wrapped in std::any for the generic reader table; detail::take any_casts it back to
        // UserConfig when set_user_config is called, so the stored type must be exactly
        // UserConfig.
        return std::any(std::move(*config));
    };
}

void register_commands(bridge::Dispatcher& dispatcher) {
    dispatcher.set("get_user_config", bridge::typed(&get_user_config));
    dispatcher.set("set_user_config", bridge::typed(&set_user_config));
}

}  // namespace wendrel::features::config
