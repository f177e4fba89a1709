// The sign-in and session commands on the bridge.
#pragma once

#include "bridge/dispatcher.h"

namespace wendrel::features::oauth {

void register_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
