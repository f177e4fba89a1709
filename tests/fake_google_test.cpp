// FakeGoogle against a plain libcurl client: refresh grants as the app posts
// them, the People API reached by its own name through a connect-to mapping
// (so the certificate's names are in play), scripted replies, and the
// authentication service taking a live Google token once wired to it.
#include "support/fake_google.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "support/fake_auth_service.h"
#include "support/fake_browser.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using wendrel::testing::FakeAuthService;
using wendrel::testing::FakeGoogle;
using wendrel::testing::FakeReply;
using wendrel::testing::GooglePerson;
using wendrel::testing::GoogleRoute;

// Every fake Google reply carries this content type, charset included, on refusals as well as
// successes.
constexpr const char* kJsonType = "application/json; charset=utf-8";
// The token endpoint echoes this scope, and the exact reply body checked below embeds it.
constexpr const char* kScope =
    "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile";
// What the app asks for, encoded as it sends it.
constexpr const char* kPeopleUrl =
    "https://people.googleapis.com/v1/people/me?personFields=names%2CemailAddresses%2Cphotos%2Clocales";

// error holds curl's message when the transfer itself failed. In that case status stays 0.
struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;
    std::string head;  // the reply's header lines, as received
    std::string error;

    Json json() const { return Json::parse(body, nullptr, /*allow_exceptions*/ false); }
};

struct Call {
    std::string url;
    std::string form;        // POSTed as application/x-www-form-urlencoded when not empty
    std::string bearer;      // "Authorization: Bearer …" when not empty
    std::string connect_to;  // a curl connect-to entry
};

// Used as both the write and the header callback. It appends each chunk to the std::string behind
// out and reports all of it consumed, since returning less makes curl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One libcurl request. The easy handle and every list are owned by a unique_ptr, so they are freed
// on each return path and stay alive through curl_easy_perform.
Reply perform(const Call& call) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
    Reply reply;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    // The header list exists only when a bearer is given; otherwise curl sends its default
    // headers.
    if (!call.bearer.empty())
        headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + call.bearer).c_str()));
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Setting POSTFIELDS makes the request a POST with curl's default form content type. An empty
    // form leaves it a GET.
    if (!call.form.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.form.c_str());
    if (!call.connect_to.empty()) {
        connect_to.reset(curl_slist_append(nullptr, call.connect_to.c_str()));
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    }
    // Google's names stay on this machine even if a mapping misses.
    for (const char* name : {"people.googleapis.com:443:127.0.0.1", "oauth2.googleapis.com:443:127.0.0.1"})
        resolve.reset(curl_slist_append(resolve.release(), name));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    // Only the test CA is trusted, so a certificate that lacks the requested host name fails the
    // handshake and shows up in reply.error.
    curl_easy_setopt(h, CURLOPT_CAINFO, wendrel::testing::test_pki().ca_file.c_str());
    // No proxy for any host, so a proxy set in the environment cannot take the loopback traffic.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Keeps curl from using signals for its timeout, which matters when tests run threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15'000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.head);
    if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
        reply.error = curl_easy_strerror(rc);
        return reply;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    // The content type is copied only when the reply had one. curl owns the returned string, so it
    // is copied before cleanup.
    if (char* type = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        reply.content_type = type;
    return reply;
}

// A refresh grant with the app's member order and encoding.
std::string grant_form(const std::string& refresh_token_encoded, const std::string& grant_type = "refresh_token") {
    // The token is passed in already encoded, so the cases can test how the fake decodes it.
    return "client_id=123-abc.apps.googleusercontent.com&refresh_token=" + refresh_token_encoded +
           "&grant_type=" + grant_type;
}

// The body every refused refresh grant must carry.
const Json kInvalidGrant = {{"error", "invalid_grant"}, {"error_description", "Bad Request"}};

