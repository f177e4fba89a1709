// The OAuth settings commands.
#pragma once

#include "bridge/dispatcher.h"

namespace wendrel::features::oauth {

void register_settings_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
