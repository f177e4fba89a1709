// The two settings commands of the bridge. Both always answer with their
// reply record; a failure is carried in its `success` and `message`.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/args.h"
#include "bridge/dispatcher.h"
#include "features/config/service.h"

namespace wendrel::features::config {

ConfigResponse get_user_config_reply(const SettingsIo& io = system_io());
ConfigResult set_user_config_reply(const UserConfig& config, const SettingsIo& io = system_io());

// The command bodies.
boost::asio::awaitable<std::expected<ConfigResponse, std::string>> get_user_config();
boost::asio::awaitable<std::expected<ConfigResult, std::string>> set_user_config(UserConfig config);

// The `config` argument of set_user_config, read as a UserConfig.
bridge::RecordReader user_config_reader();

void register_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::config
