#include "features/oauth/connectivity.h"

namespace wendrel::features::oauth {

void register_connectivity_commands(bridge::Dispatcher&) {}

}  // namespace wendrel::features::oauth
