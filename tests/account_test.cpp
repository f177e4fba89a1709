// The user record, login events, the service check, sync and the credential
// audit against the fake authentication service, with a temp store and the
// clock frozen: the requests they send and what they answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "features/oauth/account.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel::features::oauth;
namespace support = wendrel::testing;
using support::answer;
using support::auth_service;
using support::AuthRoute;
using support::FakeReply;
using support::rejection;
using support::StdoutCapture;

FakeReply json_reply(int status, std::string body) { return FakeReply{status, std::move(body), {}}; }

class AccountCommands : public support::SessionTest {
protected:
    std::string bearer() const { return "Bearer " + google_set()->access_token; }
    std::string stamp() const { return wendrel::time::rfc3339_offset(now()); }
};

TEST_F(AccountCommands, SavesTheUserRecordWithSortedKeys) {
    seed_google(3600s);
    EXPECT_EQ(call("save_user_to_database", R"({"user":{"id":"g-7","email":"e@x","name":"名前"}})"), answer("null"));
    const auto requests = auth_service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/prod/api/v1/users");
    EXPECT_EQ(requests[0].header("Authorization"), bearer());
    // No verified_email in the argument counts as verified; absent picture and locale go as null.
    EXPECT_EQ(requests[0].body, R"({"email":"e@x","id":"g-7","locale":null,"name":"名前","picture":null,"updated_at":")" +
                                    stamp() + R"(","verified_email":true})");

    EXPECT_EQ(call("save_user_to_database", R"({"user":{"id":"g-7","email":"e@x"}})"),
              rejection("invalid args `user` for command `save_user_to_database`: missing field `name`"));
    EXPECT_EQ(auth_service().request_count(), 1u);
}

TEST_F(AccountCommands, ReadsAUserRecordBackOrNull) {
    seed_google(3600s);
    ASSERT_TRUE(call("save_user_to_database", R"({"user":["a/b","e@x","n",null,false,"ja"]})").ok);
    EXPECT_EQ(call("get_user_from_database", R"({"userId":"a/b"})"),
              answer(R"({"id":"a/b","email":"e@x","name":"n","picture":null,"verified_email":false,"locale":"ja"})"));
    EXPECT_EQ(auth_service().requests().back().path, "/prod/api/v1/users/a%2Fb");
    EXPECT_EQ(auth_service().requests().back().header("Content-Type"), "application/json");
    EXPECT_EQ(call("get_user_from_database", R"({"userId":"unknown"})"), answer("null"));

    struct Case {
        std::string reply;
        support::Reply expected;
    };
    const Case cases[] = {
        {R"({"id":"x","email":"e","name":"n","verified_email":"true","picture":5})",
         answer(R"({"id":"x","email":"e","name":"n","picture":null,"verified_email":false,"locale":null})")},
        {R"({"id":"x","email":"e"})", rejection("ユーザー名が見つかりません")},
        {R"(["x","e","n"])", rejection("ユーザーIDが見つかりません")},
    };
    for (const Case& c : cases) {
        auth_service().script(AuthRoute::GetUser, json_reply(200, c.reply));
        EXPECT_EQ(call("get_user_from_database", R"({"userId":"x"})"), c.expected) << c.reply;
    }
    auth_service().script(AuthRoute::GetUser, json_reply(401, "{}"));
    EXPECT_EQ(call("get_user_from_database", R"({"userId":"x"})"), rejection("認証に失敗しました。トークンが無効です"));
}

TEST_F(AccountCommands, AnIdThatWouldLeaveTheUsersPathIsRefusedUnsent) {
    seed_google(3600s);
    for (const char* id : {"", ".", ".."}) {
        EXPECT_EQ(call("get_user_from_database", std::string(R"({"userId":")") + id + "\"}"),
                  rejection("ユーザーIDが無効です"))
            << id;
    }
    EXPECT_EQ(auth_service().request_count(), 0u);
    // Dots inside an id are only text.
    EXPECT_EQ(call("get_user_from_database", R"({"userId":"..."})"), answer("null"));
    EXPECT_EQ(auth_service().requests().back().path, "/prod/api/v1/users/...");
}

