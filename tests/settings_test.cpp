// The OAuth settings commands through the dispatcher, against the fake
// authentication service over loopback TLS with a temp settings folder and
// store: the validation rules and their order, the argument reader's texts,
// the saved file's bytes and the token set it drops, and the health check
// behind the two availability commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "features/oauth/api_client.h"
#include "features/oauth/config.h"
#include "features/oauth/settings_commands.h"
#include "session_fixture.h"
#include "support/https_fake.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel::features::oauth;
namespace support = wendrel::testing;
namespace json = wendrel::json;
namespace platform = wendrel::platform;
using support::answer;
using support::auth_service;
using support::AuthRoute;
using support::FakeReply;
using support::rejection;
using support::Reply;
using support::ScopedEnv;

namespace fs = std::filesystem;

// The five store keys that make up the Google token set; tests compare what is left of them after
// a command to see whether it dropped the whole set, none of it, or something between.
const std::set<std::string> kGoogleTokenKeys = {"google_access_token", "google_refresh_token", "google_expires_at",
                                                "google_token_type", "google_scope"};

// A record that passes every rule, as the page would send it.
json::Value valid_config() {
    // Every other record in these tests starts from this one and changes only the members a case
    // names, so a failure points at those members alone.
    return {{"client_id", "1234-abc.apps.googleusercontent.com"},
            {"auth_url", "https://accounts.google.com/o/oauth2/v2/auth"},
            {"token_url", "https://oauth2.googleapis.com/token"},
            {"api_base_url", "https://auth.example.com/prod"},
            {"scopes", {"openid", "email", "profile"}},
            {"test_mode", false}};
}

// Wraps the record under the "config" key the commands read and dumps it to text; passing a number
// or a text instead of an object lets the reader's type errors be tested.
std::string args_of(const json::Value& config) { return json::Value{{"config", config}}.dump(); }

// The seed helpers, stored_keys, store_file and tmp_ used below come from support::SessionTest.
class OAuthSettingsTest : public support::SessionTest {
protected:
    // Puts the health time-out back to 0ms after every test, so a test that changes it does not
    // carry its value into the next.
    ~OAuthSettingsTest() override { set_health_timeout_for_tests(0ms); }

    // The app's readers of record arguments, this feature's among them.
    static Reply call(const std::string& cmd, std::string_view args = "{}") {
        // Built once per process on first use and shared by every test; the feature's oauth_config
        // reader is assigned after add_record_readers, so if that call also set one, this
        // assignment is the one the dispatcher uses.
        static const wendrel::bridge::Dispatcher dispatcher = [] {
            wendrel::bridge::RecordReaders readers;
            add_record_readers(readers);
            readers.oauth_config = oauth_config_reader();
            wendrel::bridge::Dispatcher d(std::move(readers));
            register_commands(d);
            return d;
        }();
        // call_command gives a Reply, which tests compare with answer(...) for success or
        // rejection(...) for a failure text.
        return support::call_command(dispatcher, cmd, args);
    }

    // The settings folder lies under the temp directory, so each test writes its own file and
    // removing the temp directory removes it.
    fs::path settings_dir() const { return tmp_.path() / "config" / "wendrel"; }
    fs::path settings_file() const { return settings_dir() / "oauth_config.json"; }

    // The five keys of the Google token set beside two keys that must stay.
    void seed_tokens_and_neighbours() {
        // Seeds the Google set, the service token and the profile, each with an hour to run, then
        // asserts all five Google keys are present, so a later "none left" or "all left" check
        // really means something.
        seed_google(3600s);
        seed_service_token(3600s);
        seed_profile();
        const auto keys = stored_keys();
        for (const auto& k : kGoogleTokenKeys) ASSERT_TRUE(keys.contains(k)) << k;
    }
    // The Google keys still in the store: equal to kGoogleTokenKeys when a command dropped
    // nothing, empty when it dropped the whole set.
    static std::set<std::string> google_keys_left() {
        std::set<std::string> left;
        for (const auto& k : stored_keys()) {
            if (kGoogleTokenKeys.contains(k)) left.insert(k);
        }
        return left;
    }

    // The settings in use in this process: the fake service's base URL alone.
    static std::string settings_in_use() {
        // The exact text get_oauth_config answers here: empty ids, URLs and scopes, and the fake
        // service's base URL, in member order with no spaces.
        return R"({"client_id":"","auth_url":"","token_url":"","api_base_url":")" + auth_service().base_url() +
               R"(","scopes":[],"test_mode":false})";
    }
};

