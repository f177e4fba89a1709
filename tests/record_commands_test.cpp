// The nine record-service commands through the dispatcher against the fake
// record service over loopback TLS: the requests they send, what they answer,
// how each failure ends each command, and their log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.h"
#include "features/category/commands.h"
#include "features/oauth/api_client.h"
#include "features/record/commands.h"
#include "shared/http_engine.h"
#include "shared/json.h"
#include "shared/platform.h"
#include "shared/protect.h"
#include "shared/secure_storage.h"
#include "support/command_call.h"
#include "support/fake_record_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel;
namespace support = wendrel::testing;
using support::answer;
using support::FakeReply;
using support::rejection;
using support::Reply;
using support::FakeRecordService;
using support::RecordRoute;
using support::ScopedEnv;

// Log targets the capture filters by. Record commands and category commands log under separate
// targets, and the tests pick one from the command's name.
constexpr std::string_view kRecordTarget = "tidewell_lib::features::record::commands";
constexpr std::string_view kCategoryTarget = "tidewell_lib::features::category::commands";
// Three dot-separated parts, 3+1+7+1+3 = 15 characters, so the commands log a three-part shape and
// a length of 15. No log line may contain its middle part "payload", which shows the token text is
// never logged.
constexpr std::string_view kToken = "hdr.payload.sig";
// The timestamp the service writes into created_at and updated_at, as the expected answers show.
constexpr std::string_view kStamp = "2025-01-06T09:00:00+09:00";

// Owned by ServiceEnvironment: it is created in SetUp and deleted in TearDown. service()
// dereferences it without a check, so it may only be used while a test runs.
FakeRecordService* g_service = nullptr;
FakeRecordService& service() { return *g_service; }

// One fake service for the whole binary: the base URLs are fixed once per process.
class ServiceEnvironment : public ::testing::Environment {
public:
    // The order matters. Loopback HTTPS is set up before the service starts, the variable is
    // pointed at its URL, and then the cached API URLs are dropped so the next lookup reads the
    // new variable.
    void SetUp() override {
        wendrel::testing::use_loopback_https();
        g_service = new FakeRecordService;
        ::setenv("RECORD_API_URL", g_service->base_url().c_str(), 1);
        features::oauth::reset_api_urls_for_tests();
    }
    void TearDown() override {
        // Runs after every test, so no test may keep a reference to the service past its end.
        delete g_service;
        g_service = nullptr;
    }
};
// Registered during static initialisation, so it is in place before any test runs; gtest takes
// ownership of the environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// The record service base URL points elsewhere while this lives.
class OtherBaseUrl {
public:
    // env_ is a member, so it is set before this body runs; the reset then makes the next
    // api_urls() call see the override.
    explicit OtherBaseUrl(std::string url) : env_("RECORD_API_URL", std::move(url)) {
        features::oauth::reset_api_urls_for_tests();
    }
    // The next api_urls() call, after the variable is restored, loads it again.
    ~OtherBaseUrl() { features::oauth::reset_api_urls_for_tests(); }

private:
    // Destroyed after the destructor body, so the variable is restored only after the cache is
    // dropped.
    ScopedEnv env_;
};

// libcurl words a refused connection with the time it took ("after 2 ms"),
// which differs from one attempt to the next and under a slower build.
std::string without_elapsed(const std::string& text) {
    // Compiled once for the process. For example, "after 2 ms" becomes "after N ms", so texts from
    // different attempts compare equal.
    static const std::regex elapsed(R"(after \d+ ms)");
    return std::regex_replace(text, elapsed, "after N ms");
}
// Only the text is rewritten; the ok flag passes through, so both sides of a comparison can be
// normalised the same way.
Reply without_elapsed(Reply r) {
    r.text = without_elapsed(r.text);
    return r;
}

// One call as the page makes it, through the app's dispatcher for these commands.
Reply call(const std::string& cmd, std::string_view args) {
    // Built once and shared by every test. It registers both the record and the category commands,
    // so one call() reaches either kind by name.
    static const bridge::Dispatcher dispatcher = [] {
        bridge::Dispatcher d;
        features::record::register_commands(d);
        features::category::register_commands(d);
        return d;
    }();
    // The arguments go in as JSON text, exactly as the page sends them, so the bridge's own
    // argument checks run too.
    return support::call_command(dispatcher, cmd, args);
}

// Strips trailing blanks only. "Bearer " becomes "Bearer", so an empty token compares the same
// whether or not the trailing blank survives in the header.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class RecordCommands : public ::testing::Test {
protected:
    // tmp_ is declared before the three ScopedEnv members, so it exists before they read its path.
    // Home, data and config all point into it, so the store file lands under tmp_/data. The known
    // folders, the protection key and the service's scripts and recorded requests are cleared, so
    // no test sees another's state.
    RecordCommands()
        : home_("HOME", (tmp_.path() / "home").string()),
          data_("XDG_DATA_HOME", (tmp_.path() / "data").string()),
          config_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()) {
        platform::set_known_folders_for_tests(std::nullopt);
        protect::forget_key_for_tests();
        service().reset();
    }
    // Drops the key again so the next test derives its own.
    ~RecordCommands() override { protect::forget_key_for_tests(); }

    // The store file written by hand, as an older version would have left it.
    void store_text(std::string_view text) {
        // This path sits under data/, which clear_store() removes whole.
        tmp_.write("data/com.corvaneth.wendrel/wendrel-secure.json", text);
    }
    void store_token(std::string_view token) {
        // The token is kept unprotected under api_jwt_token. store_token("") gives
        // {"api_jwt_token":""}, which is how the empty-token cases are set up.
        store_text(json::dump_compact(json::Value{{"api_jwt_token", std::string(token)}}));
    }
    // Removes the whole data directory, so the next read of the store finds no file.
    void clear_store() { std::filesystem::remove_all(tmp_.path() / "data"); }

    // The lines of one target as "LEVEL message".
    std::vector<std::string> lines(std::string_view target) const { return log_.events_of(target); }
    // Both sides are normalised for elapsed time. A line must match whole, not as a substring,
    // within the given target only.
    bool logged(std::string_view target, const std::string& line) const {
        for (const auto& l : lines(target)) {
            if (without_elapsed(l) == without_elapsed(line)) return true;
        }
        return false;
    }

    support::TempDir tmp_;
    ScopedEnv home_, data_, config_;
    // Captures from trace level, so the DEBUG request and response lines are kept.
    support::LogCapture log_{"trace"};
};