TEST_F(AccountCommands, LogsAnyEventTypeAsItIs) {
    seed_google(3600s);
    EXPECT_EQ(call("log_login_event", R"({"userId":"g-1","eventType":""})"), answer("null"));
    const auto request = auth_service().requests().at(0);
    EXPECT_EQ(request.path, "/prod/api/v1/events");
    EXPECT_EQ(request.body, R"({"client_info":{"platform":"linux","version":"1.0.0"},"event_type":"","timestamp":")" +
                                stamp() + R"(","user_id":"g-1"})");
}

TEST_F(AccountCommands, WithoutAGoogleTokenSetNothingIsSent) {
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"save_user_to_database", R"({"user":{"id":"i","email":"e","name":"n"}})"},
             {"get_user_from_database", R"({"userId":"i"})"},
             {"log_login_event", R"({"userId":"i","eventType":"login_success"})"},
             {"sync_with_api_server", "{}"}}) {
        EXPECT_EQ(call(cmd, args), rejection("アクセストークンが見つかりません")) << cmd;
    }
    EXPECT_EQ(auth_service().request_count(), 0u);
}

TEST_F(AccountCommands, ChecksTheServiceAndTheTokenOneAfterTheOther) {
    const std::string base = auth_service().base_url();
    const auto status = [&](bool reachable, bool valid) {
        return answer(std::string(R"({"is_reachable":)") + (reachable ? "true" : "false") + R"(,"auth_valid":)" +
                      (valid ? "true" : "false") + R"(,"base_url":")" + base + R"(","last_check":")" +
                      wendrel::time::rfc3339_z(now()) + R"(","response_time_ms":null})");
    };
    // No token set: the health check alone.
    EXPECT_EQ(call("check_api_server_connectivity"), status(true, false));
    ASSERT_EQ(auth_service().request_count(), 1u);
    const auto health = auth_service().requests()[0];
    EXPECT_EQ(health.method + " " + health.path, "GET /prod/health");
    EXPECT_EQ(health.header("Authorization"), "");

    seed_google(3600s);
    auth_service().reset();
    EXPECT_EQ(call("check_api_server_connectivity"), status(true, true));

    // The service down: both requests are still tried.
    auth_service().reset();
    auth_service().script(AuthRoute::Health, FakeReply{.drop_connection = true});
    auth_service().script(AuthRoute::Verify, FakeReply{.drop_connection = true});
    EXPECT_EQ(call("check_api_server_connectivity"), status(false, false));
    EXPECT_EQ(auth_service().request_count(), 2u);
}

TEST_F(AccountCommands, TheHealthCheckTakesTheBaseUrlAsWritten) {
    support::ScopedEnv base("AUTH_API_URL", auth_service().base_url() + "/");
    reset_api_urls_for_tests();
    const auto reply = call("check_api_server_connectivity");
    reset_api_urls_for_tests();
    EXPECT_TRUE(reply.ok) << reply.text;
    ASSERT_EQ(auth_service().request_count(), 1u);
    EXPECT_EQ(auth_service().requests()[0].path, "/prod//health");
}

