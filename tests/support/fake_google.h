// Google's OAuth token endpoint and the People API's "people/me" on the
// loopback HTTPS fake: a refresh grant gives a "ya29.fake-…" access token
// that stays live for its lifetime, and "people/me" answers the current
// person to a live one, in Google's reply shapes. The app reaches the token
// endpoint through GOOGLE_TOKEN_URL and the People API by its real name
// through a connect-to mapping (the fake's certificate names
// people.googleapis.com). A reply can be scripted per route, and every
// request is recorded with its raw body and headers.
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

enum class GoogleRoute {
    Token,   // POST /token
    People,  // GET  /v1/people/me
};

// The account behind the tokens; what "people/me" describes: the lists that
// personFields names, without those the person has nothing for. A token
// that is not live is refused (401) before a missing personFields is (400).
using wendrel::standin::GooglePerson;

class FakeGoogle {
public:
    FakeGoogle();
    ~FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    int port() const;
    // "https://127.0.0.1:<port>/token": what GOOGLE_TOKEN_URL holds in tests.
    std::string token_url() const;
    // "people.googleapis.com:443:127.0.0.1:<port>": a WENDREL_TEST_CONNECT_TO entry.
    std::string people_connect_to() const;

    void set_person(GooglePerson person);
    GooglePerson person() const;
    // `expires_in` of the grants from now on and how long their tokens stay
    // live (3599 s at first; zero or less gives tokens that are never live).
    void set_access_lifetime(std::chrono::seconds lifetime);
    // Which refresh tokens the token endpoint accepts: any non-empty one
    // unless a predicate is set. It runs on the server's thread.
    void set_refresh_token_check(std::function<bool(std::string_view)> check);

    // A live access token as a grant would give one, for tests that seed the
    // app's store.
    std::string issue_access_token();
    // Issued here and not past its lifetime. Thread-safe: other fakes call it
    // from their own threads.
    bool is_live_access_token(std::string_view token) const;

    // From now on `route` answers `reply` instead of Google's own answer.
    void script(GoogleRoute route, FakeReply reply);
    // Google's own answers again and no requests kept (issued tokens stay).
    void reset();

    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    HttpsFake http_;
};

}  // namespace wendrel::testing
