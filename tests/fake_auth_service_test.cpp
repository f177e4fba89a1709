// The authentication-service fake and the test browser against each other,
// with a loopback listener standing where the app's will be: a whole sign-in
// round, single-use codes, the minted tokens, scripted replies and the record
// of requests.
#include "support/fake_auth_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/callback_listener.h"
#include "support/fake_browser.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using wendrel::testing::AuthRoute;
using wendrel::testing::AuthUser;
using wendrel::testing::CallbackListener;
using wendrel::testing::Consent;
using wendrel::testing::FakeAuthService;
using wendrel::testing::FakeReply;
using wendrel::testing::http_get;
using wendrel::testing::mint_service_token;
using wendrel::testing::visit_consent;

// Status 0 with an empty body means the request itself failed, because send returns a default
// Reply. A status check therefore also catches transport errors.
struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;

    // Parsing never throws here. A body that is not JSON gives a discarded value, which compares
    // unequal to any expected object, so the EXPECT fails without an exception.
    Json json() const { return Json::parse(body, nullptr, /*allow_exceptions*/ false); }
};

// A request as the app sends one: a JSON body, a bearer only when given.
Reply send(const std::string& method, const std::string& url, const std::string& body = "{}",
           const std::string& bearer = "") {
    wendrel::testing::BrowserOptions options;
    options.timeout = 15s;
    // A GET goes out with an empty body even when the caller passes one. This lets the
    // table-driven tests hand every case the same body.
    auto r = wendrel::testing::json_request(method, url, method == "GET" ? "" : body, bearer, options);
    // A failed request turns into a zero-status Reply, and the error detail from json_request is
    // dropped.
    if (!r) return {};
    return {r->status, r->body, r->content_type};
}

// dump() serialises compactly before the body is sent.
Reply post(const std::string& url, const Json& body, const std::string& bearer = "") {
    return send("POST", url, body.dump(), bearer);
}

// The fake's own origin: "https://127.0.0.1:<port>", where the consent page is.
std::string origin_of(const FakeAuthService& auth) { return "https://127.0.0.1:" + std::to_string(auth.port()); }