// --- what goes out and what comes back ------------------------------------------------

std::string stamps() { return R"("created_at":")" + std::string(kStamp) + R"(","updated_at":")" + std::string(kStamp) + "\""; }

// The token is written through SecureStorage rather than by hand. Each case checks that exactly
// one request goes out, with its method, target, body and headers. The bodies show camelCase
// arguments sent as snake_case keys in sorted order, absent optional members sent as null, an
// integer value 2 sent as 2.0, and extra arguments such as accessToken and apiBaseUrl dropped.
TEST_F(RecordCommands, SendTheRequestAndAnswerTheServiceReply) {
    // The real path: the token kept protected by the store.
    {
        // The inner scope closes the store before any command reads it.
        shared::SecureStorage store = shared::SecureStorage::create();
        ASSERT_TRUE(store.set_string("api_jwt_token", kToken));
    }
    const std::string s = stamps();
    struct Case {
        std::string cmd;
        std::string args;
        std::string method;
        std::string target;
        std::string body;  // empty: none
        // An empty answer means the reply text is not compared, only that the call succeeded.
        std::string answer;
    } cases[] = {
        {"record", R"({"action":"log","categoryId":7})", "POST", "/prod/desktop/record",
         R"({"action":"log","category_id":7,"memo":"","slack_user_id":null,"value":null})",
         R"({"success":true,"message":"記録しました","record":{"user_id":"u-1001","user_name":"山田 太郎",)"
         R"("action":"log","date":"2025-01-06","category_id":7,"category_name":"開発","category_type":"duration",)" +
             s + "}}"},
        {"record",
         R"({"value":2,"slackUserId":"U123","memo":"朝会","categoryId":7,"action":"in","accessToken":"x","apiBaseUrl":"y"})",
         "POST", "/prod/desktop/record",
         R"({"action":"in","category_id":7,"memo":"朝会","slack_user_id":"U123","value":2.0})",
         R"({"success":true,"message":"記録しました","record":{"user_id":"u-1001","user_name":"山田 太郎",)"
         R"("action":"in","date":"2025-01-06","memo":"朝会","category_id":7,"category_name":"開発",)"
         R"("category_type":"duration","value":2.0,)" + s + "}}"},
        {"update_record", R"({"id":-3,"action":"out","datetime":"2025-01-06T18:00:00+09:00","memo":""})", "PUT",
         "/prod/desktop/record/-3",
         R"({"action":"out","category_id":null,"datetime":"2025-01-06T18:00:00+09:00","memo":"","value":null})",
         R"({"success":true,"message":"記録を更新しました","record":{"user_id":"u-1001","user_name":"山田 太郎",)"
         R"("action":"out","date":"2025-01-06",)" + s + "}}"},
        {"update_record", R"({"id":5,"categoryId":4,"action":"log","datetime":"昨日","memo":"修正","value":1.5})",
         "PUT", "/prod/desktop/record/5",
         R"({"action":"log","category_id":4,"datetime":"昨日","memo":"修正","value":1.5})",
         R"({"success":true,"message":"記録を更新しました","record":{"user_id":"u-1001","user_name":"山田 太郎",)"
         R"("action":"log","date":"2025-01-06","memo":"修正","category_id":4,"category_name":"開発",)"
         R"("category_type":"duration","value":1.5,)" + s + "}}"},
        {"delete_record", R"({"id":-3})", "DELETE", "/prod/desktop/record/-3", "",
         R"({"success":true,"message":"記録を削除しました"})"},
        {"get_work_status", "{}", "GET", "/prod/desktop/record/status", "",
         R"({"is_working":true,"is_on_break":false,"last_action":"in","last_timestamp":")" + std::string(kStamp) +
             "\"}"},
        {"get_record_history", R"({"year":2025,"month":1})", "GET", "/prod/desktop/record/history?year=2025&month=1",
         "",
         R"({"success":true,"records":[{"id":11,"action":"in","date":"2025-01-06","memo":"","category_id":3,)"
         R"("category_name":"開発","category_type":"duration","category_color":"#3366ff",)"
         R"("datetime":"2025-01-06T09:00:00+09:00",)" + s +
             R"(},{"id":12,"action":"log","date":"2025-01-06","memo":"腕立て","category_id":4,)"
             R"("category_name":"筋トレ","category_type":"one_shot","unit":"回","value":30.0,)"
             R"("datetime":"2025-01-06T12:30:00+09:00",)" + s + "}]}"},
        // No range check: the service decides.
        {"get_record_history", R"({"year":-1,"month":13})", "GET", "/prod/desktop/record/history?year=-1&month=13",
         "", ""},
        {"get_record_history", R"({"year":2025,"month":0})", "GET", "/prod/desktop/record/history?year=2025&month=0",
         "", ""},
        {"get_categories", "{}", "GET", "/prod/desktop/categories", "",
         R"({"success":true,"category":null,"categories":[{"id":3,"user_id":"u-1001","name":"開発",)"
         R"("color":"#3366ff","sort_order":1,"category_type":"duration","unit":null,)" + s +
             R"(},{"id":4,"user_id":"u-1001","name":"筋トレ","color":null,"sort_order":2,)"
             R"("category_type":"one_shot","unit":"回",)" + s + R"(}],"message":null,"error":null})"},
        {"create_category", R"({"unit":null,"sortOrder":-1,"color":"#00ff00","categoryType":"one_shot","name":"読書"})",
         "POST", "/prod/desktop/categories",
         R"({"category_type":"one_shot","color":"#00ff00","name":"読書","sort_order":-1,"unit":null})",
         R"({"success":true,"category":{"id":101,"user_id":"u-1001","name":"読書","color":"#00ff00",)"
         R"("sort_order":-1,"category_type":"one_shot","unit":null,)" + s +
             R"(},"categories":null,"message":"カテゴリーを作成しました","error":null})"},
        {"create_category", R"({"name":"n","categoryType":"duration","color":"c","sortOrder":0,"unit":""})", "POST",
         "/prod/desktop/categories",
         R"({"category_type":"duration","color":"c","name":"n","sort_order":0,"unit":""})", ""},
        {"update_category", R"({"id":5,"name":"","color":"","sortOrder":3,"unit":"ページ"})", "PUT",
         "/prod/desktop/categories/5", R"({"color":"","name":"","sort_order":3,"unit":"ページ"})",
         R"({"success":true,"category":{"id":5,"user_id":"u-1001","name":"","color":"","sort_order":3,)"
         R"("category_type":"duration","unit":"ページ",)" + s +
             R"(},"categories":null,"message":"カテゴリーを更新しました","error":null})"},
        {"delete_category", R"({"id":-3})", "DELETE", "/prod/desktop/categories/-3", "",
         R"({"success":true,"category":null,"categories":null,"message":"カテゴリーを削除しました","error":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args);
        // Reset per case so requests() holds only this call's traffic.
        service().reset();
        const Reply reply = call(c.cmd, c.args);
        EXPECT_TRUE(reply.ok) << reply;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.text, c.answer);
        }
        const auto sent = service().requests();
        // One request per command: no retry and no extra lookup.
        ASSERT_EQ(sent.size(), 1u);
        const auto& r = sent.front();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        // Every command sends the same three headers.
        EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kToken));
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "wendrel-desktop/1.0");
    }
}

