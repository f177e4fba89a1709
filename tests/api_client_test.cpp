// The HTTPS client against loopback fakes over real TLS: status mapping and
// texts, log lines, transport failures, request building, redaction,
// retries, and that waiting requests never hold the runtime's workers.
#include "shared/api_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/runtime.h"
#include "support/https_fake.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using wendrel::shared::ApiClient;
using wendrel::shared::Headers;
using wendrel::shared::HttpMethod;
using wendrel::shared::HttpResult;
using wendrel::testing::FakeReply;
using wendrel::testing::HttpsFake;
using wendrel::testing::run_task;
using wendrel::testing::LogCapture;
namespace json = wendrel::json;

constexpr std::string_view kTarget = "tidewell_lib::shared::api_client";

class ClientEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        wendrel::testing::use_loopback_https();
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

ApiClient client_for(const std::string& base_url) {
    auto client = ApiClient::create(base_url);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
}

ApiClient test_client(const std::string& base_url, ApiClient::Options options) {
    auto client = ApiClient::create_for_test(base_url, options);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
}

// This module's lines as "LEVEL message".
std::vector<std::string> client_lines(const LogCapture& capture) { return capture.events_of(kTarget); }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- statuses and bodies ---------------------------------------------------------

struct StatusCase {
    const char* name;
    int status;
    std::string body;
    std::optional<int> ok_status;        // success expected
    std::string ok_body;                 // compact JSON of the success value
    std::string failure;                 // expected text otherwise
    std::optional<int> failure_status;   // HttpFailure::status
    std::vector<std::string> lines;      // after "HTTPリクエスト試行 1/1"
};

const std::string kParseEmpty = "レスポンスの解析に失敗しました: error decoding response body: empty body";

std::vector<StatusCase> status_cases() {
    return {
        {"200 JSON", 200, R"({"id":7,"name":"x"})", 200, R"({"id":7,"name":"x"})", "", std::nullopt,
         {"DEBUG HTTPレスポンス受信: status=200 OK", "INFO APIレスポンス受信: status=200",
          R"(DEBUG レスポンスボディ: Object {"id": Number(7), "name": String("x")})"}},
        {"201 JSON", 201, R"([1,"a"])", 201, R"([1,"a"])", "", std::nullopt,
         {"DEBUG HTTPレスポンス受信: status=201 Created", "INFO APIレスポンス受信: status=201",
          R"(DEBUG レスポンスボディ: Array [Number(1), String("a")])"}},
        {"204", 204, "", std::nullopt, "", kParseEmpty, std::nullopt,
         {"DEBUG HTTPレスポンス受信: status=204 No Content", "INFO APIレスポンス受信: status=204",
          "ERROR " + kParseEmpty}},
        {"200 empty", 200, "", std::nullopt, "", kParseEmpty, std::nullopt,
         {"DEBUG HTTPレスポンス受信: status=200 OK", "INFO APIレスポンス受信: status=200", "ERROR " + kParseEmpty}},
        {"200 not JSON", 200, "<html>ok</html>", std::nullopt, "",
         "レスポンスの解析に失敗しました: error decoding response body: syntax error at byte 1", std::nullopt,
         {"DEBUG HTTPレスポンス受信: status=200 OK", "INFO APIレスポンス受信: status=200",
          "ERROR レスポンスの解析に失敗しました: error decoding response body: syntax error at byte 1"}},
        {"200 truncated JSON", 200, R"({"a":[1,2)", std::nullopt, "",
         "レスポンスの解析に失敗しました: error decoding response body: unexpected end of input at byte 10",
         std::nullopt,
         {"DEBUG HTTPレスポンス受信: status=200 OK", "INFO APIレスポンス受信: status=200",
          "ERROR レスポンスの解析に失敗しました: error decoding response body: unexpected end of input at byte 10"}},
        {"302", 302, R"({"moved":true})", std::nullopt, "", "サーバーエラー: 302 Found", 302,
         {"DEBUG HTTPレスポンス受信: status=302 Found", "WARN サーバーエラー: 302 Found - リトライします",
          "ERROR 全てのリトライが失敗しました: サーバーエラー: 302 Found"}},
        {"401", 401, R"({"error":"bad token"})", std::nullopt, "", "認証に失敗しました。トークンが無効です", 401,
         {"DEBUG HTTPレスポンス受信: status=401 Unauthorized", "ERROR 認証エラー: 401 Unauthorized"}},
        {"403", 403, R"({"error":"no"})", std::nullopt, "", "アクセスが拒否されました", 403,
         {"DEBUG HTTPレスポンス受信: status=403 Forbidden", "ERROR 認可エラー: 403 Forbidden"}},
        {"404", 404, R"({"error":"none"})", std::nullopt, "", "クライアントエラー: 404 Not Found", 404,
         {"DEBUG HTTPレスポンス受信: status=404 Not Found", "ERROR クライアントエラー: 404 Not Found"}},
        {"499", 499, "", std::nullopt, "", "クライアントエラー: 499 <unknown status code>", 499,
         {"DEBUG HTTPレスポンス受信: status=499 <unknown status code>",
          "ERROR クライアントエラー: 499 <unknown status code>"}},
        {"500", 500, R"({"error":"boom"})", std::nullopt, "", "サーバーエラー: 500 Internal Server Error", 500,
         {"DEBUG HTTPレスポンス受信: status=500 Internal Server Error",
          "WARN サーバーエラー: 500 Internal Server Error - リトライします",
          "ERROR 全てのリトライが失敗しました: サーバーエラー: 500 Internal Server Error"}},
        {"503", 503, "", std::nullopt, "", "サーバーエラー: 503 Service Unavailable", 503,
         {"DEBUG HTTPレスポンス受信: status=503 Service Unavailable",
          "WARN サーバーエラー: 503 Service Unavailable - リトライします",
          "ERROR 全てのリトライが失敗しました: サーバーエラー: 503 Service Unavailable"}},
    };
}

