/*
 * Tests the user settings feature in layers. It maps errors to user messages, reads a UserConfig
 * from JSON in object or array form, and renders the reply JSON. It then checks the settings file
 * that get_user_config_reply and set_user_config_reply manage, where the token is stored in
 * protected form. A global environment points HOME and the XDG folders at one temporary tree for
 * the whole process; each UserSettingsFile test then repoints XDG_CONFIG_HOME at its own folder,
 * so the file is <roaming>/wendrel/config.json. Failures are injected through SettingsIo functions
 * or platform fault hooks, LogCapture checks the logged steps and that the token never appears,
 * and the last tests route the commands through a bridge Dispatcher.
 */
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/dispatcher.h"
#include "features/config/commands.h"
#include "features/config/service.h"
#include "shared/json.h"
#include "shared/platform.h"
#include "shared/protect.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace wendrel;
using namespace wendrel::features::config;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wt = wendrel::testing;

namespace {

// The text is distinctive, so a substring search finds any leak into the file, the log or stdout.
// It is 20 characters long, which is why logs show "<length 20>".
constexpr const char* kToken = "tok-9f3c-SECRET-d41d";

// The data-protection key is loaded once per process, so the key folder is
// fixed for the whole run; the roaming folder changes per test.
class Folders : public ::testing::Environment {
public:
    // Runs once, before any test, and sets each variable with overwrite enabled.
    void SetUp() override {
        root_ = std::make_unique<wt::TempDir>();
        ::setenv("HOME", (root_->path() / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_->path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_->path() / "config").c_str(), 1);
    }
    // Deletes the temporary tree after every test has run.
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<wt::TempDir> root_;
};
// Registered during static initialisation, so it is in place before the tests start; gtest takes
// ownership of the pointer.
const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new Folders);

}  // namespace

namespace wendrel::features::config {
// Lets gtest print an AppError as its user message when a comparison fails.
void PrintTo(const AppError& e, std::ostream* os) { *os << e.user_message(); }
}  // namespace wendrel::features::config

namespace {

// The quotes in the name exercise escaping in every output form, and kToken as the token lets each
// test search for leaks.
UserConfig sample() { return {"u-1", "山田 \"太郎\"", "libsql://db.example", kToken, true}; }

// The full text that AppError::config gives for a detail, as the case for "x" in the message test
// shows.
std::string config_message(std::string_view detail) {
    return "設定エラー: " + std::string(detail) + "。システム管理者に連絡してください。";
}

// The exact get reply on failure: the message is JSON-quoted and config is null.
std::string failed_get(std::string_view message) {
    return R"({"success":false,"message":)" + json::quote(message) + R"(,"config":null})";
}

// A fresh roaming folder per test.
class UserSettingsFile : public ::testing::Test {
protected:
    // Overrides the global environment's roaming folder for this test only.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", roaming.path().c_str(), 1); }

    fs::path folder() const { return roaming.path() / "wendrel"; }
    fs::path file() const { return folder() / "config.json"; }
    // Writes the file directly, without going through the service, to plant content.
    void put(std::string_view content) const { roaming.write("wendrel/config.json", content); }

    // Constructed with the fixture, so the path already exists when SetUp runs.
    wt::TempDir roaming;
};

}  // namespace

// --- records and messages ---------------------------------------------------------

TEST(AppErrorMessage, EachVariantAndTheNetworkKeywords) {
    struct Case {
        AppError error;
        const char* message;
    } cases[] = {
        {AppError::api("500"), "API エラー: 500。後で再試行してください。"},
        {AppError::network("タイムアウト"), "リクエストがタイムアウトしました。ネットワーク接続を確認してください。"},
        {AppError::network("接続できない"), "ネットワークに接続できません。インターネット接続を確認してください。"},
        {AppError::network("接続がタイムアウト"),
         "リクエストがタイムアウトしました。ネットワーク接続を確認してください。"},
        {AppError::network("dns error"), "ネットワークエラー: dns error"},
        {AppError::config("x"), "設定エラー: x。システム管理者に連絡してください。"},
        {AppError::storage("y"), "ストレージエラー: y"},
        {AppError::auth_failed(), "認証に失敗しました。設定を確認してください。"},
        {AppError{AppError::Kind::AuthFailed, "ignored"}, "認証に失敗しました。設定を確認してください。"},
        {AppError::auth("z"), "認証エラー: z"},
    };
    // Network details that name a timeout win over the connection keyword, as "接続がタイムアウト" shows;
    // other details pass through. AuthFailed ignores its detail.
    for (const auto& c : cases) EXPECT_EQ(c.error.user_message(), c.message) << c.error.detail;
}

