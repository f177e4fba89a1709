// Google sign-in through the authentication service: the start (listener,
// start request, stored attempt values, browser), the background task that
// completes it from the browser's callback, and the exchange of a code the
// page already holds. The outcome reaches the page as `auth-success` or
// `auth-error`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/oauth/server.h"
#include "shared/user_profile.h"
#include "shell/app_handle.h"

namespace wendrel::features::oauth {

inline constexpr std::string_view kCommandsTarget = "tidewell_lib::features::oauth::commands";
inline constexpr std::chrono::milliseconds kCallbackWait{300'000};

// What a sign-in needs of the application: the system browser and the page.
struct SignInHost {
    // Opens the address in the browser; the error is the opener's text.
    std::function<std::expected<void, std::string>(const std::string& url)> open_url;
    // Sends an event with its payload (JSON text) to the page; never fails.
    std::function<void(std::string_view event, std::string payload_json)> emit;

    // The application's opener plugin and event emission.
    static SignInHost of(shell::AppHandle app);
};

struct SignInOptions {
    ServerOptions server;
    std::chrono::milliseconds callback_wait = kCallbackWait;
    std::chrono::milliseconds stop_wait = kStopWait;
};

struct LoginResponse {
    bool success = true;
    std::string message;
    std::optional<std::string> auth_url;

    std::string write_json() const;
};

// The token commands' answer.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::int64_t expires_in = 0;
    std::string token_type;
    std::string scope;

    std::string write_json() const;
};

// The event payloads, keys in ascending order.
std::string auth_success_payload(const std::optional<shared::UserProfile>& user);
std::string auth_error_payload(std::string_view error, std::string_view details);

// Starts one attempt and answers once the browser is open; the attempt goes
// on in process_oauth_callback.
boost::asio::awaitable<std::expected<LoginResponse, std::string>> start_google_login(SignInHost host,
                                                                                    SignInOptions options = {});

// Waits for the attempt's callback, exchanges the code, stores what comes
// back, sends exactly one event and stops the listener.
boost::asio::awaitable<void> process_oauth_callback(CallbackServer server, SignInHost host, std::string expected_state,
                                                    std::string base_url, std::string code_verifier,
                                                    std::string redirect_uri, SignInOptions options = {});

// Completes a sign-in from a code and state the caller holds, with the
// verifier and redirect address the start stored.
boost::asio::awaitable<std::expected<TokenResponse, std::string>> handle_google_callback(SignInHost host,
                                                                                        std::string code,
                                                                                        std::string state);

// The commands, with the bridge's application handle.
boost::asio::awaitable<std::expected<LoginResponse, std::string>> start_google_login_via_api(shell::AppHandle app);
boost::asio::awaitable<std::expected<TokenResponse, std::string>> handle_google_callback_via_api(std::string code,
                                                                                                std::string state,
                                                                                                shell::AppHandle app);

}  // namespace wendrel::features::oauth