TEST(ApiClientStatus, EachStatusGivesItsResultAndLogLines) {
    HttpsFake fake;
    const ApiClient client = client_for(fake.base_url() + "/prod/");
    for (const auto& c : status_cases()) {
        SCOPED_TRACE(c.name);
        FakeReply reply{.status = c.status, .body = c.body};
        if (c.status == 302) reply.headers = {{"Location", fake.base_url() + "/elsewhere"}};
        fake.on("GET", "/prod/desktop/record", reply);
        fake.clear_requests();

        LogCapture capture;
        const HttpResult result = run_task(client.get_with_auth("/desktop/record", "tok"));

        if (c.ok_status) {
            ASSERT_TRUE(result.has_value()) << result.error().text;
            EXPECT_EQ(result->status, *c.ok_status);
            EXPECT_EQ(json::dump_compact(result->body), c.ok_body);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text, c.failure);
            EXPECT_EQ(result.error().status, c.failure_status);
        }
        const std::vector<std::string> head = {
            "INFO APIリクエスト開始: Get " + fake.base_url() + "/prod/desktop/record",
            R"(DEBUG リクエストヘッダー: ["Authorization", "Content-Type"])",
            "DEBUG HTTPリクエスト試行 1/1",
        };
        EXPECT_EQ(client_lines(capture), concat(head, c.lines));
        // One attempt, and no redirect followed.
        EXPECT_EQ(fake.request_count(), 1u);
    }
}

// A large non-2xx body that stalls halfway would hold the call if it were
// read; the call must be over before a plain slow reply started with it.
TEST(ApiClientStatus, NonSuccessBodyIsNeverRead) {
    HttpsFake fake;
    const std::string big(512 * 1024, 'x');
    fake.on("GET", "/stalls-500", FakeReply{.status = 500, .body = big, .delay_mid_body = 3s});
    fake.on("GET", "/stalls-401", FakeReply{.status = 401, .body = big, .delay_mid_body = 3s});
    fake.on("GET", "/witness", FakeReply{.status = 200, .body = "{}", .delay_before_head = 1s});
    const ApiClient client = client_for(fake.base_url());

    for (const char* path : {"/stalls-500", "/stalls-401"}) {
        SCOPED_TRACE(path);
        std::mutex mu;
        std::vector<std::string> order;
        auto note = [&](std::string what) {
            std::lock_guard lock(mu);
            order.push_back(std::move(what));
        };
        auto stalled = std::async(std::launch::async, [&] {
            auto r = run_task(client.get_with_auth(path, "tok"));
            note("stalled");
            return r;
        });
        auto witness = std::async(std::launch::async, [&] {
            auto r = run_task(client.get_with_auth("/witness", "tok"));
            note("witness");
            return r;
        });
        const HttpResult r = stalled.get();
        ASSERT_TRUE(witness.get().has_value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, path == std::string("/stalls-500") ? 500 : 401);
        EXPECT_EQ(order, (std::vector<std::string>{"stalled", "witness"}));
    }
}