// --- validation ------------------------------------------------------------------

TEST_F(OAuthSettingsTest, ValidationAppliesTheRulesInOrderAndNamesTheFirstFailure) {
    // The changes in each case go over a fresh copy of the valid record; an empty text means the
    // command must answer true.
    struct Case {
        const char* what;
        json::Value changes;  // merged over the valid record
        std::string text;     // empty: valid
    };
    // The cases fix the order of the rules. The client id must be non-empty and end with the
    // suffix, matched case-sensitively with no trimming. Then the auth, token and base URLs and
    // the scope list must each be non-empty. Then each URL must start with lower-case https, with
    // no trimming. Last, openid, email and profile must each be present as an exact element. For
    // example, scopes {"email"} lacks both openid and profile, and the reply names openid, the
    // first rule that fails.
    const std::vector<Case> cases = {
        {"valid", json::Value::object(), ""},
        {"a fourth scope is no harm",
         {{"scopes", {"openid", "email", "profile", "https://www.googleapis.com/auth/calendar"}}}, ""},
        {"required scopes in another order", {{"scopes", {"profile", "email", "openid"}}}, ""},
        {"bare suffix still ends with it", {{"client_id", ".apps.googleusercontent.com"}}, ""},
        // Rule 1 before the plain-HTTP URLs.
        {"empty client id, HTTP URLs",
         {{"client_id", ""}, {"auth_url", "http://a"}, {"token_url", "http://t"}, {"api_base_url", "http://b"}},
         "Client IDが設定されていません"},
        {"client id without the suffix", {{"client_id", "1234-abc"}}, "無効なGoogle OAuth Client ID形式です"},
        {"suffix in capitals", {{"client_id", "1234-abc.APPS.GOOGLEUSERCONTENT.COM"}},
         "無効なGoogle OAuth Client ID形式です"},
        {"trailing blank is not trimmed", {{"client_id", "1234-abc.apps.googleusercontent.com "}},
         "無効なGoogle OAuth Client ID形式です"},
        {"bad client id before empty URLs", {{"client_id", "x"}, {"auth_url", ""}}, "無効なGoogle OAuth Client ID形式です"},
        {"empty auth URL before empty token URL", {{"auth_url", ""}, {"token_url", ""}}, "認証URLが設定されていません"},
        {"empty token URL", {{"token_url", ""}}, "トークンURLが設定されていません"},
        {"empty base URL", {{"api_base_url", ""}}, "API サーバーURLが設定されていません"},
        // Emptiness of every member comes before any scheme.
        {"no scopes, HTTP auth URL", {{"scopes", json::Value::array()}, {"auth_url", "http://a"}},
         "スコープが設定されていません"},
        {"HTTP auth URL", {{"auth_url", "http://accounts.google.com/o/oauth2/v2/auth"}}, "認証URLはHTTPSである必要があります"},
        {"scheme in capitals", {{"auth_url", "HTTPS://accounts.google.com"}}, "認証URLはHTTPSである必要があります"},
        {"leading blank", {{"auth_url", " https://accounts.google.com"}}, "認証URLはHTTPSである必要があります"},
        {"HTTP token URL, HTTP base URL", {{"token_url", "http://t"}, {"api_base_url", "http://b"}},
         "トークンURLはHTTPSである必要があります"},
        {"HTTP base URL", {{"api_base_url", "http://127.0.0.1:8080/prod"}}, "API サーバーURLはHTTPSである必要があります"},
        {"HTTPS base URL but bad scopes", {{"scopes", {"email"}}}, "必須スコープ 'openid' が設定されていません"},
        {"email missing", {{"scopes", {"openid", "profile"}}}, "必須スコープ 'email' が設定されていません"},
        {"profile missing", {{"scopes", {"openid", "email"}}}, "必須スコープ 'profile' が設定されていません"},
        {"openid in capitals", {{"scopes", {"OpenID", "email", "profile"}}}, "必須スコープ 'openid' が設定されていません"},
        {"all three in one element", {{"scopes", {"openid email profile"}}}, "必須スコープ 'openid' が設定されていません"},
        {"element with a blank", {{"scopes", {"openid", "email ", "profile"}}}, "必須スコープ 'email' が設定されていません"},
    };
    // Each case starts from a new valid record, so no change leaks into the next case.
    for (const auto& c : cases) {
        json::Value config = valid_config();
        config.update(c.changes);
        // The case name is streamed after the check, so a failure shows which case broke.
        EXPECT_EQ(call("validate_oauth_config", args_of(config)), c.text.empty() ? answer("true") : rejection(c.text))
            << c.what;
    }
}