TEST(FakeGoogle, TokenEndpointGrantsLiveTokensForAcceptedRefreshTokensOnly) {
    FakeGoogle google;
    // Percent and "+" decoding happen before the check sees the token.
    google.set_refresh_token_check([](std::string_view t) { return t == "1//good rt"; });
    EXPECT_EQ(google.token_url(), "https://127.0.0.1:" + std::to_string(google.port()) + "/token");

    // "1%2F%2Fgood+rt" decodes, with '+' as a space, to the accepted value. "1%2F%2Fgood%2Brt"
    // decodes to a literal '+' and is refused, which shows the check sees the decoded token.
    struct Case {
        const char* what;
        std::string form;
        long status;
    };
    const Case cases[] = {
        {"accepted refresh token", grant_form("1%2F%2Fgood+rt"), 200},
        {"another grant type", grant_form("1%2F%2Fgood+rt", "authorization_code"), 400},
        {"grant type left out", "client_id=x&refresh_token=1%2F%2Fgood+rt", 400},
        {"refused refresh token", grant_form("1%2F%2Fgood%2Brt"), 400},
        {"no refresh token", "client_id=x&grant_type=refresh_token", 400},
    };
    std::string token;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = perform({google.token_url(), c.form});
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.content_type, kJsonType);
        if (c.status == 400) EXPECT_EQ(reply.json(), kInvalidGrant);
        else token = reply.json().value("access_token", "");
    }
    // Issued tokens carry a fixed prefix followed by at least 20 URL-safe characters.
    EXPECT_TRUE(std::regex_match(token, std::regex(R"(ya29\.fake-[A-Za-z0-9_-]{20,})"))) << token;
    EXPECT_TRUE(google.is_live_access_token(token));
    // Liveness is an exact match: an issued token with one character appended is unknown.
    EXPECT_FALSE(google.is_live_access_token(token + "x"));

    // Google's member order, and no refresh_token on a refresh grant.
    google.set_access_lifetime(0s);
    const Reply zero = perform({google.token_url(), grant_form("1%2F%2Fgood+rt")});
    ASSERT_EQ(zero.status, 200) << zero.body;
    const std::string expired = zero.json().value("access_token", "");
    // Compared as text so member order counts: access_token, expires_in, scope, token_type, with
    // no refresh_token.
    EXPECT_EQ(zero.body, R"({"access_token":")" + expired + R"(","expires_in":0,"scope":")" + kScope +
                             R"(","token_type":"Bearer"})");
    // The new grant gives a new token. The zero-lifetime one is expired at once, while the earlier
    // one stays live.
    EXPECT_NE(expired, token);
    EXPECT_FALSE(google.is_live_access_token(expired));
    EXPECT_TRUE(google.is_live_access_token(token));

    const auto requests = google.requests();
    // The five table cases plus the zero-lifetime grant. The log keeps the form body byte for
    // byte.
    ASSERT_EQ(requests.size(), std::size(cases) + 1);
    EXPECT_EQ(requests[0].body, grant_form("1%2F%2Fgood+rt"));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");

    // A scripted outage, then Google's own answers and an empty log again.
    google.script(GoogleRoute::Token, FakeReply{503, R"({"error":"backend_error"})", {}});
    const Reply outage = perform({google.token_url(), grant_form("1%2F%2Fgood+rt")});
    EXPECT_EQ(outage.status, 503);
    EXPECT_EQ(outage.body, R"({"error":"backend_error"})");
    EXPECT_EQ(outage.content_type, kJsonType);
    // reset clears the scripts and the log, but not the tokens already issued.
    google.reset();
    EXPECT_EQ(google.request_count(), 0u);
    EXPECT_EQ(perform({google.token_url(), grant_form("1%2F%2Fgood+rt")}).status, 200);
    EXPECT_TRUE(google.is_live_access_token(token)) << "reset keeps issued tokens";

    // Without a check any non-empty refresh token will do.
    FakeGoogle open;
    EXPECT_EQ(perform({open.token_url(), grant_form("anything")}).status, 200);
    // An empty refresh token is refused even when no check is set.
    EXPECT_EQ(perform({open.token_url(), grant_form("")}).status, 400);
}