TEST(ApiClientStatus, StatusPhrasesComeFromOurTable) {
    using wendrel::shared::status_with_reason;
    EXPECT_EQ(status_with_reason(200), "200 OK");
    EXPECT_EQ(status_with_reason(418), "418 I'm a teapot");
    EXPECT_EQ(status_with_reason(499), "499 <unknown status code>");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

// --- transport failures -------------------------------------------------------------

struct TransportCase {
    const char* name;
    HttpsFake::Cert cert;
    bool closed_port;
    FakeReply reply;
    std::chrono::milliseconds timeout;
    std::string text_contains;     // in the returned text, after "リクエストエラー: "
    std::optional<std::string> kind_line;
};

TEST(ApiClientTransport, FailuresBeforeTheHeadHaveTheirKind) {
    const std::vector<TransportCase> cases = {
        {"closed port", HttpsFake::Cert::Trusted, true, {}, 10s, "error trying to connect: Couldn't connect to server",
         "接続エラー - サーバーに接続できません"},
        {"no head in time", HttpsFake::Cert::Trusted, false, FakeReply{.body = "{}", .delay_before_head = 10s}, 300ms,
         "operation timed out", "タイムアウトエラー"},
        {"certificate for another name", HttpsFake::Cert::OtherName, false, FakeReply{.body = "{}"}, 10s,
         "error trying to connect: ", "接続エラー - サーバーに接続できません"},
        {"untrusted certificate", HttpsFake::Cert::SelfSigned, false, FakeReply{.body = "{}"}, 10s,
         "error trying to connect: ", "接続エラー - サーバーに接続できません"},
        {"connection dropped", HttpsFake::Cert::Trusted, false, FakeReply{.drop_connection = true}, 10s,
         "error sending request: ", "レスポンスボディエラー"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsFake fake(c.cert);
        fake.on("GET", "/x", c.reply);
        const std::string base = c.closed_port
                                     ? "https://127.0.0.1:" + std::to_string(wendrel::testing::closed_port())
                                     : fake.base_url();
        const ApiClient client = test_client(base, {.timeout = c.timeout, .max_retries = 0, .retry_delay = 10ms});

        LogCapture capture;
        const HttpResult r = run_task(client.get_with_auth("x", "tok"));
        ASSERT_FALSE(r.has_value());
        const std::string& text = r.error().text;
        EXPECT_TRUE(text.starts_with("リクエストエラー: error sending request: ")) << text;
        EXPECT_NE(text.find(c.text_contains), std::string::npos) << text;
        EXPECT_EQ(r.error().status, std::nullopt);

        std::vector<std::string> tail = {"ERROR " + text};
        if (c.kind_line) tail.push_back("ERROR " + *c.kind_line);
        tail.push_back("ERROR 全てのリトライが失敗しました: " + text);
        const auto lines = client_lines(capture);
        ASSERT_GE(lines.size(), tail.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()), lines.end()), tail);
    }
}

