/*
 * Wires the sign-in, session, token and profile handlers into the bridge dispatcher under their
 * command names, then lets the lockout, auth-error, connectivity, settings and account parts add
 * theirs to the same dispatcher. It also installs the readers the bridge uses to turn JSON
 * arguments into UserProfile and OAuthConfig records.
 */
#include "features/oauth/commands.h"

#include "features/oauth/account.h"
#include "features/oauth/auth_errors.h"
#include "features/oauth/connectivity.h"
#include "features/oauth/lockout.h"
#include "features/oauth/profile.h"
#include "features/oauth/session.h"
#include "features/oauth/settings_commands.h"
#include "features/oauth/sign_in.h"
#include "features/oauth/token_refresh.h"
#include "shared/user_profile.h"

namespace wendrel::features::oauth {

void register_commands(bridge::Dispatcher& dispatcher) {
    // The string is the command name callers send, so changing it changes the bridge's interface
    // for that handler.
    dispatcher.set("start_google_login_via_api", bridge::typed(&start_google_login_via_api));
    dispatcher.set("handle_google_callback_via_api", bridge::typed(&handle_google_callback_via_api));
    dispatcher.set("restore_session", bridge::typed(&restore_session));
    dispatcher.set("get_login_status", bridge::typed(&get_login_status));
    dispatcher.set("get_login_status_detailed", bridge::typed(&get_login_status_detailed));
    dispatcher.set("check_token_expiry", bridge::typed(&check_token_expiry));
    dispatcher.set("logout", bridge::typed(&logout));
    dispatcher.set("refresh_token", bridge::typed(&refresh_token));
    dispatcher.set("auto_refresh_token", bridge::typed(&auto_refresh_token));
    dispatcher.set("handle_token_refresh_failure", bridge::typed(&handle_token_refresh_failure));
    dispatcher.set("get_access_token", bridge::typed(&get_access_token));
    dispatcher.set("refresh_jwt_with_google_token", bridge::typed(&refresh_jwt_with_google_token));
    dispatcher.set("auto_refresh_jwt_if_needed", bridge::typed(&auto_refresh_jwt_if_needed));
    dispatcher.set("get_user_profile", bridge::typed(&get_user_profile));
    dispatcher.set("fetch_user_profile", bridge::typed(&fetch_user_profile));
    dispatcher.set("get_and_save_user_profile", bridge::typed(&get_and_save_user_profile));
    // The other parts register on this same dispatcher, so their command names share one space
    // with the names above.
    register_lockout_commands(dispatcher);
    register_auth_error_commands(dispatcher);
    register_connectivity_commands(dispatcher);
    register_settings_commands(dispatcher);
    register_account_commands(dispatcher);
}

void add_record_readers(bridge::RecordReaders& readers) {
    // Erases the parsed profile into std::any for the bridge and passes the reader's error text
    // through unchanged.
    readers.user_profile = [](const json::Value& v) -> std::expected<std::any, std::string> {
        auto profile = shared::UserProfile::read(v);
        if (!profile) return std::unexpected(std::move(profile.error()));
        return std::any(std::move(*profile));
    };
    // The OAuthConfig reader comes from the settings part instead of being written here.
    readers.oauth_config = oauth_config_reader();
}

}  // namespace wendrel::features::oauth
