// The authentication service's calls: service token from a Google token,
// code exchange after a Google sign-in, token check, and the login-event body
// (features/oauth/user_records.h sends it).
// None logs a line of its own; the request routine's lines are the only ones.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/api_client.h"
#include "shared/json.h"
#include "shared/user_profile.h"

namespace wendrel::shared {

inline constexpr std::uint64_t kDefaultExpiresIn = 3600;

// The reply of `auth/google/refresh` and `auth/google/callback`, read
// leniently: a member that is missing or of another kind takes its default.
struct AuthApiResponse {
    std::string access_token;  // the service token
    std::optional<std::string> refresh_token;  // the Google refresh token
    std::uint64_t expires_in = kDefaultExpiresIn;  // seconds
    std::string token_type = "Bearer";
    // Present whenever the reply has a `user` member, whatever its kind.
    std::optional<UserProfile> user;

    bool operator==(const AuthApiResponse&) const = default;

    // Never fails: a reply that is not an object gives every default.
    static AuthApiResponse read(const json::Value& reply);
};

// The name the sign-in code uses for the same record.
using AuthTokenReply = AuthApiResponse;

// The login-event body: client_info {platform, version}, event_type,
// timestamp, user_id; the keys sort on output.
json::Value login_event_body(std::string_view user_id, std::string_view event_type, std::string_view timestamp);
// "linux" on this build; the service keeps it per event.
std::string_view client_platform();

// The calls below take the client by value so that the awaitable owns what it
// needs. Failure texts are the request routine's, unchanged.

// POST auth/google/refresh with the Google access token as bearer.
boost::asio::awaitable<std::expected<AuthApiResponse, std::string>> refresh_jwt(ApiClient client,
                                                                                std::string google_access_token);

// POST auth/google/callback with no Authorization header.
boost::asio::awaitable<std::expected<AuthApiResponse, std::string>> exchange_google_callback(
    ApiClient client, std::string code, std::string state, std::string code_verifier, std::string redirect_uri);

// POST api/v1/auth/verify: true when the service accepts the token, false on
// any failure (the reason is dropped).
boost::asio::awaitable<bool> verify_auth(ApiClient client, std::string token);

}  // namespace wendrel::shared
