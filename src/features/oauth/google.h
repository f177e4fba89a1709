// Google's own endpoints, reached directly (not through the authentication
// service): the token endpoint's refresh grant and the People API's profile,
// with the settings that say where they are and the readers of their replies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "features/oauth/config.h"
#include "shared/env.h"
#include "shared/stored_tokens.h"
#include "shared/time.h"
#include "shared/user_profile.h"

namespace wendrel::features::oauth {

inline constexpr std::string_view kDefaultGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kPeopleMeUrl =
    "https://people.googleapis.com/v1/people/me?personFields=names%2CemailAddresses%2Cphotos%2Clocales";
// Every request to Google ends within this, so a stalled network cannot hold
// the session check at start.
inline constexpr std::chrono::milliseconds kGoogleTimeout{30000};

// Where refresh grants go and the client id they carry. Fixed for the run by
// the first caller, from GOOGLE_TOKEN_URL and GOOGLE_CLIENT_ID (environment,
// then `.env`, as the service base URLs), else the built-in values.
struct GoogleSettings {
    std::string client_id;
    std::string token_url;

    bool operator==(const GoogleSettings&) const = default;
};

const GoogleSettings& google_settings();
GoogleSettings build_google_settings(const env::EnvLookup& lookup);
#ifdef WENDREL_TEST_HOOKS
// The next google_settings() reads the variables again. No caller may be in flight.
void reset_google_settings_for_tests();
// Requests to Google end within `timeout` instead of kGoogleTimeout (zero: that again).
void set_google_timeout_for_tests(std::chrono::milliseconds timeout);
#endif

// The client id of a grant: the OAuth settings' own when they hold one, else
// the configured one.
std::string grant_client_id(const OAuthConfig& config);

// application/x-www-form-urlencoded: unreserved characters kept, space as
// "+", every other byte as %XX.
std::string form_encode(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// A reply of any status, with its body or why the body could not be read.
struct GoogleReply {
    int status = 0;
    std::string body;
    std::optional<std::string> body_error;

    bool ok() const { return status >= 200 && status <= 299; }
    // The body for an error text: "不明なエラー" when it could not be read.
    std::string error_text() const;
};

// A refresh grant refused by the token endpoint: the failure text and
// whether the refusal ends the token set (400, 401 and 403).
struct GrantRefusal {
    std::string text;
    bool ends_token_set = false;
};
GrantRefusal grant_refusal(const GoogleReply& reply);
// "トークン更新に失敗しました ({status}): {body}".
std::string grant_failure_text(const GoogleReply& reply);

// POSTs client_id, refresh_token and grant_type=refresh_token (in that order)
// to the configured token URL. The error is the transport's text.
boost::asio::awaitable<std::expected<GoogleReply, std::string>> post_refresh_grant(std::string client_id,
                                                                                  std::string refresh_token);
// GETs the People API's profile of the token's owner.
boost::asio::awaitable<std::expected<GoogleReply, std::string>> get_people_me(std::string access_token);

// What a 2xx reply to a refresh grant gives.
struct GrantReply {
    std::string access_token;
    std::int64_t expires_in = 0;
    std::optional<std::string> refresh_token;
    std::optional<std::string> token_type;

    bool operator==(const GrantReply&) const = default;
};

// "トークンレスポンスの解析に失敗しました: {}", "アクセストークンが見つかりません",
// "有効期限が見つかりません" (expires_in must be a JSON integer within i64).
std::expected<GrantReply, std::string> read_grant_reply(std::string_view body);
// The same for a 2xx reply, whose body may not have been read whole.
std::expected<GrantReply, std::string> read_grant_reply(const GoogleReply& reply);

// The set after a grant: expires `now` + expires_in, the old refresh token
// when none came, "Bearer" when no type came, the old scope. Fails when the
// expiry cannot be represented.
std::expected<shared::StoredTokens, std::string> tokens_after_grant(const GrantReply& reply,
                                                                    const shared::StoredTokens& old,
                                                                    time::TimePoint now);

// Maps a 2xx People API body to a profile, first failure first.
std::expected<shared::UserProfile, std::string> read_people_reply(std::string_view body);

}  // namespace wendrel::features::oauth
