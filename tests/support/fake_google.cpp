/*
 * Plays Google's token endpoint and the People API on an HttpsFake. A refresh grant on /token
 * mints an access token and records its end of life in issued, and /v1/people/me accepts only a
 * bearer still live there, then demands a personFields query. Both routes pass through
 * State::answer, which under the mutex returns a scripted reply if one is set and otherwise copies
 * the refresh predicate. The predicate then runs without the lock, and the handlers lock only
 * around shared state. Tests can also issue tokens directly and ask whether one is still live.
 */
#include "support/fake_google.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace wendrel::testing {
namespace {

// Replies keep Google's member order, which a reader of the logs expects.
using OrderedJson = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kScope =
    "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile";

// Support code: a machine without randomness should stop the test run loudly.
std::string random_url_safe() {
    auto token = standin::random_token();
    if (!token) throw std::runtime_error("FakeGoogle: no random bytes");
    return *token;
}

std::string bearer_of(const FakeRequest& r) {
    const std::string header = r.header("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    return header.starts_with(kScheme) ? header.substr(kScheme.size()) : std::string();
}

FakeReply json_reply(int status, const OrderedJson& body) {
    return FakeReply{status, body.dump(), {{"Content-Type", kJsonType}}};
}

// Google's error shape of its REST APIs (the token endpoint has its own).
FakeReply api_error(int status, std::string_view message, std::string_view code) {
    // The HTTP status is repeated inside the body as code, next to the message and the status
    // name.
    return json_reply(status, {{"error", {{"code", status}, {"message", message}, {"status", code}}}});
}

}  // namespace

struct FakeGoogle::State {
    // Mutable so the const live() can lock it.
    mutable std::mutex mutex;
    GooglePerson person;
    std::chrono::seconds lifetime{3599};
    std::function<bool(std::string_view)> refresh_check;  // empty: any non-empty token
    std::map<GoogleRoute, FakeReply> scripted;
    // The transparent comparator lets live() look up a string_view without building a string.
    std::map<std::string, Clock::time_point, std::less<>> issued;  // token → end of its life

    // Caller holds the lock.
    std::string issue() {
        std::string token = "ya29.fake-" + random_url_safe();
        // A negative lifetime makes the token dead from the start.
        issued[token] = Clock::now() + lifetime;
        return token;
    }

    FakeReply grant(const FakeRequest& r, const std::function<bool(std::string_view)>& check) {
        const auto grant_type = standin::form_value(r.body, "grant_type");
        const auto refresh_token = standin::form_value(r.body, "refresh_token").value_or("");
        // With no check, a missing refresh_token reads as "" and is refused; with one, even "" is
        // passed to it.
        const bool accepted = check ? check(refresh_token) : !refresh_token.empty();
        // A missing grant_type compares unequal, so it is refused like any other type.
        if (grant_type != "refresh_token" || !accepted)
            return json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
        // Taken only after the check, so a check that calls is_live_access_token does not
        // deadlock.
        std::lock_guard lock(mutex);
        // No refresh_token in the reply: Google keeps the one it was sent.
        return json_reply(200, {{"access_token", issue()},
                                {"expires_in", std::max<std::chrono::seconds::rep>(lifetime.count(), 0)},
                                {"scope", kScope},
                                {"token_type", "Bearer"}});
    }

    bool live(std::string_view token) const {
        std::lock_guard lock(mutex);
        const auto it = issued.find(token);
        // Strictly before its end: a token whose end has been reached is dead.
        return it != issued.end() && Clock::now() < it->second;
    }

    // Credentials are checked before the request itself, as Google's front end does.
    FakeReply people(const FakeRequest& r) {
        // The bearer is checked first, so a request with no live token gets 401 even when
        // personFields is also missing.
        if (!live(bearer_of(r))) {
            FakeReply reply = api_error(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED");
            reply.headers.emplace_back("WWW-Authenticate",
                                       R"(Bearer realm="https://accounts.google.com/", error="invalid_token")");
            return reply;
        }
        const auto fields = standin::form_value(r.query, "personFields").value_or("");
        if (fields.empty())
            return api_error(400, "personFields mask is required. Please specify one or more valid paths.",
                             "INVALID_ARGUMENT");
        std::lock_guard lock(mutex);
        return json_reply(200, standin::person_reply(person, fields));
    }

    FakeReply answer(GoogleRoute route, const FakeRequest& r) {
        std::function<bool(std::string_view)> check;
        {
            std::lock_guard lock(mutex);
            // A scripted reply skips the refresh check and the token checks entirely.
            if (const auto it = scripted.find(route); it != scripted.end()) return it->second;
            check = refresh_check;
        }
        // The check runs without the lock: it may ask this fake something.
        return route == GoogleRoute::Token ? grant(r, check) : people(r);
    }
};

FakeGoogle::FakeGoogle() : state_(std::make_shared<State>()) {
    http_.on("POST", "/token", [state = state_](const FakeRequest& r) { return state->answer(GoogleRoute::Token, r); });
    http_.on("GET", "/v1/people/me",
             [state = state_](const FakeRequest& r) { return state->answer(GoogleRoute::People, r); });
}

FakeGoogle::~FakeGoogle() = default;

int FakeGoogle::port() const { return http_.port(); }
std::string FakeGoogle::token_url() const { return http_.base_url() + "/token"; }
// In libcurl's CONNECT_TO form, so requests for people.googleapis.com:443 reach this server's
// port.
std::string FakeGoogle::people_connect_to() const {
    return "people.googleapis.com:443:127.0.0.1:" + std::to_string(http_.port());
}

void FakeGoogle::set_person(GooglePerson person) {
    std::lock_guard lock(state_->mutex);
    state_->person = std::move(person);
}

GooglePerson FakeGoogle::person() const {
    std::lock_guard lock(state_->mutex);
    return state_->person;
}

void FakeGoogle::set_access_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(state_->mutex);
    state_->lifetime = lifetime;
}

void FakeGoogle::set_refresh_token_check(std::function<bool(std::string_view)> check) {
    std::lock_guard lock(state_->mutex);
    state_->refresh_check = std::move(check);
}

std::string FakeGoogle::issue_access_token() {
    std::lock_guard lock(state_->mutex);
    return state_->issue();
}

// live() takes the mutex itself, so nothing may call this while holding it.
bool FakeGoogle::is_live_access_token(std::string_view token) const { return state_->live(token); }

void FakeGoogle::script(GoogleRoute route, FakeReply reply) {
    // Google's content type unless the test chose one.
    const bool typed = std::ranges::any_of(reply.headers, [](const auto& h) {
        // Lowercases only the header's name, so "Content-Type" and "CONTENT-TYPE" both match;
        // names of another length never do.
        return std::ranges::equal(h.first, std::string_view("content-type"),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
    // A scripted reply with an empty body keeps no content type.
    if (!typed && !reply.body.empty()) reply.headers.emplace_back("Content-Type", kJsonType);
    std::lock_guard lock(state_->mutex);
    state_->scripted[route] = std::move(reply);
}

void FakeGoogle::reset() {
    {
        std::lock_guard lock(state_->mutex);
        state_->scripted.clear();
    }
    http_.clear_requests();
}

std::vector<FakeRequest> FakeGoogle::requests() const { return http_.requests(); }
std::size_t FakeGoogle::request_count() const { return http_.request_count(); }

}  // namespace wendrel::testing
