#include "auth.h"

#include <algorithm>

namespace wendrel::standin::auth {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// Used both as the service token's expiry (iat plus 3600 s) and as the expires_in reported beside
// it.
constexpr seconds kServiceTokenLifetime{3600};
// Same value is stored as the token's end and reported as expires_in, so the two agree.
constexpr seconds kGoogleTokenLifetime{3599};
// An attempt or code not used by then is forgotten.
constexpr seconds kSignInLifetime{600};
constexpr const char* kGoogleJson = "application/json; charset=utf-8";
constexpr const char* kScope =
    "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile";

Reply unauthorized() { return json_reply(401, {{"error", "unauthorized"}}); }
Reply no_randomness() { return json_reply(500, {{"error", "server_error"}}); }

Reply text_reply(int status, std::string text) { return Reply{status, std::move(text), "text/plain; charset=utf-8", {}}; }
Reply redirect(std::string location) { return Reply{302, "", "", {{"Location", std::move(location)}}}; }

// Google's reply of its REST APIs, with its content type.
Reply google_json(int status, const OrderedJson& body) { return Reply{status, body.dump(), kGoogleJson, {}}; }

// The account behind a live Google access token; nullopt when it is not one.
std::optional<std::string> google_user(Context& context, std::string_view token) {
    // Mutates context.google_tokens, so callers must hold context.mutex.
    const auto it = context.google_tokens.find(token);
    if (it == context.google_tokens.end()) return std::nullopt;
    // A token is dead from its end instant on, and an ended token is erased as soon as a lookup
    // finds it.
    if (Steady::now() >= it->second.ends) {
        context.google_tokens.erase(it);
        return std::nullopt;
    }
    return it->second.user_id;
}

void forget_old_attempts(Context& context) {
    // An entry made at t=0 survives at t=600, because the cutoff 0 is not below 0, and is gone at
    // t=601, because the cutoff 1 is.
    const auto cutoff = Steady::now() - kSignInLifetime;
    std::erase_if(context.attempts, [&](const auto& a) { return a.second.made < cutoff; });
    std::erase_if(context.codes, [&](const auto& c) { return c.second.made < cutoff; });
}

const User* demo_user(const Context& context) {
    // Returns a pointer into state.users, which stays valid only while the map is left unchanged
    // under the lock; null when the demo id has no user.
    const auto it = context.state.users.find(context.demo_user_id);
    return it == context.state.users.end() ? nullptr : &it->second;
}

// A service token for `user`, and a refresh token (saved) when asked for one.
Reply token_reply(Context& context, const User& user, bool with_refresh_token) {
    // Floored to whole seconds, so the issued-at time and the expiry (iat + 3600) carry no
    // fraction.
    const auto iat = std::chrono::floor<seconds>(std::chrono::system_clock::now());
    const std::string token =
        mint_service_token({user.id, user.email, user.name, iat + kServiceTokenLifetime, iat}, context.state.signing_key);
    context.secrets.note(token);
    OrderedJson reply = {{"access_token", token}, {"token_type", "Bearer"}};
    if (with_refresh_token) {
        const auto random = random_token();
        if (!random) return no_randomness();
        // The refresh token is stored and persisted before it is noted or returned, so the caller
        // never receives one that failed to save.
        const std::string refresh_token = "1//standin-" + *random;
        context.state.refresh_tokens[refresh_token] = user.id;
        if (!context.persist()) return not_saved();
        context.secrets.note(refresh_token);
        reply["refresh_token"] = refresh_token;
    }
    reply["expires_in"] = kServiceTokenLifetime.count();
    reply["user"] = {{"id", user.id},           {"email", user.email},     {"name", user.name},
                     {"picture", user.picture}, {"verified_email", true}, {"locale", "ja"}};
    return json_reply(200, reply);
}

// The consent routes: the state must be one this stand-in gave out.
template <class F>
Reply with_attempt(Context& context, const Incoming& in, F&& answer) {
    // The lock is held through the lookup and the callback, so answer runs with context.mutex
    // already taken.
    std::lock_guard lock(context.mutex);
    forget_old_attempts(context);
    const auto state = form_value(in.query, "state");
    // A missing state yields end(), which is rejected the same way as an unknown one.
    const auto it = state ? context.attempts.find(*state) : context.attempts.end();
    if (it == context.attempts.end()) return text_reply(400, "unknown or missing state\n");
    const std::string& uri = it->second.redirect_uri;
    // Hands answer a prefix ready for query parameters: "…/cb" becomes "…/cb?" and "…/cb?x=1"
    // becomes "…/cb?x=1&", so callers append "name=value" directly.
    return answer(*state, uri + (uri.find('?') == std::string::npos ? "?" : "&"));
}

// The routes that take a live Google access token as bearer.
template <class F>
Reply as_google_user(Context& context, const Incoming& in, F&& answer) {
    std::lock_guard lock(context.mutex);
    // Only a live Google access token passes here; a service token as bearer gets 401.
    if (!google_user(context, in.bearer)) return unauthorized();
    return answer();
}

}  // namespace