// --- how each failure ends each command ---------------------------------------------

enum class Situation { NoToken, StoreUnreadable, EmptyToken, NotHttps, Unauthorized, ServerError, EmptyBody, BadReply };

// Labels each outcome in SCOPED_TRACE. "?" comes back only for a value outside the enumerators.
const char* name_of(Situation s) {
    switch (s) {
        case Situation::NoToken: return "no token";
        case Situation::StoreUnreadable: return "store unreadable";
        case Situation::EmptyToken: return "empty token";
        case Situation::NotHttps: return "base URL not https";
        case Situation::Unauthorized: return "401";
        case Situation::ServerError: return "500";
        case Situation::EmptyBody: return "2xx without a body";
        case Situation::BadReply: return "2xx not the record";
    }
    return "?";
}

const std::string kNoToken = "アクセストークンが見つかりません。ログインしてください。";
// What a store file holding "[1]" yields: an array where an object is expected.
const std::string kStoreUnreadable =
    "トークン情報の読み込みに失敗: JSONのパースに失敗: invalid type: sequence, expected a map at line 1 column 1";
// The text used when a command refuses an empty token itself, before sending anything.
const std::string kEmptyRefused = "アクセストークンが取得できませんでした";
const std::string kNotHttps = "APIサーバーのURLはHTTPS必須です";
const std::string k401 = "認証に失敗しました。トークンが無効です";
const std::string k500 = "サーバーエラー: 500 Internal Server Error";
const std::string kEmptyBody = "レスポンスの解析に失敗しました: error decoding response body: empty body";
// Carries a credential member: the texts show its length only.
const std::string kBadReply = R"({"message":"m","access_token":"SECRET-VALUE"})";
// kBadReply is valid JSON but has no success member. Only record and create_category add the body
// to the text; the others reject with kParse alone.
const std::string kParse = "レスポンスの解析に失敗しました: missing field `success`";
// "SECRET-VALUE" is 12 characters, so only its length of 12 shows in place of the value.
const std::string kParseWithBody =
    kParse + R"( - body: Object {"access_token": <redacted, length 12>, "message": String("m")})";

// The shape some record commands answer with instead of rejecting: success false, with the same
// text in both message and error.
std::string record_failed(const std::string& t) {
    return R"({"success":false,"message":)" + json::quote(t) + R"(,"error":)" + json::quote(t) + "}";
}
// History failures carry the text in error only.
std::string history_failed(const std::string& t) { return R"({"success":false,"error":)" + json::quote(t) + "}"; }
// Category failures keep every member of the category reply, set to null, with the text in error.
std::string category_failed(const std::string& t) {
    return R"({"success":false,"category":null,"categories":null,"message":null,"error":)" + json::quote(t) + "}";
}
// The status get_work_status answers with, as a success, when its request fails.
const std::string kNotWorking = R"({"is_working":false,"is_on_break":false,"last_action":null,"last_timestamp":null})";

// sent is how many requests the service must have received: 0 when the command stops before the
// network.
struct Outcome {
    Situation situation;
    Reply reply;
    std::size_t sent;
};

// route is the service route scripted for the reply situations; target is the log target the
// command writes to.
struct CommandFailures {
    std::string cmd;
    std::string args;
    RecordRoute route;
    std::string_view target;
    std::string failure_log;  // ERROR prefix of a failed request
    std::vector<Outcome> outcomes;
};

// The failure text a request situation produces.
std::optional<std::string> request_failure(Situation s) {
    switch (s) {
        case Situation::EmptyToken:
        case Situation::Unauthorized: return k401;
        case Situation::ServerError: return k500;
        case Situation::EmptyBody: return kEmptyBody;
        default: return std::nullopt;
    }
}