TEST(AppErrorMessage, FromIoAndJson) {
    // NotFound and PermissionDenied get fixed texts, and Other keeps the system's text after a
    // prefix.
    EXPECT_EQ(config_error_from_io({IoError::Kind::NotFound, "No such file or directory"}),
              AppError::storage("ファイルが見つかりません"));
    EXPECT_EQ(config_error_from_io({IoError::Kind::PermissionDenied, "Permission denied"}),
              AppError::storage("ファイルへのアクセス権限がありません"));
    EXPECT_EQ(config_error_from_io({IoError::Kind::Other, "Is a directory"}),
              AppError::storage("ファイル操作エラー: Is a directory"));
    struct Case {
        const char* system_text;
        const char* detail;
    } cases[] = {
        {"Permission denied", "ファイルへのアクセス権限がありません"},
        {"Operation not permitted", "ファイルへのアクセス権限がありません"},
        {"No such file or directory", "ファイルが見つかりません"},
        {"Not a directory", "ファイル操作エラー: Not a directory"},
        {"the folder belongs to another user", "ファイル操作エラー: the folder belongs to another user"},
    };
    for (const auto& c : cases) {
        // Classifies by the system text, so "Operation not permitted" counts as a denial just like
        // "Permission denied".
        EXPECT_EQ(config_error_from_io(io_error_from_text(c.system_text)), AppError::storage(c.detail))
            << c.system_text;
    }
    // JSON faults become config errors with a parse prefix.
    EXPECT_EQ(config_error_from_json("missing field `auto_sync`"),
              AppError::config("JSON パース エラー: missing field `auto_sync`"));
}

// An object is accepted with its members in any order and unknown members ignored. An array must
// have exactly five items, in field order, and a short array and a long array fail with different
// length texts.
TEST(UserConfigReader, AcceptsTheObjectAndArrayFormsOnly) {
    const UserConfig full{"u", "n", "url", "t", true};
    const UserConfig empty{"", "", "", "", false};
    struct Case {
        const char* json;
        std::expected<UserConfig, std::string> expected;
    } cases[] = {
        {R"({"auto_sync":true,"turso_auth_token":"t","turso_database_url":"url","user_name":"n","user_id":"u",
            "extra":[1]})", full},
        {R"(["u","n","url","t",true])", full},
        {R"({"user_id":"","user_name":"","turso_database_url":"","turso_auth_token":"","auto_sync":false})", empty},
        {R"(["u","n","url","t"])",
         std::unexpected("invalid length 4, expected struct UserConfig with 5 elements")},
        {R"(["u","n","url","t",true,1])", std::unexpected("invalid length 6, expected fewer elements in array")},
        {R"([])", std::unexpected("invalid length 0, expected struct UserConfig with 5 elements")},
        {R"({"user_id":"u","user_name":"n","turso_database_url":"url","turso_auth_token":"t"})",
         std::unexpected("missing field `auto_sync`")},
        {R"({"user_id":"u","user_name":"n","turso_database_url":"url","turso_auth_token":"t","auto_sync":"yes"})",
         std::unexpected("invalid type: string \"yes\", expected a boolean")},
        {R"({"user_id":1,"user_name":"n","turso_database_url":"url","turso_auth_token":"t","auto_sync":true})",
         std::unexpected("invalid type: integer `1`, expected a string")},
        {R"(["u","n","url",null,true])", std::unexpected("invalid type: null, expected a string")},
        {R"("u")", std::unexpected("invalid type: string \"u\", expected struct UserConfig")},
        {R"(null)", std::unexpected("invalid type: null, expected struct UserConfig")},
    };
    for (const auto& c : cases) EXPECT_EQ(read_user_config(json::Value::parse(c.json)), c.expected) << c.json;
}