Reply start(Context& context, const Incoming& in) {
    const auto redirect_uri = text_member(object_body(in), "redirect_uri");
    // The app's listener is on loopback; the browser is never sent elsewhere.
    if (!redirect_uri || !redirect_uri->starts_with("http://127.0.0.1:"))
        return json_reply(400, {{"error", "invalid_request"}});
    // Both random values are drawn before the lock is taken, and a failure in either returns 500
    // with nothing recorded.
    const auto state = random_token();
    const auto verifier = random_token();
    if (!state || !verifier) return no_randomness();
    std::lock_guard lock(context.mutex);
    forget_old_attempts(context);
    // The verifier is both kept here and returned in the reply; exchange later requires the caller
    // to send it back along with the same redirect_uri.
    context.attempts[*state] = {*redirect_uri, *verifier, Steady::now()};
    context.secrets.note(*verifier);
    return json_reply(200, {{"auth_url", context.public_base + "/consent?state=" + *state},
                            {"state", *state},
                            {"code_verifier", *verifier}});
}

Reply consent(Context& context, const Incoming& in) {
    return with_attempt(context, in, [&](const std::string& state, const std::string&) {
        const User* user = demo_user(context);
        if (!user) return text_reply(500, "no demo user\n");
        // The state is passed into the page so its approve and deny links can carry it.
        Reply page{200, consent_page(user->name, user->email, state), "text/html; charset=utf-8", {}};
        // Only inline styles are allowed; the page may run no scripts and load nothing.
        page.headers = {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                        {"Cache-Control", "no-store"}};
        return page;
    });
}

Reply approve(Context& context, const Incoming& in) {
    return with_attempt(context, in, [&](const std::string& state, const std::string& back) {
        const auto code = random_token();
        if (!code) return no_randomness();
        // The attempt is left in place, so each approve for the same state adds another code tied
        // to it.
        context.codes[*code] = {state, false, Steady::now()};
        context.secrets.note(*code);
        return redirect(back + "code=" + *code + "&state=" + percent_encode(state));
    });
}

Reply deny(Context& context, const Incoming& in) {
    return with_attempt(context, in, [&](const std::string& state, const std::string& back) {
        // Nothing is stored; the attempt stays until it ages out.
        return redirect(back + "error=access_denied&state=" + percent_encode(state));
    });
}

Reply exchange(Context& context, const Incoming& in) {
    const Json body = object_body(in);
    const auto code = text_member(body, "code");
    const auto state = text_member(body, "state");
    const auto verifier = text_member(body, "code_verifier");
    const auto redirect_uri = text_member(body, "redirect_uri");
    // Every failure below returns this same reply, so the caller cannot tell which check failed.
    const Reply refused = json_reply(400, {{"error", "invalid_grant"}});

    std::lock_guard lock(context.mutex);
    forget_old_attempts(context);
    const auto grant = code ? context.codes.find(*code) : context.codes.end();
    // The code must exist, be unused and have been issued for the same state the caller sends.
    if (grant == context.codes.end() || grant->second.used || !state || grant->second.state != *state) return refused;
    const auto attempt = context.attempts.find(*state);
    if (attempt == context.attempts.end()) return refused;
    // A wrong verifier or redirect does not use the code up.
    if (!verifier || *verifier != attempt->second.code_verifier || !redirect_uri ||
        *redirect_uri != attempt->second.redirect_uri)
        return refused;
    const User* user = demo_user(context);
    if (!user) return refused;
    // The code is spent only once every check has passed; it stays in context.codes as used until
    // it ages out, so a replay is refused.
    grant->second.used = true;
    return token_reply(context, *user, true);
}

