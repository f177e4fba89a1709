#pragma once

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.h"

namespace wendrel::features::updater {

// Asks the update feed once, in the background; every outcome is logged.
boost::asio::awaitable<void> run_update_check(shell::AppHandle app);

}  // namespace wendrel::features::updater
