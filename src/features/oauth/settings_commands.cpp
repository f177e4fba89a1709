#include "features/oauth/settings_commands.h"

namespace wendrel::features::oauth {

void register_settings_commands(bridge::Dispatcher&) {}

}  // namespace wendrel::features::oauth