// --- reading the argument --------------------------------------------------------

TEST_F(OAuthSettingsTest, TheConfigArgumentIsReadWithTheReadersTexts) {
    // Every reader error carries this prefix naming the key and the command, with the reader's own
    // text after it.
    const std::string prefix = "invalid args `config` for command `validate_oauth_config`: ";
    // Each variant below breaks one thing about the valid record. The six-element array gives the
    // members in declared order, which the reader accepts as well as an object; five and seven are
    // that array short by test_mode or with one value too many.
    json::Value without_test_mode = valid_config();
    without_test_mode.erase("test_mode");
    json::Value extra = valid_config();
    extra["redirect_uri"] = "https://example.com/cb";
    const json::Value as_array = {"1234-abc.apps.googleusercontent.com", "https://a", "https://t", "https://b",
                                  json::Value{"openid", "email", "profile"}, true};
    json::Value five = as_array;
    five.erase(5);
    json::Value seven = as_array;
    seven.push_back("more");
    json::Value scopes_as_text = valid_config();
    scopes_as_text["scopes"] = "openid email profile";
    json::Value test_mode_as_text = valid_config();
    test_mode_as_text["test_mode"] = "false";
    json::Value number_scope = valid_config();
    number_scope["scopes"] = {"openid", 7};
    json::Value null_member = valid_config();
    null_member["auth_url"] = nullptr;

    struct Case {
        const char* what;
        std::string args;
        Reply reply;
    };
    // The two length errors read differently: a short array names the six elements expected, while
    // a long one says "expected fewer elements". An undeclared member such as redirect_uri passes
    // without error.
    const std::vector<Case> cases = {
        {"object with every member", args_of(valid_config()), answer("true")},
        {"an undeclared member is ignored", args_of(extra), answer("true")},
        {"six values in member order", args_of(as_array), answer("true")},
        {"no test_mode", args_of(without_test_mode), rejection(prefix + "missing field `test_mode`")},
        {"five values", args_of(five), rejection(prefix + "invalid length 5, expected struct OAuthConfig with 6 elements")},
        {"seven values", args_of(seven), rejection(prefix + "invalid length 7, expected fewer elements in array")},
        {"a number", args_of(42), rejection(prefix + "invalid type: integer `42`, expected struct OAuthConfig")},
        {"a text", args_of("config"), rejection(prefix + "invalid type: string \"config\", expected struct OAuthConfig")},
        {"scopes as one text", args_of(scopes_as_text),
         rejection(prefix + "invalid type: string \"openid email profile\", expected a sequence")},
        {"a number among the scopes", args_of(number_scope),
         rejection(prefix + "invalid type: integer `7`, expected a string")},
        {"a text for the flag", args_of(test_mode_as_text),
         rejection(prefix + "invalid type: string \"false\", expected a boolean")},
        {"null for a text", args_of(null_member), rejection(prefix + "invalid type: null, expected a string")},
        {"no config at all", "{}", rejection(prefix + "command validate_oauth_config missing required key config")},
    };
    // All these cases go through validate_oauth_config, whose only work after reading the argument
    // is to apply the rules.
    for (const auto& c : cases) EXPECT_EQ(call("validate_oauth_config", c.args), c.reply) << c.what;

    // set_oauth_config reads the same way, and a refused argument touches nothing.
    seed_tokens_and_neighbours();
    // set_oauth_config reads its argument with the same reader, and a refused argument stops it
    // before any step: no settings file appears and all five Google keys remain.
    EXPECT_EQ(call("set_oauth_config", args_of(five)),
              rejection("invalid args `config` for command `set_oauth_config`: invalid length 5, expected struct "
                        "OAuthConfig with 6 elements"));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(google_keys_left(), kGoogleTokenKeys);
}

// --- saving ----------------------------------------------------------------------