// Replies are compact and follow field order. Tab, quote and backslash are escaped, while
// non-ASCII text stays raw.
TEST(UserSettingsReplies, AreCompactInFieldOrderWithNullConfig) {
    const UserConfig c{"u", "名前\t\"x\"\\", "url", "t", false};
    EXPECT_EQ(ConfigResponse({true, "設定を取得しました", c}).write_json(),
              R"({"success":true,"message":"設定を取得しました","config":{"user_id":"u","user_name":"名前\t\"x\"\\",)"
              R"("turso_database_url":"url","turso_auth_token":"t","auto_sync":false}})");
    EXPECT_EQ(ConfigResponse({true, "設定が見つかりません", std::nullopt}).write_json(),
              R"({"success":true,"message":"設定が見つかりません","config":null})");
    EXPECT_EQ(ConfigResult({true, "設定を保存しました"}).write_json(),
              R"({"success":true,"message":"設定を保存しました"})");
}

// --- calls through the bridge ----------------------------------------------------

namespace {

struct Reply {
    bool ok;
    std::string text;
    bool operator==(const Reply&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << (r.ok ? "ok " : "error ") << r.text; }

// Only the user_config reader is set, which is all the config commands need.
bridge::Dispatcher config_dispatcher() {
    bridge::RecordReaders readers;
    readers.user_config = user_config_reader();
    bridge::Dispatcher d(std::move(readers));
    register_commands(d);
    return d;
}

// Sends one command with literal JSON arguments. dispatch must accept it, and the reply must
// arrive within five seconds.
Reply call(const bridge::Dispatcher& d, std::string cmd, std::string_view args) {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto reply = answer->get_future();
    auto channel = std::make_shared<shell::ReplyChannel>(
        [answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
    shell::Invoke invoke{shell::InvokeMessage{std::move(cmd), json::OrderedValue::parse(args), {}, "main"},
                         shell::Resolver(channel), std::nullopt};
    EXPECT_TRUE(d.dispatch(std::move(invoke)));
    EXPECT_EQ(reply.wait_for(5s), std::future_status::ready);
    return reply.get();
}

}  // namespace

// --- the file ---------------------------------------------------------------------

TEST_F(UserSettingsFile, FirstReadMakesTheFolderButNoFile) {
    // The first read with no file still succeeds, with the "not found" message and a null config.
    EXPECT_EQ(get_user_config_reply().write_json(),
              R"({"success":true,"message":"設定が見つかりません","config":null})");
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UserSettingsFile, SavedFileIsPrettyInFieldOrderWithTheTokenProtected) {
    // Saving must keep the plain token out of the file, store it with the enc:v1: prefix so that
    // unprotect gives it back, and write the file pretty-printed in field order.
    ASSERT_EQ(set_user_config_reply(sample()).write_json(), R"({"success":true,"message":"設定を保存しました"})");

    const std::string text = wt::read_file(file());
    EXPECT_EQ(text.find(kToken), std::string::npos);
    const auto stored = json::Value::parse(text)["turso_auth_token"].get<std::string>();
    EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
    EXPECT_EQ(protect::unprotect(stored), kToken);
    EXPECT_EQ(text, "{\n"
                    "  \"user_id\": \"u-1\",\n"
                    "  \"user_name\": \"山田 \\\"太郎\\\"\",\n"
                    "  \"turso_database_url\": \"libsql://db.example\",\n"
                    "  \"turso_auth_token\": \"" + stored + "\",\n"
                    "  \"auto_sync\": true\n"
                    "}");
    // Masking with perms::all ignores the special bits, so the file must be exactly owner read and
    // write.
    EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    // A read returns the token unprotected.
    EXPECT_EQ(get_user_config_reply().write_json(),
              R"({"success":true,"message":"設定を取得しました","config":{"user_id":"u-1",)"
              R"("user_name":"山田 \"太郎\"","turso_database_url":"libsql://db.example",)"
              R"("turso_auth_token":"tok-9f3c-SECRET-d41d","auto_sync":true}})");
}

TEST_F(UserSettingsFile, ShorterSaveLeavesNothingOfTheOldContent) {
    // A 700-character save followed by an all-empty one: the file must equal file_text of the
    // short record exactly, with no trailing bytes left from the longer content.
    ASSERT_TRUE(set_user_config_reply({std::string(200, 'a'), std::string(200, 'b'), "x", std::string(300, 't'), true})
                    .success);
    const UserConfig short_one{"", "", "", "", false};
    ASSERT_TRUE(set_user_config_reply(short_one).success);
    const std::string text = wt::read_file(file());
    const auto stored = json::Value::parse(text)["turso_auth_token"].get<std::string>();
    EXPECT_EQ(text, file_text(short_one, stored));
    EXPECT_EQ(get_user_config_reply().config, short_one);
}

TEST_F(UserSettingsFile, PlainTokenFromAnOlderFileIsReadAndProtectedOnTheNextSave) {
    // A plain token and an unknown member, as found in an older file.
    put(R"({"user_id":"u","user_name":"n","turso_database_url":"url","turso_auth_token":"plain-tok",)"
        R"("auto_sync":false,"theme":"dark"})");
    auto first = get_user_config_reply();
    ASSERT_TRUE(first.success) << first.message;
    EXPECT_EQ(first.config->turso_auth_token, "plain-tok");

    // Saving the record that was read protects the token and drops the unknown member.
    ASSERT_TRUE(set_user_config_reply(*first.config).success);
    const std::string text = wt::read_file(file());
    EXPECT_EQ(text.find("plain-tok"), std::string::npos);
    EXPECT_EQ(text.find("theme"), std::string::npos);  // unknown members do not survive a save
    EXPECT_EQ(get_user_config_reply().config, first.config);
}

TEST_F(UserSettingsFile, ArrayFormIsReadAndWrittenBackAsAnObject) {
    // After reading the array form and saving it back, the file holds an object.
    put(R"(["u","n","url","t",true])");
    auto got = get_user_config_reply();
    ASSERT_EQ(got.config, (UserConfig{"u", "n", "url", "t", true}));
    ASSERT_TRUE(set_user_config_reply(*got.config).success);
    EXPECT_TRUE(json::Value::parse(wt::read_file(file())).is_object());
}

// Every content that is not one UserConfig: the reply names the fault's kind
// and place, never the text, and the file stays as it was.
TEST_F(UserSettingsFile, UnreadableContentFailsAndIsLeftAlone) {
    // tail carries kToken, so each case also checks that a faulty file never leaks the token into
    // the log.
    const std::string tail = std::string(R"(,"turso_auth_token":")") + kToken + R"(","auto_sync":true})";
    struct Case {
        std::string content;
        std::string message;
    } cases[] = {
        {"", config_message("JSON パース エラー: EOF while parsing a value at line 1 column 0")},
        {"  \n", config_message("JSON パース エラー: EOF while parsing a value at line 2 column 0")},
        {"[]", config_message("JSON パース エラー: invalid length 0, expected struct UserConfig with 5 elements")},
        {"{}", config_message("JSON パース エラー: missing field `user_id`")},
        {std::string(R"({"turso_auth_token":")") + kToken,
         config_message("JSON パース エラー: EOF while parsing a string at line 1 column 41")},
        {R"({"user_id":"u",)", config_message("JSON パース エラー: EOF while parsing an object at line 1 column 15")},
        {R"(["u",)", config_message("JSON パース エラー: EOF while parsing a list at line 1 column 5")},
        {std::string("{\"turso_auth_token\" \"") + kToken + "\"}",
         config_message("JSON パース エラー: syntax error at line 1 column 42")},
        {std::string("{\"user_id\":\"u\",\n\"x\":") + kToken + "}",
         config_message("JSON パース エラー: syntax error at line 2 column 6")},
        {R"({"user_id":"u","user_name":"n","turso_database_url":"url")" + tail + "\n" + kToken,
         config_message("JSON パース エラー: trailing characters at line 2 column 2")},
        {"\xEF\xBB\xBF" R"({"user_id":"u","user_name":"n","turso_database_url":"url")" + tail,
         config_message("JSON パース エラー: expected value at line 1 column 1")},
        {R"({"user_id":"u","user_name":"n","turso_database_url":"url","user_id":"v")" + tail,
         config_message("JSON パース エラー: duplicate field `user_id`")},
        {R"({"user_id":"u","user_name":"n","turso_database_url":"url","turso_auth_token":"t"})",
         config_message("JSON パース エラー: missing field `auto_sync`")},
        {R"({"user_id":"u","user_name":"n)" "\xFF" R"(","turso_database_url":"url")" + tail,
         "ストレージエラー: ファイル操作エラー: stream did not contain valid UTF-8"},
        // Copied and written for the log, a value this deep would overflow the stack.
        {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         config_message("JSON パース エラー: recursion limit exceeded at line 1 column 133")},
    };
    // For each case the reply must match exactly and the file must stay byte for byte as it was.
    // In the depth case, column 133 is the 5 characters of {"x": plus 128 brackets.
    for (const auto& c : cases) {
        put(c.content);
        wt::LogCapture log;
        EXPECT_EQ(get_user_config_reply().write_json(), failed_get(c.message)) << c.content;
        EXPECT_EQ(wt::read_file(file()), c.content);
        EXPECT_FALSE(log.contains(kToken)) << c.content;
    }
}

// Duplicate keys fail only among the record's own top-level members, as in the user_id case above;
// repeated "x" or nested user_id keys are accepted.
TEST_F(UserSettingsFile, DuplicatesOutsideTheRecordsMembersDoNotMatter) {
    put(R"({"x":1,"x":2,"user_id":"u","user_name":"n","turso_database_url":"url","turso_auth_token":"t",)"
        R"("auto_sync":true,"nested":{"user_id":1,"user_id":2}})");
    EXPECT_TRUE(get_user_config_reply().success);
}

// A token protected under another key must not come back empty: a later
// save would then overwrite the real one.
TEST_F(UserSettingsFile, TokenThatCannotBeUnprotectedFailsWithoutTouchingTheFile) {
    // The reply must be a config error, not an empty token, and the file must be untouched.
    const std::string foreign = "enc:v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj";
    const std::string content = R"({"user_id":"u","user_name":"n","turso_database_url":"url","turso_auth_token":")" +
                                foreign + R"(","auto_sync":true})";
    put(content);
    wt::LogCapture log;
    EXPECT_EQ(get_user_config_reply().write_json(),
              failed_get(config_message("turso_auth_token を復号できません")));
    EXPECT_EQ(wt::read_file(file()), content);
    // substr(7) skips the 7-character "enc:v1:" prefix, so the check is on the protected payload
    // itself.
    EXPECT_FALSE(log.contains(foreign.substr(7)));
}