class FailureTable : public RecordCommands {
protected:
    // Each outcome starts from a clean service, store and log with a good token stored, then
    // changes exactly one thing. other is optional, so the http override lives only for the
    // NotHttps iteration and is restored when that iteration ends.
    void check(const CommandFailures& f) {
        for (const auto& o : f.outcomes) {
            SCOPED_TRACE(f.cmd + ": " + name_of(o.situation));
            service().reset();
            clear_store();
            log_.clear();
            store_token(kToken);
            std::optional<OtherBaseUrl> other;
            switch (o.situation) {
                // A token member that is a number, not a string, counts as no token rather than as
                // an unreadable store.
                case Situation::NoToken: store_text(R"({"api_jwt_token":5,"other":"x"})"); break;
                case Situation::StoreUnreadable: store_text("[1]"); break;
                case Situation::EmptyToken:
                    store_token("");
                    // Empty-token requests that do go out are then refused with 401, as with any
                    // wrong token.
                    service().accept_only(std::string(kToken));
                    break;
                case Situation::NotHttps: other.emplace("http" + service().base_url().substr(5)); break;
                // Accepting only some other token makes the service refuse kToken with 401.
                case Situation::Unauthorized: service().accept_only("another"); break;
                // The scripted reply applies only to this command's route.
                case Situation::ServerError: service().script(f.route, FakeReply{500, "{}", {}}); break;
                case Situation::EmptyBody: service().script(f.route, FakeReply{200, "", {}}); break;
                case Situation::BadReply: service().script(f.route, FakeReply{200, kBadReply, {}}); break;
            }

            EXPECT_EQ(call(f.cmd, f.args), o.reply);
            EXPECT_EQ(service().request_count(), o.sent);
            // When an empty token is sent, the header carries only the word Bearer.
            if (o.sent == 1 && o.situation == Situation::EmptyToken) {
                EXPECT_EQ(trimmed(service().requests().front().header("Authorization")), "Bearer");
            }
            if (o.situation == Situation::NotHttps) {
                // A base URL that is not https fails when the client is built, before any request.
                EXPECT_TRUE(logged(f.target, "ERROR APIクライアント作成失敗: " + kNotHttps));
            }
            // Request-level failures are logged with the command's own prefix, but only when a
            // request went out. For record and Unauthorized, the expected line is "ERROR
            // API呼び出し失敗: " followed by k401.
            if (auto t = request_failure(o.situation); t && o.sent == 1) {
                EXPECT_TRUE(logged(f.target, "ERROR " + f.failure_log + *t));
            }
            if (o.situation == Situation::BadReply) {
                // A reply that doesn't fit is logged with exactly the text the command answers.
                EXPECT_TRUE(logged(f.target, "ERROR " + o.reply.text));
            }
            // Checks every target, not just the command's own.
            for (const auto& line : log_.lines()) {
                EXPECT_EQ(line.find("SECRET-VALUE"), std::string::npos) << line;
                EXPECT_EQ(line.find("payload"), std::string::npos) << line;
            }
        }
    }
};

// record refuses an empty token itself without sending it, and rejects on every failure; its parse
// failure includes the redacted body.
TEST_F(FailureTable, Record) {
    check({"record", R"({"action":"in","categoryId":1})", RecordRoute::CreateRecord, kRecordTarget,
           "API呼び出し失敗: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, rejection(kEmptyRefused), 0},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, rejection(k401), 1},
            {Situation::ServerError, rejection(k500), 1},
            {Situation::EmptyBody, rejection(kEmptyBody), 1},
            {Situation::BadReply, rejection(kParseWithBody), 1}}});
}

// update_record sends even an empty token and turns request failures into success:false answers,
// while store, URL and parse failures still reject.
TEST_F(FailureTable, UpdateRecord) {
    check({"update_record", R"({"id":1,"action":"in","datetime":"d","memo":"m"})", RecordRoute::UpdateRecord,
           kRecordTarget, "記録更新エラー: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, answer(record_failed(k401)), 1},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, answer(record_failed(k401)), 1},
            {Situation::ServerError, answer(record_failed(k500)), 1},
            {Situation::EmptyBody, answer(record_failed(kEmptyBody)), 1},
            {Situation::BadReply, rejection(kParse), 1}}});
}

// The same outcomes as update_record, under its own log prefix.
TEST_F(FailureTable, DeleteRecord) {
    check({"delete_record", R"({"id":1})", RecordRoute::DeleteRecord, kRecordTarget, "記録削除エラー: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, answer(record_failed(k401)), 1},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, answer(record_failed(k401)), 1},
            {Situation::ServerError, answer(record_failed(k500)), 1},
            {Situation::EmptyBody, answer(record_failed(kEmptyBody)), 1},
            {Situation::BadReply, rejection(kParse), 1}}});
}

// Every request failure falls back to kNotWorking as a successful answer; store and URL problems
// still reject.
TEST_F(FailureTable, GetWorkStatus) {
    check({"get_work_status", "{}", RecordRoute::WorkStatus, kRecordTarget, "勤務状態取得エラー（デフォルト状態を返却）: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, answer(kNotWorking), 1},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, answer(kNotWorking), 1},
            {Situation::ServerError, answer(kNotWorking), 1},
            {Situation::EmptyBody, answer(kNotWorking), 1},
            // A reply that does not fit is not taken for "not working".
            {Situation::BadReply, rejection("レスポンスの解析に失敗しました: missing field `is_working`"), 1}}});
}