TEST_F(OAuthSettingsTest, SetWritesTheFileInMemberOrderAndDropsTheGoogleTokenSet) {
    // api_base_url carries non-ASCII text, a quote, a backslash and a tab; it still passes because
    // it starts with https.
    seed_tokens_and_neighbours();
    // Escapes and non-ASCII text must come out as the user settings file writes them.
    const json::Value config = {{"client_id", "1234-abc.apps.googleusercontent.com"},
                                {"auth_url", "https://accounts.google.com/o/oauth2/v2/auth"},
                                {"token_url", "https://oauth2.googleapis.com/token"},
                                {"api_base_url", "https://認証.example.jp/prod\"\\\t"},
                                {"scopes", {"openid", "email", "profile", "https://www.googleapis.com/auth/calendar"}},
                                {"test_mode", true}};
    // A successful save answers null.
    EXPECT_EQ(call("set_oauth_config", args_of(config)), answer("null"));

    EXPECT_EQ(support::slurp(settings_file()),
              "{\n"
              "  \"client_id\": \"1234-abc.apps.googleusercontent.com\",\n"
              "  \"auth_url\": \"https://accounts.google.com/o/oauth2/v2/auth\",\n"
              "  \"token_url\": \"https://oauth2.googleapis.com/token\",\n"
              "  \"api_base_url\": \"https://認証.example.jp/prod\\\"\\\\\\t\",\n"
              "  \"scopes\": [\n"
              "    \"openid\",\n"
              "    \"email\",\n"
              "    \"profile\",\n"
              "    \"https://www.googleapis.com/auth/calendar\"\n"
              "  ],\n"
              "  \"test_mode\": true\n"
              "}");
    // Only the token set goes: the service token and the profile stay.
    EXPECT_EQ(google_keys_left(), std::set<std::string>{});
    // The save drops the five Google keys but leaves the service token and the profile.
    const auto keys = stored_keys();
    EXPECT_TRUE(keys.contains("api_jwt_token"));
    EXPECT_TRUE(keys.contains("google_user_profile"));
    // Only the temp file's rename put it there: nothing left beside it.
    for (const auto& entry : fs::directory_iterator(settings_dir())) EXPECT_EQ(entry.path().filename(), "oauth_config.json");

    // The file is written, never read: the settings in use stay the service's.
    EXPECT_EQ(call("get_oauth_config"), answer(settings_in_use()));

    // A second save replaces the whole file, shorter as it is.
    json::Value shorter = valid_config();
    // The new text is shorter than the first file; comparing the whole file proves that no tail of
    // the old text survives the second save.
    shorter["api_base_url"] = "https://b";
    EXPECT_EQ(call("set_oauth_config", args_of(shorter)), answer("null"));
    EXPECT_EQ(support::slurp(settings_file()),
              "{\n  \"client_id\": \"1234-abc.apps.googleusercontent.com\",\n"
              "  \"auth_url\": \"https://accounts.google.com/o/oauth2/v2/auth\",\n"
              "  \"token_url\": \"https://oauth2.googleapis.com/token\",\n"
              "  \"api_base_url\": \"https://b\",\n"
              "  \"scopes\": [\n    \"openid\",\n    \"email\",\n    \"profile\"\n  ],\n"
              "  \"test_mode\": false\n}");
}

// An OAuthConfig built with no arguments has empty texts, an empty scope list and test_mode false.
// The empty list is written as [] on one line.
TEST_F(OAuthSettingsTest, FileTextOfAnEmptyScopeListAndOfTextThatIsNotUtf8) {
    // Never saved (rule 6), but the writer must still give valid JSON.
    OAuthConfig empty;
    EXPECT_EQ(oauth_config_file_text(empty),
              "{\n  \"client_id\": \"\",\n  \"auth_url\": \"\",\n  \"token_url\": \"\",\n  \"api_base_url\": \"\",\n"
              "  \"scopes\": [],\n  \"test_mode\": false\n}");
    // Only a direct caller can hand over such text: the bridge's JSON is UTF-8.
    OAuthConfig bad = *read_oauth_config(valid_config());
    // A lone byte that is not valid UTF-8 makes the writer fail and name the field where it found
    // it.
    bad.scopes.push_back("\xC3");
    EXPECT_EQ(oauth_config_file_text(bad), std::unexpected(std::string("invalid UTF-8 in field `scopes`")));
    // Called directly, set_oauth_config puts its serialization text before the writer's message
    // and writes no file.
    EXPECT_EQ(support::run_task(set_oauth_config(bad)),
              std::unexpected(std::string("設定のシリアライズに失敗しました: invalid UTF-8 in field `scopes`")));
    EXPECT_FALSE(fs::exists(settings_file()));
}

