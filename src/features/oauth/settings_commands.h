// The OAuth settings commands: checking and saving a settings record, the
// settings in use, and whether the authentication service answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "bridge/args.h"
#include "bridge/dispatcher.h"
#include "features/oauth/config.h"

namespace wendrel::features::oauth {

// Result of check_api_config_availability.
struct ApiConfigStatus {
    bool api_available = false;
    std::string config_source;  // "api_server", "environment" or "none"
    std::string message;

    bool operator==(const ApiConfigStatus&) const = default;
    std::string write_json() const;
};

// Result of get_config_details.
struct ConfigDetails {
    bool api_server_healthy = false;
    bool config_available = false;
    std::string config_source;  // "api_server" or "none"
    std::optional<std::string> api_base_url;
    bool test_mode = false;

    bool operator==(const ConfigDetails&) const = default;
    std::string write_json() const;
};

// True, or the first failed rule's text.
boost::asio::awaitable<std::expected<bool, std::string>> validate_oauth_config(OAuthConfig config);
// Validates, writes `oauth_config.json`, then drops the stored Google token
// set. A failed drop fails the command with the file already written.
boost::asio::awaitable<std::expected<void, std::string>> set_oauth_config(OAuthConfig config);
// The settings in use (never the file).
boost::asio::awaitable<std::expected<std::optional<OAuthConfig>, std::string>> get_oauth_config();
boost::asio::awaitable<std::expected<ApiConfigStatus, std::string>> check_api_config_availability();
boost::asio::awaitable<std::expected<ConfigDetails, std::string>> get_config_details();

// The `config` argument of set_oauth_config and validate_oauth_config.
bridge::RecordReader oauth_config_reader();

void register_settings_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
