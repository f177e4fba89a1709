// Advice for an authentication error.
#pragma once

#include "bridge/dispatcher.h"

namespace wendrel::features::oauth {

void register_auth_error_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