// The save runs in this order: validate, write the file, then drop the tokens from the store. Each
// block fails one step and checks what the earlier steps left behind.
TEST_F(OAuthSettingsTest, AFailedStepStopsTheSaveWhereTheTextSays) {
    seed_tokens_and_neighbours();
    {  // An invalid record: no file, no token removed.
        json::Value config = valid_config();
        config["scopes"] = {"openid", "profile"};
        EXPECT_EQ(call("set_oauth_config", args_of(config)), rejection("必須スコープ 'email' が設定されていません"));
        EXPECT_FALSE(fs::exists(settings_file()));
        EXPECT_EQ(google_keys_left(), kGoogleTokenKeys);
    }
    {  // The file cannot be written: the tokens stay.
        // The write fails with ENOSPC before the rename; the fault is cleared right after the call
        // so the next block's write succeeds. The reply ends with the system's text for that
        // error.
        platform::inject_fault_for_tests(platform::Fault::WriteBeforeRename, ENOSPC);
        const Reply reply = call("set_oauth_config", args_of(valid_config()));
        platform::inject_fault_for_tests(platform::Fault::None);
        EXPECT_EQ(reply, rejection("設定ファイルの保存に失敗しました: No space left on device"));
        EXPECT_FALSE(fs::exists(settings_file()));
        EXPECT_EQ(google_keys_left(), kGoogleTokenKeys);
    }
    {  // The store cannot be read: the command fails but the file stays written.
        // The store is corrupted, so dropping the tokens fails on parsing. The file from this save
        // is already in place, and it matches the writer's text for the valid record.
        std::ofstream(store_file(), std::ios::trunc) << "{not json";
        const Reply reply = call("set_oauth_config", args_of(valid_config()));
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.text.starts_with("JSONのパースに失敗: ")) << reply;
        EXPECT_EQ(support::slurp(settings_file()), *oauth_config_file_text(*read_oauth_config(valid_config())));
    }
}

// Every command checks the settings folder first, before it reads or validates anything, so the
// folder's failure text is the only reply any of them gives.
TEST_F(OAuthSettingsTest, EveryCommandFailsFirstWithTheHoldersText) {
    seed_tokens_and_neighbours();
    json::Value invalid = valid_config();
    invalid["client_id"] = "";
    // Runs all five commands against one folder fault, then checks that none of them touched the
    // Google keys.
    const auto every_command = [&](const std::string& text) {
        // Even an invalid record gets the holder's text: it comes first.
        EXPECT_EQ(call("validate_oauth_config", args_of(invalid)), rejection(text));
        EXPECT_EQ(call("set_oauth_config", args_of(valid_config())), rejection(text));
        EXPECT_EQ(call("get_oauth_config"), rejection(text));
        EXPECT_EQ(call("check_api_config_availability"), rejection(text));
        EXPECT_EQ(call("get_config_details"), rejection(text));
        EXPECT_EQ(google_keys_left(), kGoogleTokenKeys);
    };

    // Something that is no folder where the settings folder belongs.
    fs::create_directories(settings_dir().parent_path());
    // A plain file where the settings folder belongs makes creating the folder fail with ENOTDIR,
    // whose system text ends the reply.
    std::ofstream(settings_dir()) << "x";
    every_command("設定ディレクトリの作成に失敗しました: Not a directory");

    // No roaming folder at all; the store keeps its own.
    platform::set_known_folders_for_tests(platform::KnownFolders{tmp_.path() / "data", std::nullopt});
    every_command("設定ディレクトリが見つかりません");
}

// --- the health check ------------------------------------------------------------