TEST_F(UserSettingsFile, SomethingElseNamedLikeTheFolderIsLeftAlone) {
    // A plain file named wendrel takes the place of the folder.
    roaming.write("wendrel", "not a folder");
    // No config.json can exist below a file, so there are simply no settings.
    EXPECT_EQ(get_user_config_reply().write_json(),
              R"({"success":true,"message":"設定が見つかりません","config":null})");
    // Saving fails with the system's "Not a directory" text and leaves that file as it is.
    EXPECT_EQ(set_user_config_reply(sample()).write_json(),
              R"({"success":false,"message":"ストレージエラー: ファイル操作エラー: Not a directory"})");
    EXPECT_EQ(wt::read_file(roaming.path() / "wendrel"), "not a folder");
}

// Concurrent saves never leave a mixture: every read in between sees one of
// the records whole, and the last file parses.
TEST_F(UserSettingsFile, ConcurrentSavesKeepOneWholeRecord) {
    // Four writers save 25 records each while the main thread reads 100 times. Each record's token
    // is its id plus "-tok", and the name length cycles through 0, 100 and 200, so a torn or mixed
    // file would show up as a mismatch or a parse failure.
    ASSERT_TRUE(set_user_config_reply({"seed", "", "", "", false}).success);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < 25; ++i) {
                const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
                EXPECT_TRUE(set_user_config_reply({id, std::string(100 * (i % 3), 'n'), "url", id + "-tok", true})
                                .success);
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        const auto got = get_user_config_reply();
        EXPECT_TRUE(got.success && got.config) << got.message;
        // The seed record has no token of its own to compare against.
        if (got.config && got.config->user_id != "seed") {
            EXPECT_EQ(got.config->turso_auth_token, got.config->user_id + "-tok");
        }
    }
    for (auto& t : writers) t.join();
    EXPECT_TRUE(get_user_config_reply().success);
    // Only config.json may remain in the folder, with no temporary files left behind.
    for (const auto& entry : fs::directory_iterator(folder())) EXPECT_EQ(entry.path().filename(), "config.json");
}

