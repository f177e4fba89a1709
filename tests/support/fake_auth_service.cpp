/*
 * Serves the auth service's routes on an HttpsFake: the constructor binds each method and path to
 * an AuthRoute, and every handler forwards to State::answer, which under the shared mutex returns
 * a scripted reply or runs the route's own logic. A sign-in round threads through three maps in
 * order. Start records an attempt under a fresh state, approve turns that state into a one-use
 * code, and the callback exchange trades code, state, verifier and redirect for a token reply.
 * Tokens are minted and checked with a per-instance key, and the bearer rule of the account routes
 * comes from an optional Google-token predicate. Public setters take the same mutex, so a test may
 * change the user, lifetime or scripts while requests run.
 */
#include "support/fake_auth_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace wendrel::testing {
namespace {

using Json = nlohmann::json;
// Replies keep the member order a reader of the logs expects.
using OrderedJson = nlohmann::ordered_json;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Prefix of every service path; the consent routes sit outside it, at the server root.
constexpr std::string_view kPrefix = "/prod/";
// Prefix of the GetUser route; what follows it in the path is the user id segment.
constexpr std::string_view kUsersPath = "/prod/api/v1/users/";

// Support code: a machine without randomness should stop the test run loudly.
std::string random_bytes(std::size_t n) {
    // Unwraps the optional so callers get a plain string; the throw fails the test instead of
    // leaving an empty key or token.
    auto bytes = standin::random_bytes(n);
    if (!bytes) throw std::runtime_error("FakeAuthService: no random bytes");
    return *bytes;
}

// 43 characters from the URL-safe alphabet.
std::string random_token() { return standin::base64url(random_bytes(32)); }

// Carries no Content-Type header, only the status and the dumped body.
FakeReply json_reply(int status, const OrderedJson& body) { return FakeReply{status, body.dump(), {}}; }

FakeReply text_reply(int status, std::string text) {
    return FakeReply{status, std::move(text), {{"Content-Type", "text/plain; charset=utf-8"}}};
}

// A 302 with an empty body; only its Location matters to whoever follows it.
FakeReply redirect(std::string location) { return FakeReply{302, "", {{"Location", std::move(location)}}}; }

// Only an object is a body; anything else reads as an empty one.
Json object_body(const FakeRequest& r) {
    // With exceptions off, malformed text parses to a discarded value instead of throwing, so a
    // bad body, an array or a scalar all become {} and every member lookup simply misses.
    Json body = Json::parse(r.body, nullptr, /*allow_exceptions*/ false);
    return body.is_object() ? body : Json::object();
}

// A missing member and a non-string value (number, null) both read as absent, so callers treat
// them as one kind of invalid request.
std::optional<std::string> text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The credential of "Authorization: Bearer <token>"; empty when there is none.
std::string bearer_of(const FakeRequest& r) {
    const std::string header = r.header("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme match is case-sensitive with exactly one space: "bearer abc" yields "", and
    // "Bearer  abc" yields " abc".
    return header.starts_with(kScheme) ? header.substr(kScheme.size()) : std::string();
}

// Whole seconds, so the iat and exp of minted tokens and the expiry test in valid_token share one
// resolution.
sys_seconds now_seconds() { return std::chrono::floor<seconds>(std::chrono::system_clock::now()); }

}  // namespace

struct FakeAuthService::State {
    // What start handed out for one state; exchange later demands the same redirect_uri and
    // verifier.
    struct Attempt {
        std::string redirect_uri;
        std::string code_verifier;
    };
    // A code from approve, bound to the state it was issued for; used flips on the first
    // successful exchange, so the code cannot be traded twice.
    struct Grant {
        std::string state;
        bool used = false;
    };

    // Guards every member below; answer holds it for the route logic, and each public setter takes
    // it too.
    std::mutex mutex;
    // Fresh per instance, and every token this instance mints or checks is signed with it.
    const std::string key = random_bytes(32);
    std::string public_base;
    AuthUser user;
    seconds lifetime{3600};
    std::map<AuthRoute, FakeReply> scripted;
    std::map<std::string, Attempt> attempts;  // by state
    std::map<std::string, Grant> grants;      // by code
    std::map<std::string, Json> users;        // by id, as sent
    std::function<bool(std::string_view)> google_check;  // empty: any non-empty bearer

    // Claims come from the current user at call time, so set_user affects only tokens minted
    // afterwards.
    std::string token(sys_seconds exp, sys_seconds iat) const {
        return mint_service_token({user.id, user.email, user.name, exp, iat}, key);
    }

