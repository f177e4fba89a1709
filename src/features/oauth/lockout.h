// Sign-in lock-out after repeated authentication failures.
#pragma once

#include "bridge/dispatcher.h"

namespace wendrel::features::oauth {

void register_lockout_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
