// The connectivity probe, network error advice, and offline and online modes.
#pragma once

#include "bridge/dispatcher.h"

namespace wendrel::features::oauth {

void register_connectivity_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
