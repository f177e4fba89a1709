// The user record and the login events on the authentication service. Both
// authenticate with the stored Google access token and go to the base URL of
// the OAuth settings in use; they live here rather than beside the other
// authentication calls because they start from the settings holder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "shared/api_client.h"
#include "shared/user_profile.h"

namespace wendrel::features::oauth {

struct AuthorisedClient {
    shared::ApiClient client;
    std::string access_token;  // the Google one
};

// The steps the calls authenticated with the Google access token start with:
// the settings in use, the stored Google token set ("アクセストークンが見つかりません"
// when none), the client for the authentication service.
boost::asio::awaitable<std::expected<AuthorisedClient, std::string>> authorised_client();

// POST api/v1/events. Fails with the text of the first step that fails;
// "アクセストークンが見つかりません" when no Google token set is stored
// (nothing is sent then). Logs no line of its own.
boost::asio::awaitable<std::expected<void, std::string>> log_login_event(std::string user_id,
                                                                         std::string event_type);

// POST api/v1/users with the profile as the user record, stamped now
// (`updated_at`, +00:00). Same first steps and failures as log_login_event.
boost::asio::awaitable<std::expected<void, std::string>> save_user_to_database(shared::UserProfile user);

}  // namespace wendrel::features::oauth