TEST(ApiClientTransport, CertificateChecksAreOnWithoutTheTestTrust) {
    HttpsFake fake;
    fake.on("GET", "/x", FakeReply{.body = "{}"});
    const ApiClient client = client_for(fake.base_url());
    ASSERT_TRUE(run_task(client.get_with_auth("x", "tok")).has_value());

    wendrel::shared::set_test_trust("");
    const HttpResult r = run_task(client.get_with_auth("x", "tok"));
    wendrel::shared::set_test_trust(wendrel::testing::test_pki().ca_pem);

    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("error trying to connect"), std::string::npos) << r.error().text;
    // The handshake failed, so the fake saw only the first request.
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(ApiClientTransport, BodyStallAfterSuccessHeadIsAParseFailure) {
    HttpsFake fake;
    fake.on("GET", "/x", FakeReply{.status = 200, .body = R"({"a":"0123456789"})", .delay_mid_body = 10s});
    const ApiClient client = test_client(fake.base_url(), {.timeout = 1s, .max_retries = 0, .retry_delay = 10ms});

    LogCapture capture;
    const HttpResult r = run_task(client.get_with_auth("x", "tok"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(
        "レスポンスの解析に失敗しました: error decoding response body: operation timed out"))
        << r.error().text;
    const auto lines = client_lines(capture);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "INFO APIレスポンス受信: status=200");
    EXPECT_EQ(lines.back(), "ERROR " + r.error().text);
}

// --- construction, URL, request building ---------------------------------------------

TEST(ApiClientUrl, JoinsWithExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* endpoint;
        const char* url;
    };
    const Case cases[] = {
        {"https://h/prod/", "/desktop/record", "https://h/prod/desktop/record"},
        {"https://h/prod//", "//desktop/record", "https://h/prod/desktop/record"},
        {"https://h/prod", "desktop/record?month=2024-01", "https://h/prod/desktop/record?month=2024-01"},
        {"https://h/prod///", "", "https://h/prod/"},
        {"https://h", "a b/%zz", "https://h/a b/%zz"},  // nothing escaped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wendrel::shared::join_url(c.base, c.endpoint), c.url) << c.base << " + " << c.endpoint;
    }
}

TEST(ApiClientUrl, OnlyHttpsBaseUrlsMakeAClient) {
    for (const char* url : {"http://127.0.0.1/prod", "HTTPS://127.0.0.1/prod", "", "https:/h", " https://h"}) {
        const auto client = ApiClient::create(url);
        ASSERT_FALSE(client.has_value()) << url;
        EXPECT_EQ(client.error(), "APIサーバーのURLはHTTPS必須です");
    }
    const auto ok = ApiClient::create("https://127.0.0.1/prod/");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->base_url(), "https://127.0.0.1/prod/");
    EXPECT_EQ(ok->max_retries(), 0u);
    EXPECT_EQ(ok->retry_delay(), 1000ms);
}

