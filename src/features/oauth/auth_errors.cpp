#include "features/oauth/auth_errors.h"

namespace wendrel::features::oauth {

void register_auth_error_commands(bridge::Dispatcher&) {}

}  // namespace wendrel::features::oauth
