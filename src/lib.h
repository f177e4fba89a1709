// Process start-up: log, shell, plugins, the command handler and the context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "shell/app.h"

namespace wendrel {

// Never returns: the process ends inside the window event loop.
[[noreturn]] void run();

// Starts the update check beside the window.
std::expected<void, std::string> setup_hook(shell::AppHandle app);
boost::asio::awaitable<void> startup_update_task(shell::AppHandle app);

// The command handler the shell calls for every command of the page.
bool invoke_handler_entry(shell::Invoke invoke);
// Routes one call to its command's task; false when the name is not routed.
bool invoke_handler(shell::Invoke invoke);

}  // namespace wendrel
