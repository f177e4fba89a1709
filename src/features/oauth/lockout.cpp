#include "features/oauth/lockout.h"

namespace wendrel::features::oauth {

void register_lockout_commands(bridge::Dispatcher&) {}

}  // namespace wendrel::features::oauth