    FakeReply token_reply(bool with_refresh_token) const {
        const sys_seconds iat = now_seconds();
        OrderedJson reply = {{"access_token", token(iat + lifetime, iat)}, {"token_type", "Bearer"}};
        // Only the code exchange asks for a refresh token; the Refresh route replies without one.
        if (with_refresh_token) reply["refresh_token"] = "1//standin-" + random_token();
        // expires_in is clamped at 0 while exp is not: with a lifetime of -60 s, exp is iat - 60
        // and expires_in reads 0.
        reply["expires_in"] = std::max<seconds::rep>(lifetime.count(), 0);
        reply["user"] = {{"id", user.id},         {"email", user.email},         {"name", user.name},
                         {"picture", user.picture}, {"verified_email", true}, {"locale", "ja"}};
        return json_reply(200, reply);
    }

    // Minted here (the signature checks out) and `exp` still ahead.
    bool valid_token(std::string_view token) const {
        const auto claims = standin::signed_claims(token, key);
        // Strictly greater: a token whose exp equals the current second is already refused.
        return claims && claims->exp > now_seconds();
    }

    FakeReply start(const FakeRequest& r) {
        const auto redirect_uri = text_member(object_body(r), "redirect_uri");
        // The app's listener is on loopback; the browser is never sent elsewhere.
        if (!redirect_uri || !redirect_uri->starts_with("http://127.0.0.1:"))
            return json_reply(400, {{"error", "invalid_request"}});
        const std::string state = random_token();
        const std::string verifier = random_token();
        // Attempts are never removed, so a repeated start adds another entry and older states stay
        // usable.
        attempts[state] = {*redirect_uri, verifier};
        return json_reply(200, {{"auth_url", public_base + "/consent?state=" + state},
                                {"state", state},
                                {"code_verifier", verifier}});
    }