// --- faults the test user could never see -------------------------------------

TEST_F(UserSettingsFile, SystemFaultsBecomeTheirUserMessages) {
    // Each case replaces one or two SettingsIo functions through a captureless lambda that
    // converts to the function pointer.
    const IoError denied{IoError::Kind::PermissionDenied, "Permission denied"};
    struct Case {
        const char* name;
        void (*inject)(SettingsIo&, const IoError&);
        std::string get_message;  // empty: get succeeds
        std::string set_message;
    } cases[] = {
        {"no roaming folder", [](SettingsIo& io, const IoError&) { io.roaming_dir = [] { return std::optional<fs::path>(); }; },
         config_message("設定ディレクトリが見つかりません"), config_message("設定ディレクトリが見つかりません")},
        {"folder creation denied",
         [](SettingsIo& io, const IoError& e) {
             io.create_dir = [e](const fs::path&) -> std::expected<void, IoError> { return std::unexpected(e); };
         },
         "ストレージエラー: ファイルへのアクセス権限がありません", "ストレージエラー: ファイルへのアクセス権限がありません"},
        {"reading denied",
         [](SettingsIo& io, const IoError& e) {
             io.read = [e](const fs::path&) -> std::expected<std::optional<std::string>, IoError> {
                 return std::unexpected(e);
             };
         },
         "ストレージエラー: ファイルへのアクセス権限がありません", ""},
        {"disk full",
         [](SettingsIo& io, const IoError&) {
             io.write = [](const fs::path&, std::string_view) -> std::expected<void, IoError> {
                 return std::unexpected(IoError{IoError::Kind::Other, "No space left on device"});
             };
         },
         "", "ストレージエラー: ファイル操作エラー: No space left on device"},
        {"protection failing",
         [](SettingsIo& io, const IoError&) {
             io.protect = [](std::string_view) -> std::expected<std::string, std::string> {
                 return std::unexpected(std::string("no key"));
             };
             io.write = [](const fs::path&, std::string_view) -> std::expected<void, IoError> {
                 ADD_FAILURE() << "written although the token could not be protected";
                 return {};
             };
         },
         "", "ストレージエラー: データ保護に失敗: no key"},
    };
    for (const auto& c : cases) {
        // Starts from the real functions, so each case changes only the step it names.
        SettingsIo io = system_io();
        c.inject(io, denied);
        wt::LogCapture log;
        const auto got = get_user_config_reply(io);
        EXPECT_EQ(got.success, c.get_message.empty()) << c.name;
        if (!c.get_message.empty()) {
            EXPECT_EQ(got.write_json(), failed_get(c.get_message)) << c.name;
            // A failed get logs an ERROR line that carries the same user message.
            EXPECT_TRUE(log.contains("ERROR tidewell_lib::features::config::commands: get_user_config: エラー発生 - " +
                                     c.get_message))
                << c.name;
        }
        const auto set = set_user_config_reply(sample(), io);
        // With no set_message, the save must succeed with the normal saved message.
        const std::string expected_set = c.set_message.empty() ? "設定を保存しました" : c.set_message;
        EXPECT_EQ(set.write_json(), ConfigResult({c.set_message.empty(), expected_set}).write_json()) << c.name;
        EXPECT_FALSE(log.contains(kToken)) << c.name;
        // Clears the folder so the next case starts without a file, because some cases leave a
        // saved file behind.
        fs::remove_all(folder());
    }
}