// Decodes unpadded base64url. Each character adds six bits to acc, and whenever eight or more bits
// are pending the top byte is emitted. Three characters of values 19, 22 and 4 emit one byte after
// the second character and one after the third, leaving two bits that are discarded. Only the low
// bits matter, because unsigned shifts drop the high ones. Any '=' or other character outside the
// alphabet makes the whole result nullopt, which is how parts_of rejects padded tokens.
std::optional<std::string> from_base64url(const std::string& text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (const char c : text) {
        const auto v = kAlphabet.find(c);
        if (v == std::string::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Empty pieces are kept. "a..b" gives {"a", "", "b"}, an empty text gives one empty string, and a
// trailing separator gives a final empty part. That is why a token ending in '.' still counts as
// three parts.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + 1)
        parts.push_back(text.substr(at, next - at));
    parts.push_back(text.substr(at));
    return parts;
}

// Returns the still percent-encoded value of the first pair whose name matches exactly up to '='.
// "state=" yields an empty string, and a missing name yields nullopt.
std::optional<std::string> query_value(const std::string& query, const std::string& name) {
    for (const std::string& part : split(query, '&')) {
        if (part.starts_with(name + "=")) return part.substr(name.size() + 1);
    }
    return std::nullopt;
}

// Checks only the alphabet and a length of at least 32, not randomness. Uniqueness is tested
// separately by comparing two attempts.
bool url_safe_random(const std::string& text) {
    return std::regex_match(text, std::regex("[A-Za-z0-9_-]{32,}"));
}

// The three parts of a service token, decoded; fails the test when any is not base64url.
struct TokenParts {
    Json header;
    Json payload;
    // The decoded payload bytes as received, so a test can compare exact member order and spacing,
    // which parsed JSON would hide.
    std::string payload_text;
    std::string signature;
};

// A wrong part count or a bad encoding is recorded with EXPECT, and an empty TokenParts is
// returned. The caller's later checks then fail instead of reading garbage. The signature is kept
// still encoded.
TokenParts parts_of(const std::string& token) {
    const auto parts = split(token, '.');
    EXPECT_EQ(parts.size(), 3u) << token;
    if (parts.size() != 3) return {};
    const auto header = from_base64url(parts[0]);
    const auto payload = from_base64url(parts[1]);
    EXPECT_TRUE(header && payload) << "not base64url without padding: " << token;
    if (!header || !payload) return {};
    return {Json::parse(*header, nullptr, false), Json::parse(*payload, nullptr, false), *payload, parts[2]};
}

// Truncated to whole seconds. The test takes one reading before the exchanges and one after, to
// bracket the token's iat.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One sign-in attempt as the start route returns it. Every field is empty when the reply is not a
// JSON object.
struct Attempt {
    std::string auth_url;
    std::string state;
    std::string code_verifier;
};

// A non-200 reply is recorded as a failure but is still parsed. A body that is not an object gives
// an empty Attempt.
Attempt start(const FakeAuthService& auth, const std::string& redirect_uri) {
    const Reply reply = post(auth.base_url() + "/auth/google/start", {{"redirect_uri", redirect_uri}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json body = reply.json();
    if (!body.is_object()) return {};
    return {body.value("auth_url", ""), body.value("state", ""), body.value("code_verifier", "")};
}

TEST(FakeAuthService, BrowserRoundGivesACodeThatExchangesOnceForTheAttemptsVerifierAndRedirect) {
    FakeAuthService auth;
    CallbackListener app;
    // Two attempts share one listener, so the exchange cases can pair this attempt's code with the
    // other attempt's verifier or state.
    const Attempt attempt = start(auth, app.redirect_uri());
    const Attempt other = start(auth, app.redirect_uri());

    EXPECT_TRUE(url_safe_random(attempt.state)) << attempt.state;
    EXPECT_TRUE(url_safe_random(attempt.code_verifier)) << attempt.code_verifier;
    EXPECT_NE(attempt.state, other.state);
    EXPECT_NE(attempt.code_verifier, other.code_verifier);
    // The consent URL carries only the state, which is how the consent visit is tied back to this
    // attempt.
    EXPECT_EQ(attempt.auth_url, origin_of(auth) + "/consent?state=" + attempt.state);

    // The test browser follows the approve link and the redirect to the listener. callback_url is
    // where the fake sent it, and callback is the listener's own reply.
    const auto visit = visit_consent(attempt.auth_url, Consent::Approve);
    ASSERT_TRUE(visit.has_value()) << visit.error();
    EXPECT_EQ(visit->callback.status, 200);
    EXPECT_EQ(visit->callback.content_type, "text/html; charset=utf-8");
    ASSERT_TRUE(visit->callback_url.starts_with(app.redirect_uri() + "?")) << visit->callback_url;
    // Strips the redirect address and the '?', leaving the query. The listener must have received
    // exactly one request, carrying that same query.
    const std::string query = visit->callback_url.substr(app.redirect_uri().size() + 1);
    EXPECT_EQ(app.queries(), std::vector<std::string>{query});
    const std::string code = query_value(query, "code").value_or("");
    EXPECT_TRUE(url_safe_random(code)) << query;
    EXPECT_EQ(query_value(query, "state"), attempt.state);

    const std::string exchange = auth.base_url() + "/auth/google/callback";
    const auto body = [&](std::string c, std::string verifier, std::string redirect, std::string state) {
        return Json{{"code", c}, {"code_verifier", verifier}, {"redirect_uri", redirect}, {"state", state}};
    };
    struct Case {
        const char* what;
        Json body;
        long status;
    };
    // In this order: refusals do not use the code up, the success does.
    const Case cases[] = {
        {"another attempt's verifier", body(code, other.code_verifier, app.redirect_uri(), attempt.state), 400},
        {"another redirect", body(code, attempt.code_verifier, "http://127.0.0.1:1/callback", attempt.state), 400},
        {"another attempt's state", body(code, other.code_verifier, app.redirect_uri(), other.state), 400},
        {"a code never issued", body(other.state, attempt.code_verifier, app.redirect_uri(), attempt.state), 400},
        {"verifier left out", Json{{"code", code}, {"redirect_uri", app.redirect_uri()}, {"state", attempt.state}},
         400},
        {"all of this attempt", body(code, attempt.code_verifier, app.redirect_uri(), attempt.state), 200},
        {"the same again", body(code, attempt.code_verifier, app.redirect_uri(), attempt.state), 400},
    };
    // Filled only by the single 200 case. If that case fails, tokens stays null and the is_object
    // assertion reports it.
    Json tokens;
    const std::int64_t before = unix_now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = post(exchange, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Every refusal case expects the same invalid_grant body, whichever field was wrong.
        if (c.status == 400) EXPECT_EQ(reply.json(), Json({{"error", "invalid_grant"}}));
        else tokens = reply.json();
    }
    const std::int64_t after = unix_now();

    ASSERT_TRUE(tokens.is_object());
    EXPECT_EQ(tokens.value("token_type", ""), "Bearer");
    EXPECT_EQ(tokens.value("expires_in", 0), 3600);
    EXPECT_TRUE(tokens.value("refresh_token", "").starts_with("1//standin-")) << tokens.dump();
    EXPECT_EQ(tokens["user"], Json({{"id", "g-1001"},
                                    {"email", "yamada@example.com"},
                                    {"name", "山田 太郎"},
                                    {"picture", "https://example.com/avatar/g-1001.png"},
                                    {"verified_email", true},
                                    {"locale", "ja"}}));

    const std::string token = tokens.value("access_token", "");
    const TokenParts parts = parts_of(token);
    EXPECT_EQ(parts.header, Json({{"alg", "HS256"}, {"typ", "JWT"}}));
    ASSERT_TRUE(parts.payload.is_object()) << token;
    EXPECT_EQ(parts.payload.size(), 5u) << parts.payload.dump();  // sub, email, name, exp, iat; no aud
    EXPECT_EQ(parts.payload.value("sub", ""), "g-1001");
    EXPECT_EQ(parts.payload.value("email", ""), "yamada@example.com");
    EXPECT_EQ(parts.payload.value("name", ""), "山田 太郎");
    const std::int64_t iat = parts.payload.value("iat", std::int64_t{0});
    // iat must lie between the two truncated readings. An iat made in the same second as the first
    // reading therefore still passes.
    EXPECT_TRUE(iat >= before && iat <= after) << iat;
    // exp is iat plus the same 3600 seconds reported as expires_in.
    EXPECT_EQ(parts.payload.value("exp", std::int64_t{0}), iat + 3600);
    EXPECT_FALSE(parts.signature.empty());
    // The fake's own verify route accepts the minted access token as a bearer.
    EXPECT_EQ(post(auth.base_url() + "/api/v1/auth/verify", Json::object(), token).status, 200);
}

TEST(FakeAuthService, ConsentPagesAnswerIssuedStatesOnlyAndEchoNothingElse) {
    FakeAuthService auth;
    // The demo user is written into the page, escaped.
    auth.set_user({.id = "g-7", .email = "a&b@example.com", .name = "<b>佐藤 \"花子\"</b>", .picture = ""});
    CallbackListener app;
    const Attempt attempt = start(auth, app.redirect_uri());

    const auto page = http_get(attempt.auth_url);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    // Since "<b>" must be absent from the whole page, no part of the name can have gone out
    // unescaped. The quotes and the '&' in the email must appear as entities.
    EXPECT_NE(page->body.find("&lt;b&gt;佐藤 &quot;花子&quot;&lt;/b&gt;"), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("a&amp;b@example.com"), std::string::npos) << page->body;
    EXPECT_EQ(page->body.find("<b>"), std::string::npos) << page->body;
    // The links are relative, so from /consent they resolve to /consent/approve and /consent/deny
    // on the fake's origin. Each link carries the issued state.
    EXPECT_NE(page->body.find("href=\"consent/approve?state=" + attempt.state + "\">許可</a>"), std::string::npos);
    EXPECT_NE(page->body.find("href=\"consent/deny?state=" + attempt.state + "\">キャンセル</a>"), std::string::npos);

    const auto denied = visit_consent(attempt.auth_url, Consent::Deny);
    ASSERT_TRUE(denied.has_value()) << denied.error();
    // Denying still redirects to the listener, with error=access_denied and the state but no code.
    EXPECT_EQ(denied->callback_url, app.redirect_uri() + "?error=access_denied&state=" + attempt.state);
    EXPECT_EQ(denied->callback.status, 200);

    // A state the service did not give out, or none: refused as plain text
    // that repeats nothing of the request.
    for (const char* path : {"/consent", "/consent/approve", "/consent/deny"}) {
        // The queries are an encoded script tag, no query, an empty state, a wrongly cased
        // parameter name, and the real state with a character appended. Each must be refused on
        // all three consent paths.
        for (const std::string& query : std::vector<std::string>{"?state=%3Cscript%3Enope", "", "?state=", "?State=" + attempt.state,
                                        "?state=" + attempt.state + "x"}) {
            SCOPED_TRACE(std::string(path) + query);
            const auto reply = http_get(origin_of(auth) + path + query);
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(reply->status, 400);
            EXPECT_EQ(reply->content_type, "text/plain; charset=utf-8");
            // No Location header, so a refused consent request never redirects.
            EXPECT_EQ(reply->location, "");
            // Neither the encoded tag's text nor the real state may be echoed in the refusal body.
            EXPECT_EQ(reply->body.find("nope"), std::string::npos) << reply->body;
            EXPECT_EQ(reply->body.find(attempt.state), std::string::npos) << reply->body;
        }
    }

    // Without a loopback redirect address nothing is started.
    for (const std::string body : {"{}", R"({"redirect_uri":8123})", "redirect_uri=http://127.0.0.1:8123/callback",
                                   R"({"redirect_uri":"https://example.com/callback"})",
                                   R"({"redirect_uri":"http://127.0.0.1.example.com/callback"})"}) {
        // The bodies are: no redirect, a non-string redirect, a form-encoded body instead of JSON,
        // a host that is not loopback, and a host that only begins with 127.0.0.1. send posts each
        // raw string, so malformed JSON reaches the fake.
        SCOPED_TRACE(body);
        const Reply reply = send("POST", auth.base_url() + "/auth/google/start", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json(), Json({{"error", "invalid_request"}}));
    }
}

TEST(FakeAuthService, VerifyAcceptsTokensMintedHereUntilTheirExp) {
    FakeAuthService auth;
    // Floored to whole seconds, so the exp and iat computed below match the integer claims
    // exactly.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string good = auth.mint_token(now + 60s);
    const auto parts = split(good, '.');
    ASSERT_EQ(parts.size(), 3u);

    // The free function: the claims as given, in this shape.
    const std::string made = mint_service_token({"u-9", "u9@example.com", "鈴木", now - 10s, now - 70s}, "key");
    // The floored count is in seconds, giving the exact numbers expected: exp is t − 10 and iat is
    // t − 70.
    const std::int64_t t = now.time_since_epoch().count();
    // The payload must be compact JSON with members in the order sub, email, name, exp, iat. It is
    // compared as text so that order and spacing count.
    EXPECT_EQ(parts_of(made).payload_text, R"({"sub":"u-9","email":"u9@example.com","name":"鈴木","exp":)" +
                                               std::to_string(t - 10) + R"(,"iat":)" + std::to_string(t - 70) + "}");
    // No padding character may appear anywhere in the token.
    EXPECT_EQ(made.find('='), std::string::npos) << made;

    // The refresh route's token under a lifetime that has already run out.
    auth.set_token_lifetime(-60s);
    // With a lifetime of −60 s the refreshed token is born expired. This Google-looking bearer
    // gets a 200 here because no Google token check is set in this test.
    const Reply refreshed = post(auth.base_url() + "/auth/google/refresh", Json::object(), "ya29.google-access");
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_FALSE(refreshed.json().contains("refresh_token")) << refreshed.body;
    // A negative lifetime is reported as expires_in 0, not as a negative number.
    EXPECT_EQ(refreshed.json().value("expires_in", -1), 0);

    struct Case {
        const char* what;
        std::string bearer;
        long status;
    };
    // The spliced case pairs this token's header and signature with the other token's payload, so
    // only a signature check over the payload refuses it. The empty-signature case depends on
    // split keeping the trailing empty part.
    const Case cases[] = {
        {"minted here, 60 s left", good, 200},
        {"minted here, expired", auth.mint_token(now - 1s), 401},
        {"expired by the lifetime", refreshed.json().value("access_token", ""), 401},
        {"signed with another key",
         mint_service_token({"g-1001", "yamada@example.com", "山田 太郎", now + 60s, now}, "another key"), 401},
        {"another payload under this signature",
         parts[0] + "." + split(made, '.')[1] + "." + parts[2], 401},
        {"two parts", parts[0] + "." + parts[1], 401},
        {"empty signature", parts[0] + "." + parts[1] + ".", 401},
        {"not a token", "ya29.google-access", 401},
        {"no bearer", "", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = post(auth.base_url() + "/api/v1/auth/verify", Json::object(), c.bearer);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Refusals are still JSON: the body is {"valid": …} matching the status.
        EXPECT_EQ(reply.json(), Json({{"valid", c.status == 200}}));
    }
}

TEST(FakeAuthService, ScriptedRepliesReplaceTheAnswersAndEveryRequestIsRecordedAsSent) {
    FakeAuthService auth;
    struct Case {
        AuthRoute route;
        const char* method;
        const char* path;
        FakeReply reply;
    };
    // This access token has only two dot-separated parts. A scripted body is returned as given,
    // even one the fake would never mint.
    const std::string two_part_token = R"({"access_token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0","user":{}})";
    // The paths are written from the origin with /prod spelled out. Requests sent through base_url
    // are recorded with the same prefix, so base_url ends in /prod.
    const Case cases[] = {
        {AuthRoute::Start, "POST", "/prod/auth/google/start", {200, R"({"auth_url":"https://127.0.0.1:1/x"})", {}}},
        {AuthRoute::Callback, "POST", "/prod/auth/google/callback", {200, two_part_token, {}}},
        {AuthRoute::Refresh, "POST", "/prod/auth/google/refresh", {500, "", {}}},
        {AuthRoute::GetUser, "GET", "/prod/api/v1/users/anyone", {200, R"({"id":"anyone"})", {}}},
        {AuthRoute::Health, "GET", "/prod/health", {503, R"({"status":"down"})", {}}},
    };
    // Every script is set before any request, so each reply below also shows that one route's
    // script does not answer for another route.
    for (const Case& c : cases) auth.script(c.route, c.reply);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply reply = send(c.method, origin_of(auth) + c.path);
        EXPECT_EQ(reply.status, c.reply.status);
        EXPECT_EQ(reply.body, c.reply.body);
    }

    // Unscripted routes keep their own answers; reset brings all of them back.
    EXPECT_EQ(send("POST", auth.base_url() + "/api/v1/events", "{}", "t").status, 200);
    // reset clears the scripts and the request log together.
    auth.reset();
    EXPECT_EQ(auth.request_count(), 0u);
    // JSON with extra spaces, so the recorded body can be checked as the exact bytes sent rather
    // than a re-serialisation.
    const std::string raw = "{ \"redirect_uri\" : \"http://127.0.0.1:8123/callback\" }";
    const Reply started = send("POST", auth.base_url() + "/auth/google/start", raw);
    EXPECT_EQ(started.status, 200);
    EXPECT_TRUE(started.json().contains("state")) << started.body;
    EXPECT_EQ(send("GET", auth.base_url() + "/health").status, 200);

    const auto requests = auth.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/prod/auth/google/start");
    EXPECT_EQ(requests[0].body, raw);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // An absent header reads back as an empty string. Here it shows that no Authorization was sent
    // when the bearer was empty.
    EXPECT_EQ(requests[0].header("Authorization"), "");
    // target is the request target as sent; with no query it equals the path.
    EXPECT_EQ(requests[1].target, "/prod/health");
}

TEST(FakeAuthService, UsersAreKeptByIdAndTheAccountRoutesWantABearer) {
    FakeAuthService auth;
    const std::string users = auth.base_url() + "/api/v1/users";
    // The id holds a slash, a space and a non-ASCII letter, and some fields are null. The record
    // must read back member for member.
    const Json record = {{"email", "x@example.com"}, {"id", "a/b ü"},       {"locale", nullptr},
                         {"name", "X"},              {"picture", nullptr}, {"updated_at", "2025-01-06T00:00:00+00:00"},
                         {"verified_email", true}};
    ASSERT_EQ(post(users, record, "google-access").json(), Json({{"success", true}}));

    // A percent-encoded slash keeps the id in one segment, so it matches. A literal slash splits
    // it into two segments, so nothing is found.
    struct Case {
        const char* what;
        std::string method;
        std::string url;
        std::string bearer;
        long status;
    };
    const Case cases[] = {
        {"the id as one segment", "GET", users + "/a%2Fb%20%C3%BC", "google-access", 200},
        {"an id never saved", "GET", users + "/g-404", "google-access", 404},
        {"the id as two segments", "GET", users + "/a/b%20%C3%BC", "google-access", 404},
        {"no bearer: read", "GET", users + "/a%2Fb%20%C3%BC", "", 401},
        {"no bearer: save", "POST", users, "", 401},
        {"no bearer: event", "POST", auth.base_url() + "/api/v1/events", "", 401},
        {"no bearer: refresh", "POST", auth.base_url() + "/auth/google/refresh", "", 401},
        {"an event", "POST", auth.base_url() + "/api/v1/events", "google-access", 200},
        {"the health check needs none", "GET", auth.base_url() + "/health", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Non-GET cases post the record itself, so the bearer-less save can be refused only for
        // lacking a bearer.
        const Reply reply = send(c.method, c.url, c.method == "GET" ? "" : record.dump(), c.bearer);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Only successful reads of a user are compared against the saved record.
        if (c.status == 200 && c.method == "GET" && c.url.starts_with(users)) {
            EXPECT_EQ(reply.json(), record);
        }
    }
}

}  // namespace