TEST_F(OAuthSettingsTest, OnlyATwoHundredsReplyToTheHealthRouteCountsAsHealthy) {
    const std::string base = auth_service().base_url();
    const std::string healthy_status =
        R"({"api_available":true,"config_source":"api_server","message":"APIサーバーから設定を正常に取得しました。"})";
    const std::string unhealthy_status =
        R"({"api_available":false,"config_source":"environment","message":"APIサーバーが利用できません。環境変数からの設定を使用します。"})";
    const auto details = [&](bool healthy) {
        return std::string(R"({"api_server_healthy":)") + (healthy ? "true" : "false") +
               R"(,"config_available":true,"config_source":")" + (healthy ? "api_server" : "none") +
               R"(","api_base_url":")" + base + R"(","test_mode":false})";
    };

    // Statuses from 200 to 299 count as healthy and anything from 300 up as unhealthy. 204 comes
    // with an empty body, which shows the body is not needed.
    for (const int status : {200, 204, 299, 300, 401, 404, 500, 503}) {
        const bool healthy = status <= 299;
        // Resetting the fake clears its log for each status, so exactly the two requests below
        // belong to it.
        auth_service().reset();
        auth_service().script(AuthRoute::Health, FakeReply{status, status == 204 ? "" : "{}"});
        // When unhealthy, the availability command reports the environment as its source, while
        // the details still show the settings in use with source "none".
        EXPECT_EQ(call("check_api_config_availability"), answer(healthy ? healthy_status : unhealthy_status)) << status;
        // Unhealthy, the settings in use are still there, but not "from the service".
        EXPECT_EQ(call("get_config_details"), answer(details(healthy))) << status;

        const auto requests = auth_service().requests();
        // Each command sends one health request: a GET to the base URL's path plus /health, with
        // the fixed User-Agent and no Authorization header.
        ASSERT_EQ(requests.size(), 2u) << status;
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.target, "/prod/health");
            EXPECT_EQ(r.header("User-Agent"), "TideWell-Desktop/1.0");
            EXPECT_EQ(r.header("Authorization"), "");
        }
    }
}

TEST_F(OAuthSettingsTest, ASlowHealthRouteCountsAsUnhealthyOnceTheTimeOutPasses) {
    // The reply's head waits 3s, ten times the 300ms time-out, so the check must give up and
    // report unhealthy well before the head arrives, inside the 2s bound.
    set_health_timeout_for_tests(300ms);
    auth_service().script(AuthRoute::Health, FakeReply{.status = 200, .body = "{}", .delay_before_head = 3s});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("get_config_details"),
              answer(R"({"api_server_healthy":false,"config_available":true,"config_source":"none","api_base_url":")" +
                     auth_service().base_url() + R"(","test_mode":false})"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // A reply just inside the time-out is still a reply.
    set_health_timeout_for_tests(3s);
    // A 200ms delay under a 3s time-out is answered in time and counts as healthy.
    auth_service().script(AuthRoute::Health, FakeReply{.status = 200, .body = "{}", .delay_before_head = 200ms});
    EXPECT_EQ(call("check_api_config_availability"),
              answer(R"({"api_available":true,"config_source":"api_server","message":"APIサーバーから設定を正常に取得しました。"})"));
}

TEST_F(OAuthSettingsTest, AHealthCheckWaitingOnTheServiceDelaysNoOtherCommand) {
    set_health_timeout_for_tests(5s);
    auth_service().script(AuthRoute::Health, FakeReply{.status = 200, .body = "{}", .delay_before_head = 2s});
    // The health check runs on another thread and its reply is held back for 2s.
    auto slow = std::async(std::launch::async, [] { return call("check_api_config_availability"); });
    // Wait until the slow request is in, so the next calls really overlap it.
    for (int i = 0; i < 200 && auth_service().request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(auth_service().request_count(), 1u);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("validate_oauth_config", args_of(valid_config())), answer("true"));
    EXPECT_EQ(call("get_oauth_config"), answer(settings_in_use()));
    // Both commands finish in under 1s even though the health reply is 2s away, so the waiting
    // check holds up neither of them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // The slow check itself still succeeds once its delayed reply comes in.
    EXPECT_TRUE(slow.get().ok);
}

TEST_F(OAuthSettingsTest, AnUnreachableServiceIsUnhealthyAndFailsNeitherCommand) {
    // A closed port on loopback refuses the connection, so no reply of any kind comes back.
    const std::string base = "https://127.0.0.1:" + std::to_string(support::closed_port()) + "/prod";
    {
        // The variable holds only within this block; the reset makes the API URLs be read again
        // with it set.
        ScopedEnv unreachable("AUTH_API_URL", base);
        reset_api_urls_for_tests();
        // A refused connection counts as unhealthy, and neither command fails.
        EXPECT_EQ(call("check_api_config_availability"),
                  answer(R"({"api_available":false,"config_source":"environment","message":"APIサーバーが利用できません。環境変数からの設定を使用します。"})"));
        EXPECT_EQ(call("get_config_details"),
                  answer(R"({"api_server_healthy":false,"config_available":true,"config_source":"none","api_base_url":")" +
                         base + R"(","test_mode":false})"));
    }
    // Reset again once the variable is restored, so the URLs in use are read without it.
    reset_api_urls_for_tests();
    // The fake service received nothing, so both checks went only to the closed port.
    EXPECT_EQ(auth_service().request_count(), 0u);
}

}  // namespace
