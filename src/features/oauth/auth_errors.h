// Advice for an authentication error the page met: a kind, a message for
// the user, a technical message, a code, whether and when to retry, and what
// to do. No state, no store, no request; one diagnostic line per call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.h"

namespace wendrel::features::oauth {

struct AuthErrorType {
    enum class Kind { UserCancelled, InvalidAuthCode, TokenExchangeFailed, ApiError, NetworkError, SecurityViolation, UnknownError };
    Kind kind = Kind::UnknownError;
    std::string text;  // ApiError: the API's name; NetworkError: the details; UnknownError: the errorType

    // The name as a JSON string; a kind with text as {"Name": text}.
    std::string write_json() const;
    // For the diagnostic line: Name, or Name("text") in the debug quoting.
    std::string debug_form() const;
};

struct AuthError {
    AuthErrorType error_type;
    std::string user_message;
    std::string technical_message;
    std::optional<std::string> error_code;
    bool retry_possible = false;
    std::optional<std::uint64_t> retry_after_seconds;
    std::vector<std::string> suggested_actions;

    std::string write_json() const;
};

// The advice alone, without the diagnostic line. A missing status counts as 500.
AuthError classify_auth_error(std::string_view error_type, std::string_view details,
                              std::optional<std::uint16_t> status_code);

// The diagnostic line as printed (level prefix included): control characters
// escaped, credential-looking values after code=, access_token= and the like
// or "Bearer " replaced by their length.
std::string auth_error_line(const AuthError& error);

boost::asio::awaitable<std::expected<AuthError, std::string>> handle_auth_error(
    std::string error_type, std::string error_details, std::optional<std::uint16_t> status_code);

void register_auth_error_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
