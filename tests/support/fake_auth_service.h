// The authentication service on the loopback HTTPS fake, with Google's
// consent screen standing beside it: a sign-in round runs start → consent
// page → approve (302 to the app's loopback callback) → code exchange, and
// the token routes answer as the service would. A reply can be scripted per
// route, and every request is recorded with its raw body and headers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "support/https_fake.h"

namespace wendrel::testing {

enum class AuthRoute {
    Start,     // POST /prod/auth/google/start
    Consent,   // GET  /consent?state=S            (Google's consent screen)
    Approve,   // GET  /consent/approve?state=S    (the user presses 許可)
    Deny,      // GET  /consent/deny?state=S       (the user presses キャンセル)
    Callback,  // POST /prod/auth/google/callback  (code exchange)
    Refresh,   // POST /prod/auth/google/refresh
    Verify,    // POST /prod/api/v1/auth/verify
    SaveUser,  // POST /prod/api/v1/users
    GetUser,   // GET  /prod/api/v1/users/{id}
    Events,    // POST /prod/api/v1/events
    Sync,      // POST /prod/api/v1/sync
    Health,    // GET  /prod/health
};

// The Google account that signs in; `user` of every token reply.
struct AuthUser {
    std::string id = "g-1001";
    std::string email = "yamada@example.com";
    std::string name = "山田 太郎";
    std::string picture = "https://example.com/avatar/g-1001.png";
};

// The service token's claims and its minting, as the stand-in makes them.
using wendrel::standin::mint_service_token;
using wendrel::standin::ServiceTokenClaims;

class FakeAuthService {
public:
    FakeAuthService();
    ~FakeAuthService();
    FakeAuthService(const FakeAuthService&) = delete;
    FakeAuthService& operator=(const FakeAuthService&) = delete;

    // "https://127.0.0.1:<port>/prod": what AUTH_API_URL holds in tests.
    std::string base_url() const;
    int port() const;

    // Where the browser finds the consent page: `auth_url` is
    // "<public base>/consent?state=S". Defaults to "https://127.0.0.1:<port>";
    // a server that forwards "/consent*" here sets its own.
    void set_public_base(std::string base);

    void set_user(AuthUser user);
    AuthUser user() const;
    // `exp` of the tokens minted from now on is their `iat` plus this (3600 s
    // at first; a negative one mints expired tokens); also `expires_in`.
    void set_token_lifetime(std::chrono::seconds lifetime);
    // A token for the current user with this `exp`, signed so that `verify`
    // accepts it while it has not expired.
    std::string mint_token(std::chrono::sys_seconds exp) const;
    // Which Google access tokens the service takes as bearer. Unset, the
    // refresh and account routes take any non-empty one; set, they answer 401
    // to one it refuses, and verify also accepts one it takes. It runs on the
    // server's thread (FakeGoogle::is_live_access_token is safe there).
    void set_google_token_check(std::function<bool(std::string_view)> check);

    // From now on `route` answers `reply` instead of the service's own answer.
    void script(AuthRoute route, FakeReply reply);
    // The service's own answers again and no requests kept (issued states,
    // codes and saved users stay).
    void reset();

    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    HttpsFake http_;
};

}  // namespace wendrel::testing