#ifdef WENDREL_TEST_HOOKS
// The real platform layer failing half-way: the reply names the system's
// fault and the old file is kept whole, with no temp file left beside it.
TEST_F(UserSettingsFile, FailedWriteOrReadThroughThePlatformKeepsTheOldFile) {
    // The destructor resets the fault even when an ASSERT returns early, so later tests never
    // inherit it.
    struct ClearFault {
        ~ClearFault() { platform::inject_fault_for_tests(platform::Fault::None); }
    } clear;
    const auto d = config_dispatcher();
    ASSERT_TRUE(set_user_config_reply(sample()).success);
    const std::string before = wt::read_file(file());

    // Simulates ENOSPC before the rename: the bridge reply is ok, but the embedded result reports
    // the failure, and the previous file survives.
    platform::inject_fault_for_tests(platform::Fault::WriteBeforeRename, ENOSPC);
    EXPECT_EQ(call(d, "set_user_config", R"({"config":["x","y","z","t",false]})"),
              (Reply{true, R"({"success":false,"message":"ストレージエラー: ファイル操作エラー: No space left on device"})"}));
    EXPECT_EQ(wt::read_file(file()), before);
    for (const auto& entry : fs::directory_iterator(folder())) EXPECT_EQ(entry.path().filename(), "config.json");

    // Simulates EACCES on open, which becomes the same permission message as an injected IoError.
    platform::inject_fault_for_tests(platform::Fault::ReadOpen, EACCES);
    EXPECT_EQ(call(d, "get_user_config", "{}"),
              (Reply{true, failed_get("ストレージエラー: ファイルへのアクセス権限がありません")}));
}
#endif