// Bad headers or URLs fail as the build kind: one error line, no kind line,
// and nothing reaches the server.
TEST(ApiClientRequest, BadHeadersAndUrlsSendNothing) {
    HttpsFake fake;
    fake.on("GET", "/x", FakeReply{.body = "{}"});
    struct Case {
        const char* name;
        std::string base;
        std::string endpoint;
        Headers headers;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"CR LF in value", fake.base_url(), "x", {{"Authorization", "Bearer a\r\nX-Injected: 1"}},
         "リクエストエラー: builder error: invalid HTTP header value for Authorization"},
        {"LF in value", fake.base_url(), "x", {{"X-Test", "a\nb"}},
         "リクエストエラー: builder error: invalid HTTP header value for X-Test"},
        {"NUL in value", fake.base_url(), "x", {{"X-Test", std::string("a\0b", 3)}},
         "リクエストエラー: builder error: invalid HTTP header value for X-Test"},
        {"CR in name", fake.base_url(), "x", {{"X-Test\r\nX-Injected", "1"}},
         "リクエストエラー: builder error: invalid HTTP header name"},
        {"colon in name", fake.base_url(), "x", {{"X:Test", "1"}},
         "リクエストエラー: builder error: invalid HTTP header name"},
        {"empty name", fake.base_url(), "x", {{"", "1"}}, "リクエストエラー: builder error: invalid HTTP header name"},
        {"unparseable URL", "https://", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiClient client = client_for(c.base);
        LogCapture capture;
        const HttpResult r = run_task(client.send_request(HttpMethod::Get, c.endpoint, c.headers, std::nullopt));
        ASSERT_FALSE(r.has_value());
        if (!c.failure.empty()) {
            EXPECT_EQ(r.error().text, c.failure);
        }
        EXPECT_TRUE(r.error().text.starts_with("リクエストエラー: builder error: ")) << r.error().text;
        EXPECT_EQ(r.error().text.find("Injected"), std::string::npos);
        const auto lines = client_lines(capture);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "DEBUG HTTPリクエスト試行 1/1");
        EXPECT_EQ(lines[lines.size() - 2], "ERROR " + r.error().text);
        EXPECT_EQ(lines.back(), "ERROR 全てのリトライが失敗しました: " + r.error().text);
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(ApiClientRequest, WhatGoesOnTheWire) {
    HttpsFake fake;
    for (const char* m : {"GET", "POST", "PUT", "DELETE"}) fake.on(m, "/prod/r", FakeReply{.body = "{}"});
    const ApiClient client = client_for(fake.base_url() + "/prod");
    const json::Value body = {{"b", 2}, {"a", "é"}};

    ASSERT_TRUE(run_task(client.get_with_auth("r?x=1", "t1")).has_value());
    ASSERT_TRUE(run_task(client.post_json("r", "t2", body)).has_value());
    ASSERT_TRUE(run_task(client.put_json("r", "t3", body)).has_value());
    ASSERT_TRUE(run_task(client.delete_with_auth("r", "t4")).has_value());
    // No Content-Type in the list: JSON is named for a body, nothing (not a form type) without one.
    ASSERT_TRUE(run_task(client.send_request(HttpMethod::Post, "r", {{"X-Dup", "1"}, {"X-Dup", "2"}}, body)).has_value());
    ASSERT_TRUE(run_task(client.send_request(HttpMethod::Post, "r", {}, std::nullopt)).has_value());
    ASSERT_TRUE(run_task(client.send_request(HttpMethod::Put, "r", {{"content-type", "text/plain"}}, body)).has_value());

    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 7u);
    struct Expect {
        const char* method;
        const char* target;
        const char* authorization;
        const char* content_type;
        const char* body;
    };
    const Expect expect[] = {
        {"GET", "/prod/r?x=1", "Bearer t1", "application/json", ""},
        {"POST", "/prod/r", "Bearer t2", "application/json", R"({"a":"é","b":2})"},
        {"PUT", "/prod/r", "Bearer t3", "application/json", R"({"a":"é","b":2})"},
        {"DELETE", "/prod/r", "Bearer t4", "application/json", ""},
        {"POST", "/prod/r", "", "application/json", R"({"a":"é","b":2})"},
        {"POST", "/prod/r", "", "", ""},
        {"PUT", "/prod/r", "", "text/plain", R"({"a":"é","b":2})"},
    };
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = reqs[i];
        EXPECT_EQ(r.method, expect[i].method);
        EXPECT_EQ(r.target, expect[i].target);
        EXPECT_EQ(r.header("Authorization"), expect[i].authorization);
        EXPECT_EQ(r.header("Content-Type"), expect[i].content_type);
        EXPECT_EQ(r.body, expect[i].body);
        EXPECT_EQ(r.header("User-Agent"), "wendrel-desktop/1.0");
        EXPECT_EQ(r.header("Expect"), "");
        int content_types = 0;
        for (const auto& [k, v] : r.headers) content_types += (k == "Content-Type" || k == "content-type");
        EXPECT_LE(content_types, 1);
    }
    std::vector<std::string> dups;
    for (const auto& [k, v] : reqs[4].headers)
        if (k == "X-Dup") dups.push_back(v);
    EXPECT_EQ(dups, (std::vector<std::string>{"1", "2"}));
}

// --- credentials in the log -------------------------------------------------------

