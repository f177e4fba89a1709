// The authentication-service calls against a loopback fake over real TLS:
// what each request carries, how replies are read, which texts come back,
// and the OAuth settings holder they start from.
#include "shared/auth_api.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/oauth/api_client.h"
#include "features/oauth/config.h"
#include "features/oauth/user_records.h"
#include "shared/platform.h"
#include "shared/protect.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"
#include "shared/time.h"
#include "shared/runtime.h"
#include "support/https_fake.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using wendrel::features::oauth::OAuthConfig;
using wendrel::features::oauth::OAuthSettings;
using wendrel::shared::ApiClient;
using wendrel::shared::AuthApiResponse;
using wendrel::shared::AuthTokenReply;
using wendrel::shared::SecureStorage;
using wendrel::shared::StoredTokens;
using wendrel::shared::UserProfile;
using wendrel::testing::FakeReply;
using wendrel::testing::FakeRequest;
using wendrel::testing::HttpsFake;
using wendrel::testing::run_task;
using wendrel::testing::ScopedEnv;
using wendrel::testing::LogCapture;
using wendrel::testing::StdoutCapture;
using wendrel::testing::TempDir;
namespace json = wendrel::json;
namespace platform = wendrel::platform;
namespace time_ = wendrel::time;

class AuthEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        wendrel::testing::use_loopback_https();
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AuthEnvironment);

ApiClient client_for(const std::string& base_url) {
    auto client = ApiClient::create(base_url);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
}

// Header names as received, leaving out the ones the transport adds.
std::set<std::string> sent_header_names(const FakeRequest& r) {
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers) {
        std::string lower;
        for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "host" || lower == "accept" || lower == "content-length" || lower == "user-agent") continue;
        names.insert(lower);
    }
    return names;
}

// A temp home (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME), the authentication
// service pointed at this test's fake, and the base URLs read afresh.
class AuthApiTest : public ::testing::Test {
public:
    AuthApiTest() : AuthApiTest(std::optional<std::string>()) {}
    explicit AuthApiTest(std::optional<std::string> auth_url)
        : home_("HOME", (tmp_.path() / "home").string()),
          data_("XDG_DATA_HOME", (tmp_.path() / "data").string()),
          config_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
          auth_url_("AUTH_API_URL", auth_url.value_or(fake_.base_url() + "/prod")) {
        platform::set_known_folders_for_tests(std::nullopt);
        wendrel::protect::forget_key_for_tests();
        wendrel::features::oauth::reset_api_urls_for_tests();
    }
    ~AuthApiTest() override {
        platform::set_known_folders_for_tests(std::nullopt);
        wendrel::protect::forget_key_for_tests();
        wendrel::features::oauth::reset_api_urls_for_tests();
    }

    // Declared before the variables: the fake's port goes into AUTH_API_URL.
    HttpsFake fake_;
    TempDir tmp_;

    std::string base() const { return fake_.base_url() + "/prod"; }
    std::filesystem::path settings_dir() const { return tmp_.path() / "config" / "wendrel"; }