// Request failures answer in the history shape; the others reject.
TEST_F(FailureTable, GetRecordHistory) {
    check({"get_record_history", R"({"year":2025,"month":1})", RecordRoute::History, kRecordTarget, "履歴取得エラー: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, answer(history_failed(k401)), 1},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, answer(history_failed(k401)), 1},
            {Situation::ServerError, answer(history_failed(k500)), 1},
            {Situation::EmptyBody, answer(history_failed(kEmptyBody)), 1},
            {Situation::BadReply, rejection(kParse), 1}}});
}

// Like record, get_categories refuses an empty token before sending, yet it answers request
// failures in the category shape instead of rejecting.
TEST_F(FailureTable, GetCategories) {
    check({"get_categories", "{}", RecordRoute::ListCategories, kCategoryTarget, "カテゴリー取得エラー: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, rejection(kEmptyRefused), 0},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, answer(category_failed(k401)), 1},
            {Situation::ServerError, answer(category_failed(k500)), 1},
            {Situation::EmptyBody, answer(category_failed(kEmptyBody)), 1},
            {Situation::BadReply, rejection(kParse), 1}}});
}

// Unlike get_categories, create_category sends an empty token (one request, then 401), and it
// rejects every failure the way record does.
TEST_F(FailureTable, CreateCategory) {
    check({"create_category", R"({"name":"n","categoryType":"duration","color":"c","sortOrder":1})",
           RecordRoute::CreateCategory, kCategoryTarget, "API呼び出し失敗: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, rejection(k401), 1},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, rejection(k401), 1},
            {Situation::ServerError, rejection(k500), 1},
            {Situation::EmptyBody, rejection(kEmptyBody), 1},
            {Situation::BadReply, rejection(kParseWithBody), 1}}});
}

// Request failures, including the empty token that is sent, answer in the category shape.
TEST_F(FailureTable, UpdateCategory) {
    check({"update_category", R"({"id":2,"name":"n","color":"c","sortOrder":1})", RecordRoute::UpdateCategory,
           kCategoryTarget, "カテゴリー更新エラー: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, answer(category_failed(k401)), 1},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, answer(category_failed(k401)), 1},
            {Situation::ServerError, answer(category_failed(k500)), 1},
            {Situation::EmptyBody, answer(category_failed(kEmptyBody)), 1},
            {Situation::BadReply, rejection(kParse), 1}}});
}

// Outcomes match update_category under its own log prefix.
TEST_F(FailureTable, DeleteCategory) {
    check({"delete_category", R"({"id":2})", RecordRoute::DeleteCategory, kCategoryTarget, "カテゴリー削除エラー: ",
           {{Situation::NoToken, rejection(kNoToken), 0},
            {Situation::StoreUnreadable, rejection(kStoreUnreadable), 0},
            {Situation::EmptyToken, answer(category_failed(k401)), 1},
            {Situation::NotHttps, rejection(kNotHttps), 0},
            {Situation::Unauthorized, answer(category_failed(k401)), 1},
            {Situation::ServerError, answer(category_failed(k500)), 1},
            {Situation::EmptyBody, answer(category_failed(kEmptyBody)), 1},
            {Situation::BadReply, rejection(kParse), 1}}});
}

// Nothing listens on the port, so the connection is refused. Record's rejection text becomes the
// reference t, and every other command must carry that same text in its own failure shape.
TEST_F(RecordCommands, UnreachableServiceEndsEachCommandItsOwnWay) {
    store_token(kToken);
    // Lives for the whole test, so every call below goes to the closed port.
    OtherBaseUrl nowhere("https://127.0.0.1:" + std::to_string(support::closed_port()) + "/prod");

    const Reply recorded = without_elapsed(call("record", R"({"action":"in","categoryId":1})"));
    ASSERT_FALSE(recorded.ok);
    const std::string& t = recorded.text;
    // Only the prefix is checked, since the rest is transport wording.
    EXPECT_TRUE(t.starts_with("リクエストエラー: ")) << t;

    const auto unreachable = [](const std::string& cmd, std::string_view args) {
        return without_elapsed(call(cmd, args));
    };
    EXPECT_EQ(unreachable("update_record", R"({"id":1,"action":"in","datetime":"d","memo":"m"})"),
              answer(record_failed(t)));
    EXPECT_EQ(unreachable("delete_record", R"({"id":1})"), answer(record_failed(t)));
    // The error is hidden from the answer here, but the check below shows it still reaches the
    // log.
    EXPECT_EQ(unreachable("get_work_status", "{}"), answer(kNotWorking));
    EXPECT_EQ(unreachable("get_record_history", R"({"year":2025,"month":1})"), answer(history_failed(t)));
    EXPECT_EQ(unreachable("get_categories", "{}"), answer(category_failed(t)));
    EXPECT_EQ(unreachable("create_category", R"({"name":"n","categoryType":"one_shot","color":"c","sortOrder":1})"),
              rejection(t));
    EXPECT_EQ(unreachable("update_category", R"({"id":1,"name":"n","color":"c","sortOrder":1})"),
              answer(category_failed(t)));
    EXPECT_EQ(unreachable("delete_category", R"({"id":1})"), answer(category_failed(t)));
    EXPECT_TRUE(logged(kRecordTarget, "ERROR 勤務状態取得エラー（デフォルト状態を返却）: " + t));
}

// The base URL gains a user and password. The request still succeeds, the logged URL is the plain
// base, and the password appears on no line.
TEST_F(RecordCommands, LoggedBaseUrlLeavesOutUserinfo) {
    store_token(kToken);
    const std::string base = service().base_url();
    OtherBaseUrl with_userinfo("https://someone:S3-pass@" + base.substr(std::string_view("https://").size()));

    EXPECT_TRUE(call("record", R"({"action":"in","categoryId":1})").ok);
    EXPECT_TRUE(logged(kRecordTarget, "INFO 使用するAPI URL: " + base));
    EXPECT_TRUE(logged(kRecordTarget, "DEBUG APIクライアント作成成功: " + base));
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("S3-pass"), std::string::npos) << line;
}

