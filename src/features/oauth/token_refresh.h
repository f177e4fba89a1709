// Renewing tokens without a new sign-in: the Google token set at Google's
// token endpoint, and the service token through a fresh Google access token;
// plus the stored service token for the page, and the advice after a failed
// automatic refresh.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/oauth/sign_in.h"

namespace wendrel::features::oauth {

struct ReauthenticationRequest {
    bool requires_reauth = true;
    std::string error_type;
    std::string user_message;
    std::string technical_message;
    std::string suggested_action = "login";
    std::optional<std::uint32_t> retry_after_seconds;

    std::string write_json() const;
};

// What a refresh failure text means for the user: plain substring tests.
ReauthenticationRequest classify_refresh_failure(std::string_view error_message);

// The Google token set, refreshed unconditionally.
boost::asio::awaitable<std::expected<TokenResponse, std::string>> refresh_token();
// The same through the token manager, only when 300 seconds or less are left.
boost::asio::awaitable<std::expected<std::optional<TokenResponse>, std::string>> auto_refresh_token();
// Deletes the Google token set, then classifies the failure.
boost::asio::awaitable<std::expected<ReauthenticationRequest, std::string>> handle_token_refresh_failure(
    std::string error_message);

// The stored service token when it has the shape of one; a malformed one is deleted.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_access_token();

// A new service token for a new Google access token (from the stored refresh token).
boost::asio::awaitable<std::expected<TokenResponse, std::string>> refresh_jwt_with_google_token();
// The same when the stored service token has 300 seconds or less; null otherwise.
boost::asio::awaitable<std::expected<std::optional<TokenResponse>, std::string>> auto_refresh_jwt_if_needed();

}  // namespace wendrel::features::oauth
