// The session on this machine: resuming an earlier sign-in at start, how the
// sign-in stands, and ending it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shared/secure_storage.h"
#include "shared/time.h"
#include "shared/user_profile.h"

namespace wendrel::features::oauth {

struct SessionRestoreResult {
    bool success = false;
    bool requires_login = true;
    std::string message;
    std::optional<shared::UserProfile> user_profile;

    std::string write_json() const;
};

SessionRestoreResult session_restore_success(shared::UserProfile profile);
SessionRestoreResult session_restore_required();

// From the service token and the cached profile without a request while the
// token lasts; else through the Google token set and a new service token.
boost::asio::awaitable<std::expected<SessionRestoreResult, std::string>> restore_session();

// --- login status ------------------------------------------------------------------

struct LoginStatus {
    enum class Kind { NotLoggedIn, LoggingIn, LoggedIn, TokenExpired, Error };
    Kind kind = Kind::NotLoggedIn;
    std::string error;  // Error only

    bool operator==(const LoginStatus&) const = default;
    // The name as a JSON string; Error as {"Error": text}.
    std::string write_json() const;
};

struct DetailedLoginStatus {
    LoginStatus status;
    bool requires_reauth = false;
    std::optional<time::TimePoint> token_expires_at;
    std::optional<std::int64_t> remaining_seconds;
    std::optional<time::TimePoint> last_refresh_attempt;
    std::optional<std::string> error_message;

    std::string write_json() const;
};

struct TokenExpiryStatus {
    std::string status;  // "no_token", "expired", "expiring_soon", "valid"
    time::TimePoint expires_at;
    std::int64_t remaining_seconds = 0;
    bool needs_refresh = false;

    std::string write_json() const;
};

// True when no Google token set is stored or it expires within 5 minutes.
std::expected<bool, std::string> is_token_expired(shared::SecureStorage& store);

boost::asio::awaitable<std::expected<LoginStatus, std::string>> get_login_status();
boost::asio::awaitable<std::expected<DetailedLoginStatus, std::string>> get_login_status_detailed();
boost::asio::awaitable<std::expected<TokenExpiryStatus, std::string>> check_token_expiry();

// Sends the logout event when a profile is stored, then deletes the Google
// token set, the service token and the profile.
boost::asio::awaitable<std::expected<void, std::string>> logout();

}  // namespace wendrel::features::oauth