    void store_google_tokens(const std::string& access, time_::TimePoint expires_at = time_::now() + 1h) {
        StoredTokens t;
        t.access_token = access;
        t.refresh_token = "G-stored-refresh";
        t.expires_at = expires_at;
        StdoutCapture quiet;  // the store's progress lines are not this suite's
        auto saved = SecureStorage::create().save_tokens("google", t);
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

private:
    ScopedEnv home_, data_, config_, auth_url_;
};

// --- reading the token replies -------------------------------------------------------

UserProfile profile(std::string id, std::string email, std::string name, std::optional<std::string> picture,
                    bool verified, std::optional<std::string> locale) {
    return UserProfile{std::move(id), std::move(email), std::move(name), std::move(picture), verified,
                       std::move(locale)};
}

TEST(AuthReply, EveryMemberFallsBackToItsDefault) {
    const UserProfile empty_user = profile("", "", "", std::nullopt, true, std::nullopt);
    struct Case {
        const char* name;
        const char* reply;
        AuthApiResponse expected;
    };
    const Case cases[] = {
        {"only access token", R"({"access_token":"svc"})", {"svc", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"everything",
         R"({"access_token":"svc","refresh_token":"g-r","expires_in":7200,"token_type":"bearer",
             "user":{"id":"1","email":"a@b","name":"A","picture":"p","verified_email":false,"locale":"ja"}})",
         {"svc", "g-r", 7200, "bearer", profile("1", "a@b", "A", "p", false, "ja")}},
        {"expires_in zero", R"({"expires_in":0})", {"", std::nullopt, 0, "Bearer", std::nullopt}},
        {"expires_in above i64", R"({"expires_in":18446744073709551615})",
         {"", std::nullopt, 18446744073709551615u, "Bearer", std::nullopt}},
        {"expires_in negative", R"({"expires_in":-1})", {"", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"expires_in fraction", R"({"expires_in":3599.5})", {"", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"expires_in whole float", R"({"expires_in":60.0})", {"", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"expires_in text", R"({"expires_in":"60"})", {"", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"expires_in null", R"({"expires_in":null})", {"", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"wrong kinds", R"({"access_token":5,"refresh_token":null,"token_type":7})",
         {"", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"user null", R"({"access_token":"svc","user":null})", {"svc", std::nullopt, 3600, "Bearer", empty_user}},
        {"user number", R"({"user":5})", {"", std::nullopt, 3600, "Bearer", empty_user}},
        {"user with odd members",
         R"({"user":{"id":7,"email":null,"name":"N","picture":null,"locale":3,"verified_email":"false"}})",
         {"", std::nullopt, 3600, "Bearer", profile("", "", "N", std::nullopt, true, std::nullopt)}},
        {"array", R"([{"access_token":"svc"}])", {"", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"null", "null", {"", std::nullopt, 3600, "Bearer", std::nullopt}},
        {"text", R"("svc")", {"", std::nullopt, 3600, "Bearer", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AuthTokenReply got = AuthApiResponse::read(json::Value::parse(c.reply));
        EXPECT_EQ(got.access_token, c.expected.access_token);
        EXPECT_EQ(got.refresh_token, c.expected.refresh_token);
        EXPECT_EQ(got.expires_in, c.expected.expires_in);
        EXPECT_EQ(got.token_type, c.expected.token_type);
        ASSERT_EQ(got.user.has_value(), c.expected.user.has_value());
        if (got.user) {
            EXPECT_EQ(got.user->to_json_text(), c.expected.user->to_json_text());
        }
    }
}

// --- the requests ------------------------------------------------------------------

TEST_F(AuthApiTest, RefreshSendsTheGoogleTokenAsBearerAndReadsTheReply) {
    fake_.on("POST", "/prod/auth/google/refresh",
             FakeReply{.body = R"({"access_token":"svc-1","expires_in":-5,"user":null})"});
    const auto r = run_task(wendrel::shared::refresh_jwt(client_for(base()), "G-access-1"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->access_token, "svc-1");
    EXPECT_EQ(r->expires_in, 3600u);
    EXPECT_TRUE(r->user.has_value());

    const auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/prod/auth/google/refresh");
    EXPECT_EQ(sent_header_names(reqs[0]), (std::set<std::string>{"authorization", "content-type"}));
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer G-access-1");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, "{}");
}

TEST_F(AuthApiTest, CodeExchangeSendsSortedKeysAndNoAuthorization) {
    fake_.on("POST", "/prod/auth/google/callback",
             FakeReply{.body = R"({"access_token":"svc-2","refresh_token":"g-r","token_type":"Bearer",
                                   "user":{"id":"u1","email":"e@x","name":"N","verified_email":false}})"});
    // Arguments in their own order (code, state, verifier, redirect); the body sorts them.
    const auto r = run_task(wendrel::shared::exchange_google_callback(client_for(base()), "c-1", "s-1", "v-1",
                                                                 "http://127.0.0.1:5173/callback"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->access_token, "svc-2");
    EXPECT_EQ(r->refresh_token, "g-r");
    ASSERT_TRUE(r->user.has_value());
    EXPECT_EQ(r->user->to_json_text(),
              R"({"id":"u1","email":"e@x","name":"N","picture":null,"verified_email":false,"locale":null})");

    const auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/prod/auth/google/callback");
    EXPECT_EQ(sent_header_names(reqs[0]), (std::set<std::string>{"content-type"}));
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body,
              R"({"code":"c-1","code_verifier":"v-1","redirect_uri":"http://127.0.0.1:5173/callback","state":"s-1"})");
}

// Both token calls hand back the request routine's text as it is, and take
// any 2xx JSON reply as a success.
TEST_F(AuthApiTest, TokenCallsPassFailureTextsThroughUnchanged) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<std::string> failure;  // nullopt: success with every default
    };
    const Case cases[] = {
        {"401", FakeReply{.status = 401, .body = R"({"error":"x"})"}, "認証に失敗しました。トークンが無効です"},
        {"403", FakeReply{.status = 403, .body = "{}"}, "アクセスが拒否されました"},
        {"404", FakeReply{.status = 404, .body = "{}"}, "クライアントエラー: 404 Not Found"},
        {"500", FakeReply{.status = 500, .body = "{}"}, "サーバーエラー: 500 Internal Server Error"},
        {"200 empty", FakeReply{.status = 200, .body = ""},
         "レスポンスの解析に失敗しました: error decoding response body: empty body"},
        {"200 array", FakeReply{.status = 200, .body = "[1,2]"}, std::nullopt},
    };
    const ApiClient client = client_for(base());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.on("POST", "/prod/auth/google/refresh", c.reply);
        fake_.on("POST", "/prod/auth/google/callback", c.reply);
        const auto refreshed = run_task(wendrel::shared::refresh_jwt(client, "G"));
        const auto exchanged = run_task(wendrel::shared::exchange_google_callback(client, "c", "s", "v", "r"));
        for (const auto* r : {&refreshed, &exchanged}) {
            if (c.failure) {
                ASSERT_FALSE(r->has_value());
                EXPECT_EQ(r->error(), *c.failure);
            } else {
                ASSERT_TRUE(r->has_value()) << r->error();
                EXPECT_EQ(**r, AuthApiResponse{});
            }
        }
    }

    const auto unreachable = client_for("https://127.0.0.1:" + std::to_string(wendrel::testing::closed_port()));
    const auto r = run_task(wendrel::shared::refresh_jwt(unreachable, "G"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("リクエストエラー: ")) << r.error();
}

TEST_F(AuthApiTest, VerifyAnswersOnlyTrueOrFalse) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool expected;
    };
    const Case cases[] = {
        {"200 {}", FakeReply{.status = 200, .body = "{}"}, true},
        {"201 array", FakeReply{.status = 201, .body = "[]"}, true},
        {"401", FakeReply{.status = 401, .body = "{}"}, false},
        {"500", FakeReply{.status = 500, .body = "{}"}, false},
        {"200 empty", FakeReply{.status = 200, .body = ""}, false},
        {"200 not JSON", FakeReply{.status = 200, .body = "ok"}, false},
    };
    const ApiClient client = client_for(base());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.clear_requests();
        fake_.on("POST", "/prod/api/v1/auth/verify", c.reply);
        EXPECT_EQ(run_task(wendrel::shared::verify_auth(client, "svc-token")), c.expected);
        const auto reqs = fake_.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, "/prod/api/v1/auth/verify");
        EXPECT_EQ(sent_header_names(reqs[0]), (std::set<std::string>{"authorization", "content-type"}));
        EXPECT_EQ(reqs[0].header("Authorization"), "Bearer svc-token");
        EXPECT_EQ(reqs[0].body, "{}");
    }
    const auto unreachable = client_for("https://127.0.0.1:" + std::to_string(wendrel::testing::closed_port()));
    EXPECT_FALSE(run_task(wendrel::shared::verify_auth(unreachable, "svc-token")));
}

// --- login events ------------------------------------------------------------------

TEST_F(AuthApiTest, LoginEventPostsTheStoredGoogleTokenAndASortedBody) {
    // Long expired: the expiry is the service's business, not ours.
    store_google_tokens("G-stored-access", time_::now() - 48h);
    fake_.on("POST", "/prod/api/v1/events", FakeReply{.body = R"({"ok":true})"});

    const auto before = time_::now();
    StdoutCapture out;
    const auto r = run_task(wendrel::features::oauth::log_login_event("user-1", "logout"));
    const auto after = time_::now();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(out.text().find("✅ APIサーバーURL: " + base() + "\n"), std::string::npos) << out.text();

    const auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/prod/api/v1/events");
    EXPECT_EQ(sent_header_names(reqs[0]), (std::set<std::string>{"authorization", "content-type"}));
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer G-stored-access");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

    const std::regex shape(
        R"re(\{"client_info":\{"platform":"linux","version":"1\.0\.0"\},"event_type":"logout",)re"
        R"re("timestamp":"([^"]+)","user_id":"user-1"\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reqs[0].body, m, shape)) << reqs[0].body;
    const std::string stamp = m[1];
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    EXPECT_EQ(stamp.find('Z'), std::string::npos) << stamp;
    const auto parsed = time_::parse_rfc3339(stamp);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

TEST(LoginEventBody, FractionOnlyWhenNotZero) {
    struct Case {
        time_::TimePoint t;
        const char* stamp;
    };
    const auto base = time_::TimePoint(std::chrono::seconds(1735689600));  // 2025-01-01T00:00:00Z
    const Case cases[] = {
        {base, "2025-01-01T00:00:00+00:00"},
        {base + 500ms, "2025-01-01T00:00:00.500+00:00"},
        {base + 1500us, "2025-01-01T00:00:00.001500+00:00"},
        {base + 7ns, "2025-01-01T00:00:00.000000007+00:00"},
    };
    for (const auto& c : cases) {
        const auto body = wendrel::shared::login_event_body("u", "login_success", time_::rfc3339_offset(c.t));
        EXPECT_EQ(json::dump_compact(body),
                  std::string(R"({"client_info":{"platform":"linux","version":"1.0.0"},)") +
                      R"("event_type":"login_success","timestamp":")" + c.stamp + R"(","user_id":"u"})");
    }
}

// Each step's failure ends the call with that step's text, and nothing is
// sent unless the steps before the request all passed.
TEST_F(AuthApiTest, LoginEventStopsAtTheFirstFailingStep) {
    struct Case {
        const char* name;
        std::function<void(AuthApiTest&)> arrange;
        std::string failure;
        bool exact;  // otherwise a prefix
        std::size_t sent;
    };
    const std::vector<Case> cases = {
        {"no roaming folder",
         [](AuthApiTest& t) {
             platform::set_known_folders_for_tests(platform::KnownFolders{t.tmp_.path() / "data", std::nullopt});
         },
         "設定ディレクトリが見つかりません", true, 0},
        {"settings folder cannot be made",
         [](AuthApiTest& t) {
             const auto file = t.tmp_.write("roaming-is-a-file", "x");
             platform::set_known_folders_for_tests(platform::KnownFolders{t.tmp_.path() / "data", file});
         },
         "設定ディレクトリの作成に失敗しました: Not a directory", true, 0},
        {"no Google token set", [](AuthApiTest&) {}, "アクセストークンが見つかりません", true, 0},
        {"store does not parse",
         [](AuthApiTest& t) { t.tmp_.write("data/com.corvaneth.wendrel/wendrel-secure.json", "{broken"); },
         "JSONのパースに失敗: ", false, 0},
        {"token set without expiry",
         [](AuthApiTest& t) {
             t.tmp_.write("data/com.corvaneth.wendrel/wendrel-secure.json", R"({"google_access_token":"plain"})");
         },
         "トークンの有効期限が見つかりません", true, 0},
        {"service refuses the token",
         [](AuthApiTest& t) {
             t.store_google_tokens("G-refused");
             t.fake_.on("POST", "/prod/api/v1/events", FakeReply{.status = 401, .body = "{}"});
         },
         "認証に失敗しました。トークンが無効です", true, 1},
        {"2xx that is not JSON",
         [](AuthApiTest& t) {
             t.store_google_tokens("G-ok");
             t.fake_.on("POST", "/prod/api/v1/events", FakeReply{.status = 200, .body = ""});
         },
         "レスポンスの解析に失敗しました: error decoding response body: empty body", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home per case.
        std::filesystem::remove_all(tmp_.path() / "data");
        std::filesystem::remove_all(tmp_.path() / "config");
        platform::set_known_folders_for_tests(std::nullopt);
        wendrel::protect::forget_key_for_tests();
        fake_.clear_requests();
        c.arrange(*this);

        StdoutCapture quiet;
        const auto r = run_task(wendrel::features::oauth::log_login_event("user-1", "logout"));
        ASSERT_FALSE(r.has_value());
        if (c.exact) {
            EXPECT_EQ(r.error(), c.failure);
        } else {
            EXPECT_TRUE(r.error().starts_with(c.failure)) << r.error();
        }
        EXPECT_EQ(fake_.request_count(), c.sent);
    }
}

class PlainHttpAuthTest : public AuthApiTest {
protected:
    PlainHttpAuthTest() : AuthApiTest("http://127.0.0.1:9/prod") {}
};

TEST_F(PlainHttpAuthTest, LoginEventRefusesAPlainHttpService) {
    store_google_tokens("G-access");
    StdoutCapture quiet;
    const auto r = run_task(wendrel::features::oauth::log_login_event("user-1", "logout"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "APIサーバーのURLはHTTPS必須です");
}

// --- no credential in any line --------------------------------------------------------

TEST_F(AuthApiTest, NoTokenReachesTheLogOrStandardOutput) {
    fake_.on("POST", "/prod/auth/google/refresh",
             FakeReply{.body = R"({"access_token":"S3-svc-a","refresh_token":"S3-google-r"})"});
    fake_.on("POST", "/prod/auth/google/callback",
             FakeReply{.body = R"({"access_token":"S3-svc-b","user":{"id":"u","name":"Taro"}})"});
    fake_.on("POST", "/prod/api/v1/auth/verify", FakeReply{.body = "{}"});
    fake_.on("POST", "/prod/api/v1/events", FakeReply{.body = "{}"});
    store_google_tokens("S3-stored-access");

    std::string printed;
    std::vector<std::string> logged;
    {
        LogCapture log("trace");
        StdoutCapture out;
        const ApiClient client = client_for(base());
        ASSERT_TRUE(run_task(wendrel::shared::refresh_jwt(client, "S3-google-access")).has_value());
        ASSERT_TRUE(run_task(wendrel::shared::exchange_google_callback(client, "S3-code", "state-1", "S3-verifier",
                                                                  "http://127.0.0.1:1/cb"))
                        .has_value());
        ASSERT_TRUE(run_task(wendrel::shared::verify_auth(client, "S3-svc-token")));
        ASSERT_TRUE(run_task(wendrel::features::oauth::log_login_event("user-1", "login_success")).has_value());
        printed = out.text();
        logged = log.lines();
    }
    EXPECT_EQ(fake_.request_count(), 4u);
    EXPECT_EQ(printed.find("S3-"), std::string::npos) << printed;
    for (const auto& line : logged) EXPECT_EQ(line.find("S3-"), std::string::npos) << line;
    // The request routine did log the bodies, so the check above looked at something.
    bool saw_body = false;
    for (const auto& line : logged) saw_body |= line.find("state-1") != std::string::npos;
    EXPECT_TRUE(saw_body);
}

// --- the OAuth settings holder ------------------------------------------------------

TEST_F(AuthApiTest, SettingsHolderMakesItsFolderAndGivesTheServiceUrlOnly) {
    ASSERT_FALSE(std::filesystem::exists(settings_dir()));
    auto settings = OAuthSettings::create();
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_TRUE(std::filesystem::is_directory(settings_dir()));
    EXPECT_EQ(settings->config_path(), settings_dir() / "oauth_config.json");
    ASSERT_TRUE(settings->auth_api().has_value());
    EXPECT_EQ(settings->auth_api()->base_url, base());

    // A saved settings file does not change what is in use.
    tmp_.write("config/wendrel/oauth_config.json",
               R"({"client_id":"saved-id","auth_url":"https://a","token_url":"https://t",)"
               R"("api_base_url":"https://elsewhere","scopes":["openid"],"test_mode":true})");
    StdoutCapture out;
    const auto loaded = run_task(settings->load_oauth_config());
    EXPECT_EQ(out.text(), "✅ APIサーバーURL: " + base() + "\n");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, (OAuthConfig{"", "", "", base(), {}, false}));
}

TEST_F(AuthApiTest, SettingsHolderLoadsWithoutTheHolderAlive) {
    auto task = [] {
        auto settings = OAuthSettings::create();
        if (!settings) throw std::runtime_error(settings.error());
        return settings->load_oauth_config();
    }();
    StdoutCapture quiet;
    const auto loaded = run_task(std::move(task));
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->api_base_url, base());
}

TEST_F(AuthApiTest, SettingsHolderFailures) {
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> roaming;
        std::string failure;
    };
    const auto file = tmp_.write("plain-file", "x");
    const Case cases[] = {
        {"roaming folder unknown", std::nullopt, "設定ディレクトリが見つかりません"},
        {"roaming folder is a file", file, "設定ディレクトリの作成に失敗しました: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::set_known_folders_for_tests(platform::KnownFolders{tmp_.path() / "data", c.roaming});
        const auto settings = OAuthSettings::create();
        ASSERT_FALSE(settings.has_value());
        EXPECT_EQ(settings.error(), c.failure);
    }
}

TEST_F(AuthApiTest, SettingsClientSendsItsOwnUserAgent) {
    fake_.on("GET", "/prod/health", FakeReply{.status = 204});
    auto settings = OAuthSettings::create();
    ASSERT_TRUE(settings.has_value() && settings->auth_api().has_value());
    const auto status = run_task(settings->auth_api()->http_client.get_status(base() + "/health"));
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 204);
    const auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("User-Agent"), "TideWell-Desktop/1.0");
}

class UserinfoUrlTest : public AuthApiTest {
protected:
    UserinfoUrlTest() : AuthApiTest("https://someone:S3-pass@127.0.0.1:9/prod") {}
};

TEST_F(UserinfoUrlTest, PrintedUrlLeavesOutUserinfo) {
    auto settings = OAuthSettings::create();
    ASSERT_TRUE(settings.has_value());
    StdoutCapture out;
    const auto loaded = run_task(settings->load_oauth_config());
    EXPECT_EQ(out.text(), "✅ APIサーバーURL: https://127.0.0.1:9/prod\n");
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->api_base_url, "https://someone:S3-pass@127.0.0.1:9/prod");
}

class DefaultUrlTest : public AuthApiTest {
protected:
    DefaultUrlTest() : AuthApiTest(std::optional<std::string>("unused")), unset_("AUTH_API_URL", std::nullopt) {
        // No `.env` above a fresh temp folder can set the variable behind our back.
        saved_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(tmp_.path());
        wendrel::features::oauth::reset_api_urls_for_tests();
    }
    ~DefaultUrlTest() override { std::filesystem::current_path(saved_cwd_); }

private:
    ScopedEnv unset_;
    std::filesystem::path saved_cwd_;
};

TEST_F(DefaultUrlTest, WithoutTheVariableTheBuiltInAddressIsUsed) {
    auto settings = OAuthSettings::create();
    ASSERT_TRUE(settings.has_value()) << settings.error();
    StdoutCapture quiet;
    const auto loaded = run_task(settings->load_oauth_config());
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->api_base_url, wendrel::features::oauth::default_api_urls().auth_api_url);
}

TEST(OAuthConfigRecord, WritesMembersInDeclarationOrder) {
    const OAuthConfig c{"id-1", "https://a", "https://t", "https://b", {"openid", "email"}, true};
    EXPECT_EQ(c.to_json_text(),
              R"({"client_id":"id-1","auth_url":"https://a","token_url":"https://t",)"
              R"("api_base_url":"https://b","scopes":["openid","email"],"test_mode":true})");
    EXPECT_EQ(OAuthConfig{}.to_json_text(),
              R"({"client_id":"","auth_url":"","token_url":"","api_base_url":"","scopes":[],"test_mode":false})");
}

}  // namespace