// --- refused before anything is read or sent --------------------------------------------

TEST_F(RecordCommands, RefusedArgumentsReadNoStoreAndSendNothing) {
    clear_store();  // no token at all, and a base URL that would fail
    // With no store and a plain-http base, any read or client build would fail with a different
    // text, so the expected answers show that the arguments are checked first.
    OtherBaseUrl plain_http("http://127.0.0.1:1/prod");
    // Matching is exact: a wrong case, a trailing blank or an empty action is refused.
    const std::string invalid_action =
        R"({"success":false,"message":"無効なアクションです。in, break, back, out, log のいずれかを指定してください","error":"INVALID_ACTION"})";
    const std::string invalid_type = category_failed("Invalid category type");
    struct Case {
        std::string cmd;
        std::string args;
        Reply reply;
        // The expected line under the command's target, or empty for none.
        std::string warn;  // target line, empty: none
    } cases[] = {
        {"record", R"({"action":"IN","categoryId":1})", answer(invalid_action), "WARN 無効なアクション: IN"},
        {"record", R"({"action":"in ","categoryId":1})", answer(invalid_action), "WARN 無効なアクション: in "},
        {"record", R"({"action":"","categoryId":1})", answer(invalid_action), "WARN 無効なアクション: "},
        {"record", R"({"action":"start","categoryId":1})", answer(invalid_action), "WARN 無効なアクション: start"},
        {"update_record", R"({"id":1,"action":"Log","datetime":"d","memo":"m"})", answer(invalid_action),
         "WARN 無効なアクション: Log"},
        {"create_category", R"({"name":"n","categoryType":"Duration","color":"c","sortOrder":1})",
         answer(invalid_type), "WARN 無効なカテゴリータイプ: Duration"},
        {"create_category", R"({"name":"n","categoryType":" duration","color":"c","sortOrder":1})",
         answer(invalid_type), "WARN 無効なカテゴリータイプ:  duration"},
        {"create_category", R"({"name":"n","categoryType":"","color":"c","sortOrder":1})", answer(invalid_type),
         "WARN 無効なカテゴリータイプ: "},
        // The bridge refuses these before the command starts: no line of its own.
        {"create_category", R"({"name":"n","categoryType":"duration","color":"c","sortOrder":2147483648})",
         rejection("invalid args `sortOrder` for command `create_category`: invalid value: integer `2147483648`, "
                   "expected i32"),
         ""},
        {"get_record_history", R"({"year":2025.0,"month":1})",
         rejection("invalid args `year` for command `get_record_history`: invalid type: floating point `2025.0`, "
                   "expected i32"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args);
        log_.clear();
        EXPECT_EQ(call(c.cmd, c.args), c.reply);
        // In this table only create_category logs under the category target.
        const std::string_view target = c.cmd == "create_category" ? kCategoryTarget : kRecordTarget;
        const auto got = lines(target);
        if (c.warn.empty()) {
            // Arguments refused by the bridge never reach the command, so its target has no lines.
            EXPECT_TRUE(got.empty());
        } else {
            // A start line and then the warning: two lines exactly.
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1], c.warn);
        }
    }
    // No request went out, and nothing created the data directory.
    EXPECT_EQ(service().request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "data"));
}

// --- replies passed on as read ------------------------------------------------------------