TEST(ApiClientLog, NoCredentialValueReachesAnyLine) {
    HttpsFake fake;
    fake.on("POST", "/auth/google/callback", FakeReply{.body = R"({
        "access_token": "S3-reply-access",
        "refresh_token": "S3-reply-refresh",
        "user": {"id_token": "S3-reply-id", "name": "Taro", "api_jwt_token": "S3-reply-jwt",
                 "idToken": "S3-reply-camel-id", "apiJwtToken": "S3-reply-camel-jwt"},
        "sessions": [{"turso_auth_token": "S3-reply-turso", "expires_in": 3600}]})"});
    const json::Value body = {
        {"code", "S3-code"},
        {"code_verifier", "S3-verifier"},
        {"state", "visible-state"},
        {"outer", {{"refresh_token", "S3-nested-refresh"}, {"list", {{{"access_token", "S3-deep-access"}}}}}},
        {"turso_auth_token", "S3-turso"},
        {"client_secret", "S3-client-secret"},
        {"password", "S3-password"},
        // The page's spelling of the same names.
        {"accessToken", "S3-camel-access"},
        {"refreshToken", "S3-camel-refresh"},
        {"codeVerifier", "S3-camel-verifier"},
        {"nested", {{"tursoAuthToken", "S3-camel-turso"}}},
    };
    // libcurl reads a login into both, the second although its authority looks empty.
    for (const std::string slashes : {"//", "///"}) {
        SCOPED_TRACE("https:" + slashes);
        const std::string base = "https:" + slashes + "someone:S3-userinfo-pass@127.0.0.1:" + std::to_string(fake.port());
        const ApiClient client = client_for(base);

        LogCapture capture("debug");
        const HttpResult r = run_task(client.post_json("auth/google/callback", "S3-bearer", body));
        ASSERT_TRUE(r.has_value()) << r.error().text;

        const auto lines = capture.lines();
        for (const auto& line : lines) EXPECT_EQ(line.find("S3-"), std::string::npos) << line;
        // The bodies were logged, with their harmless members, and the URL without userinfo.
        EXPECT_TRUE(capture.contains("visible-state"));
        EXPECT_TRUE(capture.contains(R"("name": String("Taro"))"));
        EXPECT_TRUE(capture.contains(R"("code_verifier": <redacted, length 11>)"));
        EXPECT_TRUE(capture.contains(R"("accessToken": <redacted, length 15>)"));
        EXPECT_TRUE(capture.contains("APIリクエスト開始: Post https://127.0.0.1:" + std::to_string(fake.port()) +
                                     "/auth/google/callback"));
    }
}

TEST(ApiClientLog, WithoutUserinfoDropsWhatCurlWouldSendAsALogin) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        // No login: as written, whatever curl would normalise.
        {"https://h/prod", "https://h/prod"},
        {"https://H:443/a/../b?x=1#f", "https://H:443/a/../b?x=1#f"},
        {"https://h", "https://h"},
        {"https://h/a?next=x@y", "https://h/a?next=x@y"},
        // A login, however it is spelled.
        {"https://user:pw@h/prod", "https://h/prod"},
        {"https:///user:pw@h/prod", "https://h/prod"},
        {"HTTPS://user@h:8443/p?q=1", "https://h:8443/p?q=1"},
        {"https://user:p;opt@h/", "https://h/"},
        {"https://%75ser:pw@[::1]:9/x", "https://[::1]:9/x"},
        // curl guesses a scheme here, "https" being the user.
        {"https:user:pw@h/p", "http://h/p"},
        // Not a URL to curl: still no login, wherever the password ends.
        {"https://a@b@c/p", "https://c/p"},
        {"https://user:pa#ss@host/prod", "https://host/prod"},
        {"https:/u:pw@/x@host/", "https:/host/"},
        {"a@b@c d", "c d"},
        // Before the first ":" only a scheme is kept, never a login.
        {"x@t:@8", "8"},
        {"https://a:b@//c:d@host/", "https://host/"},
        {"https:////user:pw@h/p", "https:////h/p"},
        {"no url at all", "no url at all"},
    };
    for (const Case& c : cases) EXPECT_EQ(wendrel::shared::without_userinfo(c.url), c.shown) << c.url;
}