TEST(FakeGoogle, PeopleApiByItsOwnNameAnswersTheProfileToALiveTokenOnly) {
    FakeGoogle google;
    // The connect-to entry sends people.googleapis.com:443 to the fake's loopback port. curl still
    // uses that host name for TLS and Host while reaching the fake.
    EXPECT_EQ(google.people_connect_to(), "people.googleapis.com:443:127.0.0.1:" + std::to_string(google.port()));
    const std::string live = google.issue_access_token();
    // The lifetime is set to zero after the first token, so the earlier token stays live and the
    // next one is born expired.
    google.set_access_lifetime(0s);
    const std::string expired = google.issue_access_token();

    const Json unauthenticated = {{"error",
                                   {{"code", 401},
                                    {"message", "Request had invalid authentication credentials."},
                                    {"status", "UNAUTHENTICATED"}}}};
    struct Case {
        const char* what;
        std::string url;
        std::string bearer;
        long status;
    };
    const std::string people = "https://people.googleapis.com/v1/people/me";
    const Case cases[] = {
        {"live token", kPeopleUrl, live, 200},
        {"expired token", kPeopleUrl, expired, 401},
        {"never issued", kPeopleUrl, "ya29.fake-never", 401},
        {"no bearer", kPeopleUrl, "", 401},
        {"no personFields", people, live, 400},
        {"empty personFields", people + "?personFields=", live, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = perform({c.url, "", c.bearer, google.people_connect_to()});
        // A transport error here means the handshake failed, which the message puts down to the
        // certificate's names.
        ASSERT_EQ(reply.error, "") << "the certificate must name people.googleapis.com";
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.content_type, kJsonType);
        if (c.status == 401) {
            EXPECT_EQ(reply.json(), unauthenticated);
            // 401 replies also carry a WWW-Authenticate: Bearer header, found in the raw header
            // text.
            EXPECT_NE(reply.head.find("WWW-Authenticate: Bearer"), std::string::npos) << reply.head;
        }
        if (c.status == 400) {
            EXPECT_EQ(reply.json()["error"].value("status", ""), "INVALID_ARGUMENT") << reply.body;
        }
        if (c.status == 200) {
            // The full profile for the default person, with every list that kPeopleUrl asks for.
            const Json expected = Json::parse(R"({"resourceName":"people/g-1001","etag":"%EgUBAi43PRoEAQIFByIM",
                "names":[{"metadata":{"primary":true,"source":{"type":"PROFILE","id":"g-1001"}},
                          "displayName":"山田 太郎","familyName":"山田","givenName":"太郎"}],
                "emailAddresses":[{"metadata":{"primary":true,"verified":true,"source":{"type":"ACCOUNT","id":"g-1001"}},
                                   "value":"yamada@example.com"}],
                "photos":[{"metadata":{"primary":true},"url":"https://example.com/avatar/g-1001.png"}],
                "locales":[{"metadata":{"primary":true},"value":"ja"}]})");
            EXPECT_EQ(reply.json(), expected);
        }
    }
    // The first case's request. The query is recorded still encoded, and Host shows the name curl
    // was asked for, not the loopback address.
    const auto first = google.requests().at(0);
    EXPECT_EQ(first.path, "/v1/people/me");
    EXPECT_EQ(first.query, "personFields=names%2CemailAddresses%2Cphotos%2Clocales");
    EXPECT_EQ(first.header("Host"), "people.googleapis.com");

    // Only the lists asked for and present; a Latin name splits given-first.
    google.set_person({.id = "g-7", .email = "taro@example.com", .name = "Taro Q Yamada", .picture = "",
                       .locale = "en", .verified = false});
    // The fields are given unencoded and without locales. photos is asked for but must be left out
    // because the picture is empty.
    const Reply some = perform({people + "?personFields=names,emailAddresses,photos", "", live,
                                google.people_connect_to()});
    ASSERT_EQ(some.status, 200) << some.body;
    const Json body = some.json();
    EXPECT_EQ(body.value("resourceName", ""), "people/g-7");
    EXPECT_FALSE(body.contains("photos")) << "no picture";
    EXPECT_FALSE(body.contains("locales")) << "not asked for";
    // All words but the last become the given name, and the last word becomes the family name.
    EXPECT_EQ(body["names"][0].value("givenName", ""), "Taro Q");
    EXPECT_EQ(body["names"][0].value("familyName", ""), "Yamada");
    // The default of true means a missing verified flag would fail this check too.
    EXPECT_EQ(body["emailAddresses"][0]["metadata"].value("verified", true), false);

    google.script(GoogleRoute::People, FakeReply{500, "", {}});
    EXPECT_EQ(perform({kPeopleUrl, "", live, google.people_connect_to()}).status, 500);
}

TEST(FakeGoogle, WiredAuthServiceTakesLiveGoogleTokensAndRefusesOthers) {
    FakeGoogle google;
    FakeAuthService auth;
    // The auth service checks Google bearers through the fake's liveness test, so only tokens
    // FakeGoogle issued that have not expired pass.
    auth.set_google_token_check([&google](std::string_view t) { return google.is_live_access_token(t); });
    const std::string live = google.issue_access_token();
    google.set_access_lifetime(0s);
    const std::string expired = google.issue_access_token();
    // A token minted by the auth fake itself, valid for one minute.
    const std::string service_token =
        auth.mint_token(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 60s);

    struct Case {
        const char* path;
        std::string bearer;
        long status;
    };
    // verify accepts both kinds of token. The refresh, users, events and sync routes take a live
    // Google token and refuse an expired or unknown one, including the bearer that passed refresh
    // when no check was set.
    const Case cases[] = {
        {"/api/v1/auth/verify", live, 200},
        {"/api/v1/auth/verify", service_token, 200},
        {"/api/v1/auth/verify", expired, 401},
        {"/auth/google/refresh", live, 200},
        {"/auth/google/refresh", expired, 401},
        {"/auth/google/refresh", "ya29.google-access", 401},
        {"/api/v1/users", live, 200},
        {"/api/v1/users", expired, 401},
        {"/api/v1/events", live, 200},
        {"/api/v1/events", "ya29.google-access", 401},
        {"/api/v1/sync", live, 200},
        {"/api/v1/sync", expired, 401},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.path);
        // Every case posts the same body, so only the route and the bearer vary.
        auto reply = wendrel::testing::json_request("POST", auth.base_url() + c.path, R"({"id":"g-1001"})", c.bearer);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->status, c.status) << reply->body;
    }
    // Reading a user with an expired Google token is refused as well.
    const auto user = wendrel::testing::json_request("GET", auth.base_url() + "/api/v1/users/g-1001", "", expired);
    ASSERT_TRUE(user.has_value()) << user.error();
    EXPECT_EQ(user->status, 401);
}

}  // namespace