// --- what is logged ---------------------------------------------------------------

TEST_F(UserSettingsFile, LogFollowsTheStepsAndNeverShowsTheToken) {
    // Pins every log line of one save and one load, in order.
    wt::StdoutCapture out;
    wt::LogCapture log;
    ASSERT_TRUE(set_user_config_reply(sample()).success);
    ASSERT_TRUE(get_user_config_reply().success);

    const std::string stored = json::Value::parse(wt::read_file(file()))["turso_auth_token"].get<std::string>();
    // The stored protected token is logged only as its length, so n depends on what protect
    // produced.
    const std::string n = std::to_string(stored.size());
    const std::string s = "tidewell_lib::features::config::service: ";
    const std::string c = "tidewell_lib::features::config::commands: ";
    const std::string record =
        R"(UserConfig { user_id: "u-1", user_name: "山田 \"太郎\"", turso_database_url: "libsql://db.example", )"
        R"(turso_auth_token: <length 20>, auto_sync: true })";
    // Log lines built from the record mask the token as <length 20>. The load's content line lists
    // keys alphabetically, unlike the save's line, which keeps field order.
    const std::vector<std::string> expected = {
        "INFO " + c + "set_user_config: 設定保存開始",
        "DEBUG " + c + "set_user_config: config = " + record,
        "INFO " + s + "save_user_config: 設定ファイルパス = " + file().string(),
        "INFO " + s + "save_user_config: user_id='u-1', user_name='山田 \"太郎\"'",
        "DEBUG " + s + R"(save_user_config: 保存する内容 = {"user_id":"u-1","user_name":"山田 \"太郎\"",)"
                       R"("turso_database_url":"libsql://db.example","turso_auth_token":"<length )" + n +
            R"(>","auto_sync":true})",
        "INFO " + s + "save_user_config: ファイル書き込み成功",
        "INFO " + c + "set_user_config: 設定保存成功",
        "INFO " + c + "get_user_config: 設定取得開始",
        "INFO " + s + "load_user_config: 設定ファイルパス = " + file().string(),
        "INFO " + s + "load_user_config: 設定ファイル読み込み成功",
        "DEBUG " + s + R"(load_user_config: 設定内容 = {"auto_sync":true,"turso_auth_token":"<length )" + n +
            R"(>","turso_database_url":"libsql://db.example","user_id":"u-1","user_name":"山田 \"太郎\""})",
        "INFO " + s + "load_user_config: 設定パース成功 - user_id='u-1', user_name='山田 \"太郎\"'",
        "INFO " + c + "get_user_config: 設定取得成功",
        "DEBUG " + c + "get_user_config: config = " + record,
    };
    EXPECT_EQ(log.events(), expected);
    EXPECT_EQ(out.text().find(kToken), std::string::npos);
    EXPECT_FALSE(log.contains(kToken));
    // Neither the plain token nor the protected payload after "enc:v1:" may appear in the log.
    EXPECT_FALSE(log.contains(stored.substr(7)));
}

