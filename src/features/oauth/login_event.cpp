/*
 * Sends a login event to the authentication service named by the OAuth settings, using the stored
 * Google access token. Each step, settings, config, stored tokens, client and then the POST,
 * returns its error text and stops at the first failure.
 */
#include "features/oauth/login_event.h"

#include <optional>
#include <string_view>
#include <utility>

#include "features/oauth/config.h"
#include "shared/api_client.h"
#include "shared/auth_api.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"
#include "shared/time.h"

namespace wendrel::features::oauth {
namespace {

constexpr std::string_view kGoogleTokens = "google";

}  // namespace

// g++ 12 pairs Asio's inlined frame allocation (aligned_alloc) with its
// operator delete (which frees it correctly) and warns about a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<std::expected<void, std::string>> log_login_event(std::string user_id,
                                                                         std::string event_type) {
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto config = co_await settings->load_oauth_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    // The config can load yet be absent; absence is its own failure, distinct from a load error.
    if (!*config) co_return std::unexpected(std::string("OAuth設定が見つかりません"));

    std::optional<shared::StoredTokens> tokens;
    {
        // The storage lives only in this block, so it is gone before the request is awaited.
        auto storage = shared::SecureStorage::create();
        auto read = storage.get_tokens(kGoogleTokens);
        if (!read) co_return std::unexpected(std::move(read.error()));
        tokens = std::move(*read);
    }
    // The expiry is not looked at: the service judges the token itself.
    if (!tokens) co_return std::unexpected(std::string("アクセストークンが見つかりません"));

    auto client = shared::ApiClient::create((*config)->api_base_url);
    if (!client) co_return std::unexpected(std::move(client.error()));

    // The event is stamped with the current time in RFC 3339 form with an offset.
    json::Value body = shared::login_event_body(user_id, event_type, time::rfc3339_offset(time::now()));
    auto reply = co_await client->post_json("api/v1/events", tokens->access_token, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error().text));
    // Only success matters: the reply's content is not used.
    co_return std::expected<void, std::string>{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace wendrel::features::oauth
