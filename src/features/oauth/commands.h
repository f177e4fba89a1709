// The sign-in and session commands on the bridge.
#pragma once

#include "bridge/dispatcher.h"

namespace wendrel::features::oauth {

void register_commands(bridge::Dispatcher& dispatcher);
// The readers of this feature's record arguments (UserProfile, OAuthConfig).
void add_record_readers(bridge::RecordReaders& readers);

}  // namespace wendrel::features::oauth
