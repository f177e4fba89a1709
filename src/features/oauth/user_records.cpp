/*
 * Sends the user record and login events to the authentication service, authenticated with the
 * stored Google access token. authorised_client gathers the settings in use, the stored Google
 * token set and a client for the settings' base URL. The private post helper awaits it and sends
 * one JSON body, and both public calls go through that helper. Every failure ends the call with
 * the text of the step that failed, and no call here logs anything of its own.
 */
#include "features/oauth/user_records.h"

#include <optional>
#include <string_view>
#include <utility>

#include "features/oauth/config.h"
#include "features/oauth/store_keys.h"
#include "shared/api_client.h"
#include "shared/auth_api.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"
#include "shared/time.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {

boost::asio::awaitable<std::expected<AuthorisedClient, std::string>> authorised_client() {
    // Settings come first: without them there is no base URL, and storage is not read at all.
    auto config = co_await load_settings_in_use();
    if (!config) co_return std::unexpected(std::move(config.error()));

    std::optional<shared::StoredTokens> tokens;
    {
        // The storage handle lives only for this block; the token set is moved out before the
        // handle is destroyed.
        auto storage = shared::SecureStorage::create();
        auto read = storage.get_tokens(kGoogleTokens);
        if (!read) co_return std::unexpected(std::move(read.error()));
        tokens = std::move(*read);
    }
    // The expiry is not looked at: the service judges the token itself.
    if (!tokens) co_return std::unexpected(std::string("アクセストークンが見つかりません"));

    auto client = shared::ApiClient::create(config->api_base_url);
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return AuthorisedClient{std::move(*client), std::move(tokens->access_token)};
}

namespace {

// A bare success: the reply body is never read, only whether the request failed.
boost::asio::awaitable<std::expected<void, std::string>> post(std::string_view endpoint, json::Value body) {
    auto authorised = co_await authorised_client();
    if (!authorised) co_return std::unexpected(std::move(authorised.error()));
    auto reply = co_await authorised->client.post_json(endpoint, authorised->access_token, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error().text));
    co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> log_login_event(std::string user_id,
                                                                         std::string event_type) {
    co_return co_await post("api/v1/events",
                            shared::login_event_body(user_id, event_type, time::rfc3339_offset(time::now())));
}

boost::asio::awaitable<std::expected<void, std::string>> save_user_to_database(shared::UserProfile user) {
    // An absent locale or picture is sent as JSON null, so both members are always present in the
    // record.
    const auto optional_text = [](const std::optional<std::string>& v) {
        return v ? json::Value(*v) : json::Value(nullptr);
    };
    json::Value body = json::Value::object();
    body["email"] = user.email;
    body["id"] = user.id;
    body["locale"] = optional_text(user.locale);
    body["name"] = user.name;
    body["picture"] = optional_text(user.picture);
    // Stamped at sending time, not taken from the profile.
    body["updated_at"] = time::rfc3339_offset(time::now());
    body["verified_email"] = user.verified_email;
    co_return co_await post("api/v1/users", std::move(body));
}

}  // namespace wendrel::features::oauth