// The content line masks token values in the object form, the array form and nested unknown
// members. Unparsable text is replaced by its size: 21 characters of prefix, 20 of token and a
// closing quote make 42 bytes.
TEST_F(UserSettingsFile, ContentLineHidesAPlainTokenInEitherForm) {
    struct Case {
        std::string content;
        const char* shown;
    } cases[] = {
        {std::string(R"({"user_id":"u","user_name":"n","turso_database_url":"url","turso_auth_token":")") + kToken +
             R"(","auto_sync":false})",
         R"({"auto_sync":false,"turso_auth_token":"<length 20>","turso_database_url":"url","user_id":"u","user_name":"n"})"},
        {std::string(R"(["u","n","url",")") + kToken + R"(",false])", R"(["u","n","url","<length 20>",false])"},
        {std::string(R"({"turso_auth_token":")") + kToken + "\"", "<JSON として読めない内容: 42 バイト>"},
        // Credentials in members the record does not declare, in any spelling.
        {std::string(R"({"user_id":"u","user_name":"n","turso_database_url":"url","turso_auth_token":"t",)") +
             R"("auto_sync":false,"old":[{"apiJwtToken":")" + kToken + R"(","note":"x"}]})",
         R"({"auto_sync":false,"old":[{"apiJwtToken":"<length 20>","note":"x"}],"turso_auth_token":"<length 1>",)"
         R"("turso_database_url":"url","user_id":"u","user_name":"n"})"},
    };
    for (const auto& c : cases) {
        put(c.content);
        wt::LogCapture log;
        get_user_config_reply();
        EXPECT_TRUE(log.contains(std::string("load_user_config: 設定内容 = ") + c.shown)) << c.content;
        EXPECT_FALSE(log.contains(kToken)) << c.content;
    }
}

// --- through the bridge ---------------------------------------------------------

TEST_F(UserSettingsFile, CommandsAnswerThroughTheBridge) {
    const auto d = config_dispatcher();
    // A get with an array body succeeds, since the command reads nothing from it.
    EXPECT_EQ(call(d, "get_user_config", "[]"),
              (Reply{true, R"({"success":true,"message":"設定が見つかりません","config":null})"}));

    const std::string saved = R"({"success":true,"message":"設定を保存しました"})";
    // An extra key beside config is ignored.
    EXPECT_EQ(call(d, "set_user_config",
                   R"({"config":{"user_id":"u","user_name":"n","turso_database_url":"url",)"
                   R"("turso_auth_token":"t1","auto_sync":false},"other":1})"),
              (Reply{true, saved}));
    EXPECT_EQ(call(d, "set_user_config", R"({"config":["u2","n2","url2","t2",true]})"), (Reply{true, saved}));
    EXPECT_EQ(call(d, "get_user_config", "{}"),
              (Reply{true, R"({"success":true,"message":"設定を取得しました","config":{"user_id":"u2",)"
                           R"("user_name":"n2","turso_database_url":"url2","turso_auth_token":"t2","auto_sync":true}})"}));
}

// A bad config argument fails in the dispatcher before the command runs.
TEST_F(UserSettingsFile, BridgeRefusesAnUnreadableConfigBeforeTheCommandRuns) {
    const auto d = config_dispatcher();
    ASSERT_EQ(call(d, "set_user_config", R"({"config":["u","n","url","t",true]})").ok, true);
    const std::string before = wt::read_file(file());
    struct Case {
        const char* args;
        const char* error;
    } cases[] = {
        {R"({"config":{"user_id":"x","user_name":"n","turso_database_url":"url","turso_auth_token":"t"}})",
         "invalid args `config` for command `set_user_config`: missing field `auto_sync`"},
        {R"({"config":["x","n","url","t"]})",
         "invalid args `config` for command `set_user_config`: invalid length 4, expected struct UserConfig with 5 "
         "elements"},
        {R"({"config":null})", "invalid args `config` for command `set_user_config`: invalid type: null, expected "
                               "struct UserConfig"},
        {R"({})", "invalid args `config` for command `set_user_config`: command set_user_config missing required key "
                  "config"},
    };
    for (const auto& c : cases) {
        wt::LogCapture log;
        // The error reply is the reader's text, JSON-quoted.
        EXPECT_EQ(call(d, "set_user_config", c.args), (Reply{false, json::quote(c.error)})) << c.args;
        // No log lines show that the command body never ran, and the file is unchanged.
        EXPECT_TRUE(log.lines().empty()) << c.args;
        EXPECT_EQ(wt::read_file(file()), before);
    }
}