TEST(ApiClientLog, DebugFormNamesEveryMember) {
    const json::Value v = json::Value::parse(
        R"({"n":null,"b":false,"f":2.5,"s":"a\"b\n","a":[],"o":{"my_token":5,"code":"xyz"}})");
    EXPECT_EQ(wendrel::shared::debug_redacted(v),
              R"(Object {"a": Array [], "b": Bool(false), "f": Number(2.5), "n": Null, )"
              R"("o": Object {"code": <redacted, length 3>, "my_token": <redacted, length 1>}, )"
              R"("s": String("a\"b\n")})");
}

// --- retries ---------------------------------------------------------------------

TEST(ApiClientRetry, PausesGrowAndStopEarlyOnSuccessOrClientError) {
    struct Case {
        const char* name;
        std::vector<int> statuses;  // per attempt; the last repeats
        std::size_t attempts;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"server errors throughout", {503}, 3, "サーバーエラー: 503 Service Unavailable"},
        {"success on the second", {500, 200}, 2, std::nullopt},
        {"client error on the second", {502, 404}, 2, "クライアントエラー: 404 Not Found"},
        {"success at once", {200}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsFake fake;
        auto calls = std::make_shared<std::atomic<std::size_t>>(0);
        fake.on("GET", "/x", [statuses = c.statuses, calls](const wendrel::testing::FakeRequest&) {
            const std::size_t i = std::min(calls->fetch_add(1), statuses.size() - 1);
            return FakeReply{.status = statuses[i], .body = "{}"};
        });
        const ApiClient client = test_client(fake.base_url(), {.timeout = 5s, .max_retries = 2, .retry_delay = 20ms});

        LogCapture capture;
        const HttpResult r = run_task(client.get_with_auth("x", "tok"));
        EXPECT_EQ(fake.request_count(), c.attempts);
        if (c.failure) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, *c.failure);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().text;
        }

        std::vector<std::string> attempts_and_pauses;
        for (const auto& line : client_lines(capture)) {
            if (line.find("HTTPリクエスト試行") != std::string::npos || line.find("ms後にリトライします") != std::string::npos)
                attempts_and_pauses.push_back(line);
        }
        const std::vector<std::string> all = {"DEBUG HTTPリクエスト試行 1/3", "INFO 20ms後にリトライします",
                                              "DEBUG HTTPリクエスト試行 2/3", "INFO 40ms後にリトライします",
                                              "DEBUG HTTPリクエスト試行 3/3"};
        EXPECT_EQ(attempts_and_pauses,
                  std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(2 * c.attempts - 1)));
    }
}