Reply refresh(Context& context, const Incoming& in) {
    std::lock_guard lock(context.mutex);
    // The bearer must be a live Google access token; the reply is a fresh service token without a
    // new refresh token.
    const auto user_id = google_user(context, in.bearer);
    const auto user = user_id ? context.state.users.find(*user_id) : context.state.users.end();
    if (user == context.state.users.end()) return unauthorized();
    return token_reply(context, user->second, false);
}

Reply verify(Context& context, const Incoming& in) {
    std::lock_guard lock(context.mutex);
    // An empty bearer is refused before either lookup; otherwise a Google access token or a live
    // service token is accepted.
    const bool valid = !in.bearer.empty() && (google_user(context, in.bearer) || live_service_token(context, in.bearer));
    return valid ? json_reply(200, {{"valid", true}}) : json_reply(401, {{"valid", false}});
}

Reply save_user(Context& context, const Incoming& in) {
    return as_google_user(context, in, [&] {
        const Json record = object_body(in);
        const auto id = text_member(record, "id");
        if (!id) return json_reply(400, {{"error", "invalid_request"}});
        // The whole body is stored under its id, replacing any earlier record with that id.
        context.state.user_records[*id] = record;
        if (!context.persist()) return not_saved();
        return json_reply(200, {{"success", true}});
    });
}

Reply get_user(Context& context, const Incoming& in) {
    return as_google_user(context, in, [&] {
        // One path segment, percent-encoded.
        const auto it = context.state.user_records.find(percent_decode(in.id, false));
        // An id containing '/' is not a single path segment and gets 404 even if a record matched.
        if (in.id.find('/') != std::string::npos || it == context.state.user_records.end())
            return json_reply(404, {{"error", "not_found"}});
        return Reply{200, it->second.dump(), "application/json", {}};
    });
}

Reply acknowledge(Context& context, const Incoming& in) {
    return as_google_user(context, in, [] { return json_reply(200, {{"success", true}}); });
}

Reply google_token(Context& context, const Incoming& in) {
    const auto grant_type = form_value(in.body, "grant_type");
    // A missing refresh_token becomes "", which is looked up like any other value.
    const auto refresh_token = form_value(in.body, "refresh_token").value_or("");
    const Reply refused = google_json(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
    std::lock_guard lock(context.mutex);
    const auto owner = context.state.refresh_tokens.find(refresh_token);
    // A missing grant_type is nullopt, which compares unequal to "refresh_token" and is refused.
    if (grant_type != "refresh_token" || owner == context.state.refresh_tokens.end()) return refused;
    const auto random = random_token();
    if (!random) return no_randomness();
    const std::string access = "ya29.standin-" + *random;
    // Ended ones go, so a long demo does not pile them up.
    std::erase_if(context.google_tokens, [now = Steady::now()](const auto& t) { return t.second.ends <= now; });
    // The new token carries the refresh token owner's user id and ends 3599 s from now.
    context.google_tokens[access] = {owner->second, Steady::now() + kGoogleTokenLifetime};
    context.secrets.note(access);
    // No refresh_token in the reply: Google keeps the one it was sent.
    return google_json(200, {{"access_token", access},
                             {"expires_in", kGoogleTokenLifetime.count()},
                             {"scope", kScope},
                             {"token_type", "Bearer"}});
}

Reply people_me(Context& context, const Incoming& in) {
    std::lock_guard lock(context.mutex);
    // Credentials are checked before the request itself, as Google's front end does.
    const auto user_id = google_user(context, in.bearer);
    const auto user = user_id ? context.state.users.find(*user_id) : context.state.users.end();
    if (user == context.state.users.end()) {
        Reply reply = google_json(401, {{"error",
                                         {{"code", 401},
                                          {"message", "Request had invalid authentication credentials."},
                                          {"status", "UNAUTHENTICATED"}}}});
        reply.headers.emplace_back("WWW-Authenticate",
                                   R"(Bearer realm="https://accounts.google.com/", error="invalid_token")");
        return reply;
    }
    const auto fields = form_value(in.query, "personFields").value_or("");
    // Only emptiness is checked here; the requested fields are passed unchanged to person_reply.
    if (fields.empty())
        return google_json(400, {{"error",
                                  {{"code", 400},
                                   {"message", "personFields mask is required. Please specify one or more valid paths."},
                                   {"status", "INVALID_ARGUMENT"}}}});
    const User& u = user->second;
    return google_json(200, person_reply({.id = u.id, .email = u.email, .name = u.name, .picture = u.picture}, fields));
}

}  // namespace wendrel::standin::auth
