#include "features/oauth/account.h"

namespace wendrel::features::oauth {

void register_account_commands(bridge::Dispatcher&) {}

}  // namespace wendrel::features::oauth