TEST(ApiClientRetry, AllAttemptsFailingEndsWithTheLastTextUnprefixed) {
    HttpsFake fake;
    fake.on("GET", "/x", FakeReply{.status = 503});
    const ApiClient client = test_client(fake.base_url(), {.timeout = 5s, .max_retries = 1, .retry_delay = 5ms});
    LogCapture capture;
    const HttpResult r = run_task(client.get_with_auth("x", "tok"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "サーバーエラー: 503 Service Unavailable");
    EXPECT_EQ(r.error().status, 503);
    const std::string url = fake.base_url() + "/x";
    EXPECT_EQ(client_lines(capture), (std::vector<std::string>{
                                         "INFO APIリクエスト開始: Get " + url,
                                         R"(DEBUG リクエストヘッダー: ["Authorization", "Content-Type"])",
                                         "DEBUG HTTPリクエスト試行 1/2",
                                         "DEBUG HTTPレスポンス受信: status=503 Service Unavailable",
                                         "WARN サーバーエラー: 503 Service Unavailable - リトライします",
                                         "INFO 5ms後にリトライします",
                                         "DEBUG HTTPリクエスト試行 2/2",
                                         "DEBUG HTTPレスポンス受信: status=503 Service Unavailable",
                                         "WARN サーバーエラー: 503 Service Unavailable - リトライします",
                                         "ERROR 全てのリトライが失敗しました: サーバーエラー: 503 Service Unavailable",
                                     }));
}

// --- the runtime is never held by a waiting request ---------------------------------

TEST(ApiClientConcurrency, SlowRequestsDoNotHoldTheRuntime) {
    auto slow_fake = std::make_unique<HttpsFake>();
    slow_fake->on("GET", "/slow", FakeReply{.body = "{}", .delay_before_head = 2s});
    HttpsFake fast_fake;
    fast_fake.on("GET", "/fast", FakeReply{.body = R"({"fast":true})"});
    const ApiClient slow_client = client_for(slow_fake->base_url());
    const ApiClient fast_client = client_for(fast_fake.base_url());

    // More slow requests than the runtime has workers: a design that parked a
    // worker per request would leave none for the fast one.
    const unsigned slow_count = std::max(8u, std::thread::hardware_concurrency() * 2) + 4;
    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<unsigned> slow_done{0};
    std::promise<void> all_slow_done;
    std::promise<void> fast_done;

    for (unsigned i = 0; i < slow_count; ++i) {
        boost::asio::co_spawn(wendrel::shared::runtime(), slow_client.get_with_auth("slow", "tok"),
                              [&](std::exception_ptr, HttpResult) {
                                  {
                                      std::lock_guard lock(mu);
                                      order.push_back("slow");
                                  }
                                  if (++slow_done == slow_count) all_slow_done.set_value();
                              });
    }
    boost::asio::co_spawn(wendrel::shared::runtime(), fast_client.get_with_auth("fast", "tok"),
                          [&](std::exception_ptr, HttpResult r) {
                              {
                                  std::lock_guard lock(mu);
                                  order.push_back(r.has_value() ? "fast" : "fast failed");
                              }
                              fast_done.set_value();
                          });

    fast_done.get_future().wait();
    // Stopping the fake ends the slow replies at once.
    slow_fake.reset();
    all_slow_done.get_future().wait();
    std::lock_guard lock(mu);
    ASSERT_EQ(order.size(), slow_count + 1);
    EXPECT_EQ(order.front(), "fast");
}

// An abandoned call gives up its transfer instead of waiting for the reply.
TEST(ApiClientConcurrency, CancelledCallAbandonsItsRequest) {
    using namespace boost::asio::experimental::awaitable_operators;
    HttpsFake fake;
    fake.on("GET", "/slow", FakeReply{.body = "{}", .delay_before_head = 3s});
    fake.on("GET", "/witness", FakeReply{.body = "{}", .delay_before_head = 1s});
    const ApiClient client = client_for(fake.base_url());

    std::mutex mu;
    std::vector<std::string> order;
    auto abandoned = [&]() -> boost::asio::awaitable<int> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
        auto winner = co_await (client.get_with_auth("slow", "tok") || timer.async_wait(boost::asio::use_awaitable));
        std::lock_guard lock(mu);
        order.push_back(winner.index() == 1 ? "abandoned" : "slow finished");
        co_return 0;
    };
    auto witness = std::async(std::launch::async, [&] {
        auto r = run_task(client.get_with_auth("witness", "tok"));
        std::lock_guard lock(mu);
        order.push_back("witness");
        return r;
    });
    run_task(abandoned());
    witness.get();
    EXPECT_EQ(order, (std::vector<std::string>{"abandoned", "witness"}));
}

// --- health check GET ---------------------------------------------------------------

TEST(ApiClientHealth, PlainGetAnswersTheStatusWithoutLogging) {
    HttpsFake fake;
    fake.on("GET", "/prod/health", FakeReply{.status = 204});
    fake.on("GET", "/down/health", FakeReply{.status = 503, .body = R"({"x":1})"});
    const ApiClient client = client_for(fake.base_url() + "/prod");

    LogCapture capture;
    EXPECT_EQ(run_task(client.health_get(fake.base_url() + "/prod/health")), 204);
    EXPECT_EQ(run_task(client.health_get(fake.base_url() + "/down/health")), 503);
    const auto closed = run_task(client.health_get("https://127.0.0.1:" + std::to_string(wendrel::testing::closed_port())));
    ASSERT_FALSE(closed.has_value());
    EXPECT_NE(closed.error().find("error trying to connect"), std::string::npos) << closed.error();
    EXPECT_TRUE(client_lines(capture).empty());
    ASSERT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(fake.requests()[0].header("User-Agent"), "wendrel-desktop/1.0");
    EXPECT_EQ(fake.requests()[0].header("Authorization"), "");
}

}  // namespace