TEST_F(RecordCommands, ServiceRepliesArePassedOnAsRead) {
    store_token(kToken);
    // The answers show the reply read into fixed fields, then written again. Unknown members are
    // dropped, a null record or records member is left out, missing status fields become null,
    // category replies gain every member, and delete_record accepts an array read by position.
    struct Case {
        std::string cmd;
        std::string args;
        RecordRoute route;
        std::string body;
        std::string answer;
    } cases[] = {
        {"record", R"({"action":"back","categoryId":1})", RecordRoute::CreateRecord,
         R"({"success":false,"message":"休憩中ではありません","error":"NOT_ON_BREAK","extra":1})",
         R"({"success":false,"message":"休憩中ではありません","error":"NOT_ON_BREAK"})"},
        {"update_record", R"({"id":1,"action":"in","datetime":"d","memo":"m"})", RecordRoute::UpdateRecord,
         R"({"message":"見つかりません","success":false,"record":null})",
         R"({"success":false,"message":"見つかりません"})"},
        {"delete_record", R"({"id":1})", RecordRoute::DeleteRecord, R"([false,"m",null,"E"])",
         R"({"success":false,"message":"m","error":"E"})"},
        {"get_record_history", R"({"year":2025,"month":1})", RecordRoute::History,
         R"({"success":true,"records":null})", R"({"success":true})"},
        {"get_record_history", R"({"year":2025,"month":1})", RecordRoute::History, R"({"success":true,"records":[]})",
         R"({"success":true,"records":[]})"},
        {"get_record_history", R"({"year":2025,"month":1})", RecordRoute::History,
         R"({"success":false,"error":"DB"})", R"({"success":false,"error":"DB"})"},
        {"get_work_status", "{}", RecordRoute::WorkStatus, R"({"is_working":true,"is_on_break":true})",
         R"({"is_working":true,"is_on_break":true,"last_action":null,"last_timestamp":null})"},
        {"create_category", R"({"name":"n","categoryType":"duration","color":"c","sortOrder":1})",
         RecordRoute::CreateCategory, R"({"success":false,"message":"重複しています","errors":["name"]})",
         R"({"success":false,"category":null,"categories":null,"message":"重複しています","error":null})"},
        {"get_categories", "{}", RecordRoute::ListCategories, R"({"success":true,"categories":[]})",
         R"({"success":true,"category":null,"categories":[],"message":null,"error":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.body);
        service().reset();
        // Each reply comes back with status 200, so the success or failure comes from the body
        // alone.
        service().script(c.route, FakeReply{200, c.body, {}});
        EXPECT_EQ(call(c.cmd, c.args), answer(c.answer));
    }
}

// One entry without memo fails the whole history read, not just that entry, and the same text is
// logged as an error.
TEST_F(RecordCommands, HistoryEntryWithoutMemoFailsTheWholeRead) {
    store_token(kToken);
    service().script(RecordRoute::History,
                     FakeReply{200,
                               R"({"success":true,"records":[{"id":1,"action":"in","date":"2025-01-06",)"
                               R"("datetime":"t","created_at":"c","updated_at":"u"}]})",
                               {}});
    const std::string text = "レスポンスの解析に失敗しました: missing field `memo`";
    EXPECT_EQ(call("get_record_history", R"({"year":2025,"month":1})"), rejection(text));
    EXPECT_TRUE(logged(kRecordTarget, "ERROR " + text));
}

// --- log lines ------------------------------------------------------------------------------

TEST_F(RecordCommands, LogLinesOfEachCommand) {
    const std::string base = service().base_url();
    // Each case gives its token and optionally a scripted reply; otherwise the service answers in
    // its default way. lines is the full, ordered list expected under the command's target. The
    // logged paths leave out the /prod part of the base URL, and an integer value 2 is logged as
    // Some(2.0).
    struct Case {
        std::string cmd;
        std::string args;
        std::string token;
        std::optional<std::pair<RecordRoute, FakeReply>> reply;
        std::vector<std::string> lines;  // of the command's target
    } cases[] = {
        {"record",
         R"({"action":"in","categoryId":7,"memo":"朝会","value":2})",
         std::string(kToken),
         std::pair{RecordRoute::CreateRecord, FakeReply{201, R"({"success":true,"message":"ok"})", {}}},
         {R"(INFO 勤怠記録開始: action=in, category_id=7, memo=Some("朝会"), slack_user_id=None, value=Some(2.0))",
          "INFO 使用するAPI URL: " + base, "DEBUG APIクライアント作成成功: " + base, "INFO アクセストークン長: 15文字",
          "INFO JWTトークン形式を検出（3パート構成）",
          R"(DEBUG リクエストボディ: Object {"action": String("in"), "category_id": Number(7), "memo": String("朝会"), )"
          R"("slack_user_id": Null, "value": Number(2.0)})",
          "INFO API呼び出し開始: POST /desktop/record", "INFO API呼び出し成功: status=201",
          R"(DEBUG レスポンスボディ: Object {"message": String("ok"), "success": Bool(true)})",
          R"(INFO 勤怠記録成功: RecordApiResponse { success: true, message: "ok", record: None, error: None })"}},
        {"record", R"({"action":"out","categoryId":1})", "", std::nullopt,
         {"INFO 勤怠記録開始: action=out, category_id=1, memo=None, slack_user_id=None, value=None",
          "INFO 使用するAPI URL: " + base, "DEBUG APIクライアント作成成功: " + base, "ERROR アクセストークンが空です"}},
        {"update_record", R"({"id":5,"action":"in","datetime":"d","memo":"m","value":1.5})", "", std::nullopt,
         {"INFO 勤怠記録更新開始: id=5, category_id=None, action=in, datetime=d, memo=m, value=Some(1.5)",
          "INFO API呼び出し開始: PUT /desktop/record/5", "INFO 記録更新成功: status=200"}},
        {"delete_record", R"({"id":8})", std::string(kToken), std::nullopt,
         {"INFO 勤怠記録削除開始: id=8", "INFO API呼び出し開始: DELETE /desktop/record/8",
          "INFO 記録削除成功: status=200"}},
        {"get_work_status", "{}", std::string(kToken),
         std::pair{RecordRoute::WorkStatus, FakeReply{200, R"({"is_on_break":true,"is_working":true})", {}}},
         {"INFO 勤務状態取得開始", "INFO 使用するAPI URL: " + base, "DEBUG APIクライアント作成成功: " + base,
          "INFO API呼び出し開始: GET /desktop/record/status", "INFO 勤務状態取得成功: status=200",
          R"(DEBUG レスポンスボディ: Object {"is_on_break": Bool(true), "is_working": Bool(true)})",
          "DEBUG 勤務状態: WorkStatus { is_working: true, is_on_break: true, last_action: None, last_timestamp: None }"}},
        {"get_record_history", R"({"year":2025,"month":12})", std::string(kToken), std::nullopt,
         {"INFO 勤怠履歴取得開始: year=2025, month=12",
          "INFO API呼び出し開始: GET /desktop/record/history?year=2025&month=12", "INFO 履歴取得成功: status=200"}},
        {"get_categories", "{}", std::string(kToken), std::nullopt,
         {"INFO カテゴリー取得開始", "INFO アクセストークン長: 15文字", "INFO API呼び出し開始: GET /desktop/categories",
          "INFO カテゴリー取得成功: status=200"}},
        {"get_categories", "{}", "", std::nullopt, {"INFO カテゴリー取得開始", "ERROR アクセストークンが空です"}},
        {"create_category", R"({"name":"読書","categoryType":"one_shot","color":"#0f0","sortOrder":2})",
         std::string(kToken),
         std::pair{RecordRoute::CreateCategory, FakeReply{200, R"({"success":false,"message":"重複"})", {}}},
         {"INFO カテゴリ追加開始: name=読書, category_type=one_shot, color=#0f0, sort_order=2, unit=None",
          "INFO 使用するAPI URL: " + base, "DEBUG APIクライアント作成成功: " + base,
          R"(DEBUG リクエストボディ: Object {"category_type": String("one_shot"), "color": String("#0f0"), )"
          R"("name": String("読書"), "sort_order": Number(2), "unit": Null})",
          "INFO API呼び出し開始: POST /desktop/categories", "INFO API呼び出し成功: status=200",
          R"(DEBUG レスポンスボディ: Object {"message": String("重複"), "success": Bool(false)})",
          R"(INFO カテゴリー作成成功: CategoryResponse { success: false, category: None, categories: None, )"
          R"(message: Some("重複"), error: None })"}},
        {"update_category", R"({"id":-3,"name":"n","color":"c","sortOrder":0,"unit":"kg"})", std::string(kToken),
         std::nullopt,
         {R"(INFO カテゴリー更新開始: id=-3, name=n, color=c, sort_order=0, unit=Some("kg"))",
          "INFO API呼び出し開始: PUT /desktop/categories/-3", "INFO カテゴリー更新成功: status=200"}},
        {"delete_category", R"({"id":8})", std::string(kToken), std::nullopt,
         {"INFO カテゴリー削除開始: id=8", "INFO API呼び出し開始: DELETE /desktop/categories/8",
          "INFO カテゴリー削除成功: status=200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args);
        service().reset();
        // Set per case, including the empty token: record and get_categories stop with an error
        // line, while update_record still sends and succeeds.
        store_token(c.token);
        if (c.reply) service().script(c.reply->first, c.reply->second);
        // Cleared after setup, so only the command's own lines are compared.
        log_.clear();
        const Reply reply = call(c.cmd, c.args);
        // The substring "categor" matches all four category commands and none of the record ones.
        const bool category = c.cmd.find("categor") != std::string::npos;
        EXPECT_EQ(lines(category ? kCategoryTarget : kRecordTarget), c.lines) << reply;
    }
}

// What the page sends reaches the log as one line per event, whatever it holds.
TEST_F(RecordCommands, ControlCharactersInActionsAndCategoriesAreEscapedInTheLog) {
    // Control characters followed by text shaped like the start of a new log line. shown is how
    // the log must write them, escaped onto the same line.
    const std::string forged = support::control_characters() + "2025-01-02T03:04:05.123456Z  INFO 勤怠記録成功";
    const std::string shown = std::string(support::kControlCharactersShown) + "2025-01-02T03:04:05.123456Z  INFO 勤怠記録成功";
    struct Case {
        std::string cmd;
        json::Value args;
        std::string_view target;
        std::vector<std::string> first_lines;
    } cases[] = {
        {"record", {{"action", "in" + forged}, {"categoryId", 7}}, kRecordTarget,
         {"INFO 勤怠記録開始: action=in" + shown + ", category_id=7, memo=None, slack_user_id=None, value=None",
          "WARN 無効なアクション: in" + shown}},
        {"create_category",
         {{"name", "読書" + forged}, {"categoryType", "one_shot" + forged}, {"color", "#0f0" + forged}, {"sortOrder", 2}},
         kCategoryTarget,
         {"INFO カテゴリ追加開始: name=読書" + shown + ", category_type=one_shot" + shown + ", color=#0f0" + shown +
              ", sort_order=2, unit=None",
          "WARN 無効なカテゴリータイプ: one_shot" + shown}},
        {"update_category", {{"id", 3}, {"name", forged}, {"color", forged}, {"sortOrder", 0}}, kCategoryTarget,
         {"INFO カテゴリー更新開始: id=3, name=" + shown + ", color=" + shown + ", sort_order=0, unit=None"}},
    };
    store_token(kToken);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        log_.clear();
        (void)call(c.cmd, json::dump_compact(c.args));
        auto got = lines(c.target);
        ASSERT_GE(got.size(), c.first_lines.size());
        // Only the first lines are compared; later lines depend on how far each command gets.
        got.resize(c.first_lines.size());
        EXPECT_EQ(got, c.first_lines);
        for (const auto& line : log_.lines()) {
            // Because char may be signed, the ch >= 0 test keeps the UTF-8 bytes of the Japanese
            // text, which are at least 0x80, from counting as control characters.
            EXPECT_TRUE(std::ranges::none_of(line, [](char ch) { return (ch >= 0 && ch < 0x20) || ch == 0x7f; })) << line;
        }
    }
}

// The part count is the number of dots plus one, so "a.b.c." counts as 4 parts and "a..b", with an
// empty middle part, still counts as 3. The shape decides only the log line: the service accepts
// every token here, so each call succeeds.
TEST_F(RecordCommands, TokenShapeOnlyDecidesTheLogLine) {
    struct Case {
        std::string token;
        std::string line;
    } cases[] = {
        {"a.b", "WARN JWTトークン形式ではない可能性があります（2パート構成）"},
        {"a.b.c.d", "WARN JWTトークン形式ではない可能性があります（4パート構成）"},
        {"a.b.c.", "WARN JWTトークン形式ではない可能性があります（4パート構成）"},
        {"opaque", "WARN JWTトークン形式ではない可能性があります（1パート構成）"},
        {"a..b", "INFO JWTトークン形式を検出（3パート構成）"},
        {" ", "WARN JWTトークン形式ではない可能性があります（1パート構成）"},  // one blank is not empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        service().reset();
        store_token(c.token);
        log_.clear();
        EXPECT_TRUE(call("record", R"({"action":"in","categoryId":1})").ok);
        EXPECT_TRUE(logged(kRecordTarget, c.line));
        // The length is in bytes: "a.b.c.d" gives 7.
        EXPECT_TRUE(logged(kRecordTarget, "INFO アクセストークン長: " + std::to_string(c.token.size()) + "文字"));
        ASSERT_EQ(service().request_count(), 1u);
        // Both sides are trimmed because the blank token makes the header "Bearer  ", which trims
        // to "Bearer".
        EXPECT_EQ(trimmed(service().requests().front().header("Authorization")), trimmed("Bearer " + c.token));
    }
}

}  // namespace
