#include "features/oauth/commands.h"

#include "features/oauth/sign_in.h"

namespace wendrel::features::oauth {

void register_commands(bridge::Dispatcher& dispatcher) {
    dispatcher.set("start_google_login_via_api", bridge::typed(&start_google_login_via_api));
    dispatcher.set("handle_google_callback_via_api", bridge::typed(&handle_google_callback_via_api));
}

}  // namespace wendrel::features::oauth