TEST_F(AccountCommands, SyncReportsTheServicesCountsOrItsOwnFailure) {
    seed_google(3600s);
    struct Case {
        FakeReply reply;
        std::string expected;
    };
    const Case cases[] = {
        {json_reply(200, "{}"), R"({"success":false,"synced_records":0,"failed_records":0,"message":"同期完了"})"},
        {json_reply(200, R"({"success":true,"synced_records":4294967297,"failed_records":-1,"message":"ok"})"),
         R"({"success":true,"synced_records":1,"failed_records":0,"message":"ok"})"},
        {json_reply(200, R"({"success":"yes","synced_records":2.5,"failed_records":1e2,"message":7})"),
         R"({"success":false,"synced_records":0,"failed_records":0,"message":"同期完了"})"},
        {json_reply(500, "{}"),
         R"({"success":false,"synced_records":0,"failed_records":0,"message":"同期に失敗しました。ローカルキャッシュを使用します: サーバーエラー: 500 Internal Server Error"})"},
    };
    for (const Case& c : cases) {
        auth_service().script(AuthRoute::Sync, c.reply);
        StdoutCapture out;
        StdoutCapture err(2);
        EXPECT_EQ(call("sync_with_api_server"), answer(c.expected)) << c.reply.body;
        if (c.reply.status == 200) {
            EXPECT_NE(out.text().find("APIサーバーとの同期が完了しました: "), std::string::npos);
        } else {
            EXPECT_NE(err.text().find("APIサーバーとの同期に失敗しました: サーバーエラー: 500 Internal Server Error\n"),
                      std::string::npos);
        }
    }
    const auto request = auth_service().requests().back();
    EXPECT_EQ(request.path, "/prod/api/v1/sync");
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.header("Authorization"), bearer());
}

TEST_F(AccountCommands, ACallWaitingOnTheServiceDelaysNoOtherCommand) {
    seed_google(3600s);
    seed_service_token(3600s);
    auth_service().script(AuthRoute::Sync, FakeReply{200, "{}", {}, 2s});
    auth_service().script(AuthRoute::Health, FakeReply{200, "{}", {}, 2s});
    auto sync = std::async(std::launch::async, [] { return call("sync_with_api_server"); });
    auto check = std::async(std::launch::async, [] { return call("check_api_server_connectivity"); });
    // Let both requests reach the fake before the other commands run.
    for (int i = 0; i < 200 && auth_service().request_count() < 2; ++i) std::this_thread::sleep_for(10ms);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(call("get_access_token").ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_TRUE(sync.get().ok);
    EXPECT_TRUE(check.get().ok);
}

class CredentialAudit : public support::SessionTest {
protected:
    CredentialAudit() {
        for (const char* name : {"DATABASE_URL", "DATABASE_PASSWORD", "DATABASE_USERNAME", "DATABASE_CONNECTION_STRING",
                                 "TURSO_DATABASE_URL", "TURSO_AUTH_TOKEN", "DB_CREDENTIALS", "CONNECTION_STRING",
                                 "SQLITE_PATH", "DB_CONFIG"})
            cleared_.push_back(std::make_unique<support::ScopedEnv>(name, std::nullopt));
    }
    std::string audited() const {
        return R"(,"audit_timestamp":")" + wendrel::time::rfc3339_z(now()) + R"(","message":)";
    }

private:
    std::vector<std::unique_ptr<support::ScopedEnv>> cleared_;
};

TEST_F(CredentialAudit, ReportsNamesNeverValues) {
    EXPECT_EQ(call("verify_no_database_credentials"),
              answer(R"({"is_compliant":true,"violations":[])" + audited() +
                     R"("セキュリティ監査に合格: データベース接続情報はクライアントに保存されていません"})"));

    put("turso_auth_token", "secret-value-1");
    put("sqlite_path", "");
    {
        auto store = wendrel::shared::SecureStorage::create();
        auto map = store.load_store().value();
        map["db_config"] = 42;  // not a text: not reported
        ASSERT_TRUE(store.save_store(map).has_value());
    }
    support::ScopedEnv url("DATABASE_URL", "libsql://secret-value-2");
    support::ScopedEnv empty("SQLITE_PATH", "");
    const auto reply = call("verify_no_database_credentials");
    EXPECT_EQ(reply,
              answer(R"({"is_compliant":false,"violations":["データベース接続情報が検出されました: turso_auth_token","データベース接続情報が検出されました: sqlite_path","環境変数にデータベース接続情報が検出されました: DATABASE_URL","環境変数にデータベース接続情報が検出されました: SQLITE_PATH"])" +
                     audited() + R"("セキュリティ監査に失敗: データベース接続情報がクライアントに保存されています"})"));
    EXPECT_EQ(reply.text.find("secret-value"), std::string::npos);
}

}  // namespace
