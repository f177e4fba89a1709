// The user record, login events, the service check and sync, and the stored-credential audit.
#pragma once

#include "bridge/dispatcher.h"

namespace wendrel::features::oauth {

void register_account_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