    // Consent, approve and deny: the state must be one this service gave out.
    FakeReply consent(AuthRoute route, const FakeRequest& r) {
        const auto state = standin::form_value(r.query, "state");
        // A missing state and one never issued both fall through to the same 400 text reply.
        const auto it = state ? attempts.find(*state) : attempts.end();
        if (it == attempts.end()) return text_reply(400, "unknown or missing state\n");
        const std::string& uri = it->second.redirect_uri;
        const std::string back = uri + (uri.find('?') == std::string::npos ? "?" : "&");
        switch (route) {
            case AuthRoute::Consent: {
                FakeReply page{200, standin::consent_page(user.name, user.email, *state), {}};
                // Replaces the empty header list: the page may load nothing but inline style, and
                // it is not cached.
                page.headers = {{"Content-Type", "text/html; charset=utf-8"},
                                {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                                {"Cache-Control", "no-store"}};
                return page;
            }
            case AuthRoute::Approve: {
                // Each approve mints a new code for the same state, so pressing approve twice
                // yields two codes that each work once.
                const std::string code = random_token();
                grants[code] = {*state, false};
                return redirect(back + "code=" + code + "&state=" + standin::percent_encode(*state));
            }
            default:
                // Only Deny reaches here; the state is echoed back just as approve does.
                return redirect(back + "error=access_denied&state=" + standin::percent_encode(*state));
        }
    }

    FakeReply exchange(const FakeRequest& r) {
        const Json body = object_body(r);
        const auto code = text_member(body, "code");
        const auto state = text_member(body, "state");
        const auto verifier = text_member(body, "code_verifier");
        const auto redirect_uri = text_member(body, "redirect_uri");
        // A missing or unknown code, a used one, or a state other than the one approve bound it to
        // all get the same invalid_grant.
        const auto grant = code ? grants.find(*code) : grants.end();
        const FakeReply refused = json_reply(400, {{"error", "invalid_grant"}});
        if (grant == grants.end() || grant->second.used || !state || grant->second.state != *state) return refused;
        // Cannot miss: every grant's state came from an attempt, and attempts are never erased.
        const Attempt& attempt = attempts.at(*state);
        // A wrong verifier or redirect does not use the code up.
        if (!verifier || *verifier != attempt.code_verifier || !redirect_uri || *redirect_uri != attempt.redirect_uri)
            return refused;
        // Marked used only after every check has passed, then a token reply with a refresh token
        // follows.
        grant->second.used = true;
        return token_reply(true);
    }

    // The Google check runs first, outside the lock; then, under the lock, a scripted reply wins
    // over the route's own logic, Health included.
    FakeReply answer(AuthRoute route, const FakeRequest& r) {
        std::function<bool(std::string_view)> check;
        {
            std::lock_guard lock(mutex);
            check = google_check;
        }
        // Without the lock: the check may ask another fake (or this one) something.
        const std::string credential = bearer_of(r);
        const bool google_token = !credential.empty() && check && check(credential);
        // With no check set, any non-empty credential counts; with one set, the check must accept
        // it. Verify uses google_token instead, so without a check only a token minted here
        // verifies.
        const bool bearer = !credential.empty() && (!check || google_token);

        std::lock_guard lock(mutex);
        if (const auto it = scripted.find(route); it != scripted.end()) return it->second;
        const FakeReply unauthorized = json_reply(401, {{"error", "unauthorized"}});
        switch (route) {
            case AuthRoute::Start: return start(r);
            case AuthRoute::Consent:
            case AuthRoute::Approve:
            case AuthRoute::Deny: return consent(route, r);
            case AuthRoute::Callback: return exchange(r);
            // Refresh looks only at the bearer header, never at a refresh token in the body.
            case AuthRoute::Refresh: return bearer ? token_reply(false) : unauthorized;
            case AuthRoute::Verify:
                return google_token || valid_token(credential) ? json_reply(200, {{"valid", true}})
                                                               : json_reply(401, {{"valid", false}});
            case AuthRoute::SaveUser: {
                if (!bearer) return unauthorized;
                const Json record = object_body(r);
                const auto id = text_member(record, "id");
                if (!id) return json_reply(400, {{"error", "invalid_request"}});
                // Stored whole under its id; a second save with the same id replaces the first.
                users[*id] = record;
                return json_reply(200, {{"success", true}});
            }
            case AuthRoute::GetUser: {
                if (!bearer) return unauthorized;
                // One path segment, percent-encoded.
                const std::string segment = r.path.substr(kUsersPath.size());
                const auto it = segment.find('/') == std::string::npos ? users.find(standin::percent_decode(segment, false))
                                                                       : users.end();
                if (it == users.end()) return json_reply(404, {{"error", "not_found"}});
                return FakeReply{200, it->second.dump(), {}};
            }
            case AuthRoute::Events:
            case AuthRoute::Sync: return bearer ? json_reply(200, {{"success", true}}) : unauthorized;
            case AuthRoute::Health: return json_reply(200, {{"status", "ok"}});
        }
        // Reached only by a value outside the listed enumerators.
        return FakeReply{500, "", {}};
    }
};

FakeAuthService::FakeAuthService() : state_(std::make_shared<State>()) {
    // Default host of auth_url links until set_public_base replaces it.
    state_->public_base = http_.base_url();
    struct Route {
        const char* method;
        std::string path;
        AuthRoute route;
    };
    const std::string p(kPrefix);
    // GetUser is left out because its path ends in an id; it is bound by prefix below.
    const Route routes[] = {
        {"POST", p + "auth/google/start", AuthRoute::Start},
        {"GET", "/consent", AuthRoute::Consent},
        {"GET", "/consent/approve", AuthRoute::Approve},
        {"GET", "/consent/deny", AuthRoute::Deny},
        {"POST", p + "auth/google/callback", AuthRoute::Callback},
        {"POST", p + "auth/google/refresh", AuthRoute::Refresh},
        {"POST", p + "api/v1/auth/verify", AuthRoute::Verify},
        {"POST", p + "api/v1/users", AuthRoute::SaveUser},
        {"POST", p + "api/v1/events", AuthRoute::Events},
        {"POST", p + "api/v1/sync", AuthRoute::Sync},
        {"GET", p + "health", AuthRoute::Health},
    };
    for (const Route& r : routes) {
        // Each handler holds its own shared_ptr to State, so State lives at least as long as any
        // handler.
        http_.on(r.method, r.path, [state = state_, route = r.route](const FakeRequest& req) {
            return state->answer(route, req);
        });
    }
    http_.on_prefix("GET", std::string(kUsersPath),
                    [state = state_](const FakeRequest& req) { return state->answer(AuthRoute::GetUser, req); });
}

FakeAuthService::~FakeAuthService() = default;

// The "/prod" suffix matches kPrefix, so base_url() + "/auth/google/start" reaches the Start
// route.
std::string FakeAuthService::base_url() const { return http_.base_url() + "/prod"; }
int FakeAuthService::port() const { return http_.port(); }

void FakeAuthService::set_public_base(std::string base) {
    std::lock_guard lock(state_->mutex);
    state_->public_base = std::move(base);
}

void FakeAuthService::set_user(AuthUser user) {
    std::lock_guard lock(state_->mutex);
    state_->user = std::move(user);
}

AuthUser FakeAuthService::user() const {
    std::lock_guard lock(state_->mutex);
    return state_->user;
}

void FakeAuthService::set_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(state_->mutex);
    state_->lifetime = lifetime;
}

// iat is now and exp is as passed, so an exp in the past yields a token that Verify refuses.
std::string FakeAuthService::mint_token(std::chrono::sys_seconds exp) const {
    std::lock_guard lock(state_->mutex);
    return state_->token(exp, now_seconds());
}

void FakeAuthService::set_google_token_check(std::function<bool(std::string_view)> check) {
    std::lock_guard lock(state_->mutex);
    state_->google_check = std::move(check);
}

void FakeAuthService::script(AuthRoute route, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->scripted[route] = std::move(reply);
}

void FakeAuthService::reset() {
    {
        std::lock_guard lock(state_->mutex);
        state_->scripted.clear();
    }
    // The mutex is released first, so reset never holds it while it touches the request log.
    http_.clear_requests();
}

std::vector<FakeRequest> FakeAuthService::requests() const { return http_.requests(); }
std::size_t FakeAuthService::request_count() const { return http_.request_count(); }

}  // namespace wendrel::testing
