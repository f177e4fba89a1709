// The secure store, the user profile record and the stored token set.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform.h"
#include "shared/protect.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"
#include "shared/user_profile.h"
#include "store_fixture.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace platform = wendrel::platform;
namespace protect = wendrel::protect;
namespace json = wendrel::json;
using wendrel::shared::SecureStorage;
using wendrel::shared::StoredTokens;
using wendrel::shared::StoreMap;
using wendrel::shared::UserProfile;
using wendrel::testing::mode_of;
using wendrel::testing::slurp;
using wendrel::testing::split_lines;
using wendrel::testing::StdoutCapture;
using wendrel::testing::StoreTest;

using namespace std::chrono;
using Lines = std::vector<std::string>;

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
const std::string kGoogleAccess = "ya29.a0AfH6SMBx-access";
const std::string kGoogleRefresh = "1//0gRefresh-token";
const std::string kVerifier = "pkce-verifier_0123456789.abcdefghijklmnop~";

UserProfile sample_profile() {
    return UserProfile{"1234", "a@example.com", "Aiko", "https://example.com/p.png", false, "ja"};
}

// The value of a result that must not be an error.
template <class T>
T ok(std::expected<T, std::string> r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? std::move(*r) : T{};
}

// Runs `f` and returns the lines it printed on standard output.
template <class F>
Lines printed(F&& f) {
    StdoutCapture out;
    f();
    return split_lines(out.text());
}

class SecureStoreTest : public StoreTest {
protected:
    SecureStorage open() { return SecureStorage(store_file()); }
    void write_store(std::string_view text) { tmp_.write("data/com.corvaneth.wendrel/wendrel-secure.json", text); }
    json::Value file_json() { return json::Value::parse(slurp(store_file())); }
};

// --- construction ------------------------------------------------------------

TEST_F(SecureStoreTest, CreateMakesThePrivateFolderAndNoFile) {
    const SecureStorage s = SecureStorage::create();
    EXPECT_EQ(s.store_path(), store_file());
    EXPECT_TRUE(fs::is_directory(store_dir()));
    EXPECT_EQ(mode_of(store_dir()), 0700u);
    EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(SecureStoreTest, WithoutALocalDataFolderTheStoreLiesUnderTheWorkingFolder) {
    platform::set_known_folders_for_tests(platform::KnownFolders{});
    const fs::path saved = fs::current_path();
    fs::current_path(tmp_.path());
    SecureStorage s = SecureStorage::create();
    const bool set = s.set_string("oauth_state", "st").has_value();
    fs::current_path(saved);
    EXPECT_EQ(s.store_path(), fs::path(".") / "com.corvaneth.wendrel" / "wendrel-secure.json");
    EXPECT_TRUE(set);
    EXPECT_EQ(mode_of(tmp_.path() / "com.corvaneth.wendrel"), 0700u);
    EXPECT_EQ(mode_of(tmp_.path() / "com.corvaneth.wendrel" / "wendrel-secure.json"), 0600u);
}

TEST_F(SecureStoreTest, AFolderThatCannotBeMadeFailsTheFirstWriteNotTheConstruction) {
    tmp_.write("blocker", "a file where a folder should be");
    platform::set_known_folders_for_tests(platform::KnownFolders{tmp_.path() / "blocker", std::nullopt});
    SecureStorage s = SecureStorage::create();
    const auto r = s.set_string("oauth_state", "st");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "ストアファイルの書き込みに失敗: Not a directory");
}

// --- the file's form and the debug lines -------------------------------------

TEST_F(SecureStoreTest, NoFileReadsEmptyAndTheFirstSetCreatesIt) {
    SecureStorage s = open();
    std::expected<std::optional<std::string>, std::string> got;
    EXPECT_EQ(printed([&] { got = s.get_string("oauth_state"); }),
              (Lines{"🔍 get_string: キー 'oauth_state' を取得中...", "🔍 ストアに含まれるキー数: 0",
                     "🔍 ストアのキー一覧: []", "❌ キー 'oauth_state' が見つかりません"}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_FALSE(fs::exists(store_file()));

    EXPECT_EQ(printed([&] { ASSERT_TRUE(s.set_string("oauth_state", "état-1").has_value()); }),
              Lines{"💾 保存成功: oauth_state (長さ: 7)"});
    EXPECT_EQ(slurp(store_file()), "{\n  \"oauth_state\": \"état-1\"\n}");
    EXPECT_EQ(mode_of(store_file()), 0600u);
    EXPECT_EQ(mode_of(store_dir()), 0700u);
}

TEST_F(SecureStoreTest, GetStringLinesNameKeysAndLengthsOnly) {
    write_store(R"({"a\"b": "x", "google_user_profile": {"id": "1"}, "oauth_state": "sécret", "n": 5})");
    SecureStorage s = open();
    struct Case {
        const char* key;
        std::optional<std::string> value;
        Lines tail;  // after the three opening lines
    } cases[] = {
        {"oauth_state", "sécret", {"✅ キー 'oauth_state' が見つかりました", "✅ 値の長さ: 7"}},
        {"google_user_profile",
         std::nullopt,
         {"✅ キー 'google_user_profile' が見つかりました", "⚠️ 値が文字列ではありません"}},
        {"n", std::nullopt, {"✅ キー 'n' が見つかりました", "⚠️ 値が文字列ではありません"}},
        {"missing", std::nullopt, {"❌ キー 'missing' が見つかりません"}},
    };
    for (const Case& c : cases) {
        std::expected<std::optional<std::string>, std::string> got;
        Lines lines = printed([&] { got = s.get_string(c.key); });
        ASSERT_TRUE(got.has_value()) << c.key;
        EXPECT_EQ(*got, c.value) << c.key;
        Lines expected = {std::string("🔍 get_string: キー '") + c.key + "' を取得中...",
                          "🔍 ストアに含まれるキー数: 4",
                          R"(🔍 ストアのキー一覧: ["a\"b", "google_user_profile", "n", "oauth_state"])"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(lines, expected) << c.key;
    }
}

TEST_F(SecureStoreTest, SetStringReplacesAValueOfAnyKind) {
    write_store(R"({"google_user_profile": {"id": "1"}})");
    SecureStorage s = open();
    ASSERT_TRUE(s.set_string("google_user_profile", "now text").has_value());
    EXPECT_EQ(file_json(), json::Value::parse(R"({"google_user_profile": "now text"})"));
}

TEST_F(SecureStoreTest, RemoveKeyRewritesTheFileEvenForAnAbsentKeyAndPrintsNothing) {
    write_store(R"({"b":"2","a":"1"})");
    SecureStorage s = open();
    EXPECT_EQ(printed([&] { ASSERT_TRUE(s.remove_key("zzz").has_value()); }), Lines{});
    EXPECT_EQ(slurp(store_file()), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
    ASSERT_TRUE(s.remove_key("a").has_value());
    EXPECT_EQ(slurp(store_file()), "{\n  \"b\": \"2\"\n}");
    ASSERT_TRUE(s.remove_key("b").has_value());
    EXPECT_EQ(slurp(store_file()), "{}");
}

// --- files that cannot be used -----------------------------------------------

TEST_F(SecureStoreTest, AFileThatIsNotOneJsonObjectFailsEveryOperationAndStaysAsItWas) {
    struct Case {
        const char* label;
        std::string text;
        std::string error;
    } cases[] = {
        {"empty", "", "JSONのパースに失敗: EOF while parsing a value at line 1 column 0"},
        {"blank", "  \n ", "JSONのパースに失敗: EOF while parsing a value at line 2 column 1"},
        {"array", "[]", "JSONのパースに失敗: invalid type: sequence, expected a map at line 1 column 1"},
        {"string", "\"eyJtoken\"", "JSONのパースに失敗: invalid type: string, expected a map at line 1 column 1"},
        {"broken", "{\"api_jwt_token\": eyJtoken}",
         "JSONのパースに失敗: syntax error at line 1 column 19"},
        {"unclosed", "{\"a\": \"1\"", "JSONのパースに失敗: EOF while parsing a value at line 1 column 9"},
        {"trailing text", "{\"a\": \"1\"}\n{}", "JSONのパースに失敗: trailing characters at line 2 column 1"},
        {"byte order mark", "\xEF\xBB\xBF{}", "JSONのパースに失敗: expected value at line 1 column 1"},
        {"not UTF-8", "{\"a\": \"\xFF\"}", "ストアファイルの読み込みに失敗: stream did not contain valid UTF-8"},
        // Copying or writing a value this deep would overflow the stack, at every launch.
        {"nested too deep", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "JSONのパースに失敗: recursion limit exceeded at line 1 column 133"},
    };
    using Op = std::function<std::string(SecureStorage&)>;
    const auto error_of = [](const auto& r) { return r.has_value() ? std::string("<succeeded>") : r.error(); };
    const std::pair<const char*, Op> ops[] = {
        {"get_string", [&](SecureStorage& s) { return error_of(s.get_string("a")); }},
        {"set_string", [&](SecureStorage& s) { return error_of(s.set_string("a", "v")); }},
        {"remove_key", [&](SecureStorage& s) { return error_of(s.remove_key("a")); }},
        {"get_json", [&](SecureStorage& s) { return error_of(s.get_json<UserProfile>("google_user_profile")); }},
        {"set_json",
         [&](SecureStorage& s) { return error_of(s.set_json("google_user_profile", sample_profile())); }},
        {"load_store", [&](SecureStorage& s) { return error_of(s.load_store()); }},
        {"get_tokens", [&](SecureStorage& s) { return error_of(s.get_tokens("google")); }},
        {"save_tokens",
         [&](SecureStorage& s) { return error_of(s.save_tokens("google", StoredTokens{"tok", {}, {}})); }},
        {"clear_tokens", [&](SecureStorage& s) { return error_of(s.clear_tokens("google")); }},
    };
    for (const Case& c : cases) {
        write_store(c.text);
        for (const auto& [name, op] : ops) {
            SecureStorage s = open();
            EXPECT_EQ(op(s), c.error) << c.label << " / " << name;
            EXPECT_EQ(slurp(store_file()), c.text) << c.label << " / " << name;
        }
    }
}

TEST_F(SecureStoreTest, ALoadFailurePrintsOnlyTheFirstGetStringLine) {
    write_store("[]");
    SecureStorage s = open();
    EXPECT_EQ(printed([&] { (void)s.get_string("api_jwt_token"); }),
              Lines{"🔍 get_string: キー 'api_jwt_token' を取得中..."});
}

TEST_F(SecureStoreTest, AnUnreadableFileFailsWithTheSystemsText) {
    write_store(R"({"a": "1"})");
    platform::inject_fault_for_tests(platform::Fault::ReadOpen, EACCES);
    SecureStorage s = open();
    const auto got = s.get_string("a");
    const auto set = s.set_string("a", "2");
    platform::inject_fault_for_tests(platform::Fault::None);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "ストアファイルの読み込みに失敗: Permission denied");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "ストアファイルの読み込みに失敗: Permission denied");
    EXPECT_EQ(slurp(store_file()), R"({"a": "1"})");
}

TEST_F(SecureStoreTest, AFailedWriteLeavesFileAndCacheAsTheyWere) {
    write_store(R"({"a": "1"})");
    SecureStorage s = open();
    ASSERT_EQ(ok(s.get_string("a")), std::optional<std::string>("1"));  // fills the cache
    platform::inject_fault_for_tests(platform::Fault::WriteBeforeRename, ENOSPC);
    std::expected<void, std::string> set;
    const Lines lines = printed([&] { set = s.set_string("a", "2"); });
    platform::inject_fault_for_tests(platform::Fault::None);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "ストアファイルの書き込みに失敗: No space left on device");
    EXPECT_EQ(lines, Lines{});
    EXPECT_EQ(slurp(store_file()), R"({"a": "1"})");
    EXPECT_EQ(s.load_store().value().at("a"), "1");
}

TEST_F(SecureStoreTest, TextThatIsNotUtf8CannotBeWrittenAsJson) {
    SecureStorage s = open();
    const auto r = s.set_string("oauth_state", "bad \xFF");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "JSONのシリアライズに失敗: invalid UTF-8 byte at index 4: 0xFF");
    EXPECT_FALSE(fs::exists(store_file()));
}

// --- protected keys ----------------------------------------------------------

TEST_F(SecureStoreTest, CredentialsNeverReachTheFileOrStandardOutputInTheClear) {
    const std::pair<const char*, std::string> credentials[] = {
        {"api_jwt_token", kJwt},
        {"google_access_token", kGoogleAccess},
        {"google_refresh_token", kGoogleRefresh},
        {"oauth_code_verifier", kVerifier},
    };
    SecureStorage writer = open();
    const std::string out = [&] {
        StdoutCapture capture;
        for (const auto& [key, value] : credentials) EXPECT_TRUE(writer.set_string(key, value).has_value()) << key;
        EXPECT_TRUE(writer.set_string("oauth_state", "plain-state").has_value());
        EXPECT_TRUE(writer
                        .save_tokens("google", StoredTokens{kGoogleAccess + "-2", kGoogleRefresh + "-2",
                                                            sys_days{2025y / January / 1}})
                        .has_value());
        SecureStorage reader = open();
        for (const auto& [key, value] : credentials) (void)reader.get_string(key);
        (void)reader.get_tokens("google");
        return capture.text();
    }();

    const std::string file = slurp(store_file());
    const json::Value stored = json::Value::parse(file);
    for (const auto& [key, value] : credentials) {
        EXPECT_EQ(file.find(value), std::string::npos) << key;
        EXPECT_EQ(out.find(value), std::string::npos) << key;
        EXPECT_TRUE(stored.at(key).get<std::string>().starts_with("enc:v1:")) << key;
    }
    EXPECT_EQ(stored.at("oauth_state"), "plain-state");
    EXPECT_NE(out.find("💾 保存成功: api_jwt_token (長さ: " + std::to_string(kJwt.size()) + ")"), std::string::npos);

    SecureStorage reader = open();
    for (const auto& [key, value] : credentials) {
        if (std::string_view(key).starts_with("google_")) continue;  // replaced by save_tokens
        EXPECT_EQ(ok(reader.get_string(key)), std::optional<std::string>(value)) << key;
    }
    EXPECT_EQ(ok(reader.get_string("google_access_token")), std::optional<std::string>(kGoogleAccess + "-2"));
}

TEST_F(SecureStoreTest, APlainValueFromAnOlderFileIsReadAndProtectedAtTheNextSet) {
    write_store(R"({"api_jwt_token": ")" + kJwt + R"("})");
    SecureStorage s = open();
    EXPECT_EQ(ok(s.get_string("api_jwt_token")), std::optional<std::string>(kJwt));
    EXPECT_EQ(slurp(store_file()).find("enc:v1:"), std::string::npos);  // reading rewrites nothing

    ASSERT_TRUE(s.set_string("api_jwt_token", kJwt).has_value());
    EXPECT_EQ(slurp(store_file()).find(kJwt), std::string::npos);
    EXPECT_EQ(ok(open().get_string("api_jwt_token")), std::optional<std::string>(kJwt));
}

TEST_F(SecureStoreTest, AProtectedValueThatCannotBeUnprotectedReadsAsAbsentAndStays) {
    SecureStorage writer = open();
    ASSERT_TRUE(writer.set_string("api_jwt_token", kJwt).has_value());
    const std::string good = file_json().at("api_jwt_token");
    std::string tampered = good;
    tampered[20] = tampered[20] == 'x' ? 'y' : 'x';

    const auto foreign_key = [&] {
        protect::forget_key_for_tests();
        std::ofstream(protect::key_file_path(), std::ios::binary | std::ios::trunc) << std::string(32, 'z');
    };
    struct Case {
        const char* label;
        std::string stored;
        std::function<void()> before = [] {};
    } cases[] = {
        {"tampered", tampered},
        {"truncated", good.substr(0, good.size() - 8)},
        {"bad base64", "enc:v1:%%%%"},
        {"foreign key", good, foreign_key},
    };
    for (const Case& c : cases) {
        const std::string text = R"({"api_jwt_token": ")" + c.stored + R"("})";
        write_store(text);
        c.before();
        SecureStorage s = open();
        std::expected<std::optional<std::string>, std::string> got;
        const Lines lines = printed([&] { got = s.get_string("api_jwt_token"); });
        ASSERT_TRUE(got.has_value()) << c.label;
        EXPECT_EQ(*got, std::nullopt) << c.label;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "✅ キー 'api_jwt_token' が見つかりました") << c.label;
        EXPECT_EQ(slurp(store_file()), text) << c.label;
    }
    // The next set replaces it with one that reads.
    SecureStorage s = open();
    ASSERT_TRUE(s.set_string("api_jwt_token", "eyJnew").has_value());
    EXPECT_EQ(ok(open().get_string("api_jwt_token")), std::optional<std::string>("eyJnew"));
}

TEST_F(SecureStoreTest, WhenProtectionFailsTheSetFailsAndNothingIsWritten) {
    write_store(R"({"oauth_state": "s"})");
    fs::create_directories(protect::key_file_path());  // unusable key file
    SecureStorage s = open();
    std::expected<void, std::string> r;
    const Lines lines = printed([&] { r = s.set_string("api_jwt_token", kJwt); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "データ保護に失敗: the key file is not a regular file");
    EXPECT_EQ(lines, Lines{});
    EXPECT_EQ(slurp(store_file()), R"({"oauth_state": "s"})");
}

// --- records -----------------------------------------------------------------

TEST_F(SecureStoreTest, AProfileIsStoredWithSortedKeysAndReadBack) {
    SecureStorage s = open();
    EXPECT_EQ(printed([&] { ASSERT_TRUE(s.set_json("google_user_profile", sample_profile()).has_value()); }),
              Lines{"💾 JSON保存成功: google_user_profile"});
    EXPECT_EQ(slurp(store_file()),
              "{\n"
              "  \"google_user_profile\": {\n"
              "    \"email\": \"a@example.com\",\n"
              "    \"id\": \"1234\",\n"
              "    \"locale\": \"ja\",\n"
              "    \"name\": \"Aiko\",\n"
              "    \"picture\": \"https://example.com/p.png\",\n"
              "    \"verified_email\": false\n"
              "  }\n"
              "}");
    EXPECT_EQ(ok(open().get_json<UserProfile>("google_user_profile")), std::optional<UserProfile>(sample_profile()));
    EXPECT_EQ(ok(open().get_json<UserProfile>("absent")), std::optional<UserProfile>());
}

TEST_F(SecureStoreTest, StoredProfilesAreReadByTheRecordRules) {
    struct Case {
        const char* stored;
        std::expected<UserProfile, std::string> read;
    } cases[] = {
        {R"({"id": "1", "email": "e", "name": "n"})", UserProfile{"1", "e", "n", {}, true, {}}},
        {R"({"id": "1", "email": "e", "name": "n", "picture": null, "locale": null, "x": 1})",
         UserProfile{"1", "e", "n", {}, true, {}}},
        {R"({"id": "1", "name": "n"})",
         std::unexpected("JSONデシリアライズに失敗しました (google_user_profile): missing field `email`")},
        {R"("text")",
         std::unexpected(
             "JSONデシリアライズに失敗しました (google_user_profile): invalid type: string \"text\", expected struct UserProfile")},
    };
    for (const Case& c : cases) {
        write_store(std::string(R"({"google_user_profile": )") + c.stored + "}");
        const auto got = open().get_json<UserProfile>("google_user_profile");
        if (c.read) {
            ASSERT_TRUE(got.has_value()) << c.stored << ": " << got.error();
            EXPECT_EQ(*got, std::optional<UserProfile>(*c.read)) << c.stored;
        } else {
            ASSERT_FALSE(got.has_value()) << c.stored;
            EXPECT_EQ(got.error(), c.read.error());
        }
    }
}

TEST_F(SecureStoreTest, ARecordThatCannotBeJsonLeavesTheStoreUntouched) {
    write_store(R"({"a": "1"})");
    UserProfile p = sample_profile();
    p.name = "bad\xC3";
    const auto r = open().set_json("google_user_profile", p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "JSONシリアライズに失敗しました (google_user_profile): incomplete UTF-8 string; last byte: 0xC3");
    EXPECT_EQ(slurp(store_file()), R"({"a": "1"})");
}

// A record whose JSON can fail, like the offline-mode record.
struct Fallible {
    bool ok = true;
    std::expected<json::Value, std::string> to_stored_json() const {
        if (!ok) return std::unexpected(std::string("no JSON for this"));
        return json::Value{{"ok", true}};
    }
    static std::expected<Fallible, std::string> read_stored(const json::Value&) { return Fallible{}; }
};

TEST_F(SecureStoreTest, ARecordsOwnSerialisationFailureIsReported) {
    SecureStorage s = open();
    const auto r = s.set_json("offline_mode_info", Fallible{false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "JSONシリアライズに失敗しました (offline_mode_info): no JSON for this");
    EXPECT_FALSE(fs::exists(store_file()));
    ASSERT_TRUE(s.set_json("offline_mode_info", Fallible{}).has_value());
    EXPECT_EQ(file_json(), json::Value::parse(R"({"offline_mode_info": {"ok": true}})"));
}

// --- caches and concurrent changes -------------------------------------------

TEST_F(SecureStoreTest, AChangeReadsTheFileNotAStaleCache) {
    SecureStorage stale = open();
    ASSERT_TRUE(stale.set_string("api_jwt_token", "eyJold").has_value());  // cache filled
    ASSERT_TRUE(open().set_string("api_jwt_token", "eyJnew").has_value());

    ASSERT_TRUE(stale.set_json("google_user_profile", sample_profile()).has_value());
    EXPECT_EQ(ok(open().get_string("api_jwt_token")), std::optional<std::string>("eyJnew"));
    EXPECT_EQ(ok(stale.get_string("api_jwt_token")), std::optional<std::string>("eyJnew"));
}

TEST_F(SecureStoreTest, ReadsUseTheHandlesCacheButAMissingFileIsNotCached) {
    SecureStorage reader = open();
    EXPECT_EQ(ok(reader.get_string("a")), std::optional<std::string>());
    ASSERT_TRUE(open().set_string("a", "1").has_value());
    EXPECT_EQ(ok(reader.get_string("a")), std::optional<std::string>("1"));  // file read now, cached
    ASSERT_TRUE(open().set_string("a", "2").has_value());
    EXPECT_EQ(ok(reader.get_string("a")), std::optional<std::string>("1"));
    EXPECT_EQ(ok(open().get_string("a")), std::optional<std::string>("2"));
}

TEST_F(SecureStoreTest, ManyThreadsSettingDistinctKeysLoseNone) {
    constexpr int kThreads = 12;
    constexpr int kKeysEach = 15;
    {
        StdoutCapture quiet;
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, t] {
                for (int k = 0; k < kKeysEach; ++k) {
                    SecureStorage s = open();  // one handle per use, as commands do
                    const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
                    EXPECT_TRUE(s.set_string(key, key).has_value());
                    if (k % 5 == 0) {
                        EXPECT_TRUE(s.get_string(key).has_value());
                    }
                }
                if (t == 0) {
                    SecureStorage s = open();
                    EXPECT_TRUE(s.save_tokens("google", StoredTokens{"tok", "ref", {}}).has_value());
                }
            });
        }
    }
    const StoreMap map = open().load_store().value();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysEach; ++k) {
            const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
            ASSERT_TRUE(map.contains(key)) << key;
            EXPECT_EQ(map.at(key), key);
        }
    }
    EXPECT_EQ(map.size(), static_cast<std::size_t>(kThreads * kKeysEach + 5));
}

// A child process writes the store in a loop: each write carries a sequence
// number that every member agrees on, so a mix of two writes would show. It
// writes a byte to `done` after each save.
[[noreturn]] void write_forever(const fs::path& file, int done) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    SecureStorage s(file);
    for (;;) {
        long seq = 0;
        if (auto map = s.load_store(); map && map->contains("seq")) seq = std::stol(map->at("seq").get<std::string>());
        ++seq;
        StoreMap next;
        next["seq"] = std::to_string(seq);
        next["pad"] = std::string(static_cast<std::size_t>(seq % 97) * 41, 'x');
        next["api_jwt_token"] = *protect::protect("eyJ-" + std::to_string(seq));
        if (!s.save_store(next)) ::_exit(3);
        (void)!::write(done, "s", 1);
    }
}

std::vector<std::string> temp_files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
}

TEST_F(SecureStoreTest, KillingAWriterAtRandomMomentsLeavesTheOldOrTheNewFile) {
    ASSERT_TRUE(open().set_string("seq", "0").has_value());
    ASSERT_TRUE(protect::protect("warm up the key").has_value());  // the children share it
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_us(0, 15000);

    long last_seq = 0;
    for (int round = 0; round < 50; ++round) {
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(done[0]);
            write_forever(store_file(), done[1]);
        }
        ::close(done[1]);
        // The kill lands at a random moment after the first save, however slow the machine.
        char byte;
        ASSERT_EQ(::read(done[0], &byte, 1), 1) << "the writer saved nothing in round " << round;
        std::this_thread::sleep_for(microseconds(pause_us(random)));
        ::kill(pid, SIGKILL);
        ::close(done[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;

        auto map = SecureStorage(store_file()).load_store();
        ASSERT_TRUE(map.has_value()) << "round " << round << ": " << map.error();
        const long seq = std::stol(map->at("seq").get<std::string>());
        ASSERT_GT(seq, last_seq) << "a finished save is missing in round " << round;
        EXPECT_EQ(map->at("pad").get<std::string>().size(), static_cast<std::size_t>(seq % 97) * 41);
        EXPECT_EQ(protect::unprotect(map->at("api_jwt_token").get<std::string>()), "eyJ-" + std::to_string(seq));
        last_seq = seq;
    }
    // Whatever temp files the kills left, the next change clears them.
    ASSERT_TRUE(open().set_string("after", "kills").has_value());
    EXPECT_EQ(temp_files_in(store_dir()), std::vector<std::string>{});
}

TEST_F(SecureStoreTest, AChangeRemovesTheTempFilesOfDeadWritersOnly) {
    write_store(R"({"a": "1"})");
    const std::vector<std::string> stale = {".wendrel-secure.json.tmp-Ab12Cd", ".wendrel-secure.json.tmp-zzzzzz"};
    const std::vector<std::string> others = {
        ".wendrel-secure.json.tmp-short", ".wendrel-secure.json.tmp-toolong1", "wendrel-secure.json.tmp-Ab12Cd",
        ".config.json.tmp-Ab12Cd", ".wendrel-secure.json.tmp-Ab.2Cd"};
    for (const auto& name : stale) tmp_.write("data/com.corvaneth.wendrel/" + name, R"({"old": "copy"})");
    for (const auto& name : others) tmp_.write("data/com.corvaneth.wendrel/" + name, "keep");

    ASSERT_TRUE(open().get_string("a").has_value());
    EXPECT_EQ(temp_files_in(store_dir()).size(), stale.size() + others.size()) << "a read removes nothing";

    ASSERT_TRUE(open().set_string("a", "2").has_value());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(store_dir() / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(store_dir() / name)) << name;
}

// Other copies of the app change the store at the same time: each child
// process waits at `start` until all are forked, then makes its changes.
template <class Changes>
void in_child_processes(int count, Changes changes) {
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < count; ++n) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::close(start[1]);
            char byte;
            (void)!::read(start[0], &byte, 1);  // returns at EOF, when the parent closes its end
            ::_exit(changes(n) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a change failed in process " << pid;
    }
}

TEST_F(SecureStoreTest, OtherCopiesOfTheAppLoseNoSavedKeyAndBringNoRemovedOneBack) {
    ASSERT_TRUE(protect::protect("warm up the key").has_value());  // the children share it

    constexpr int kProcesses = 4, kKeysEach = 50;
    in_child_processes(kProcesses, [&](int n) {
        for (int k = 0; k < kKeysEach; ++k) {
            const std::string key = "p" + std::to_string(n) + "_" + std::to_string(k);
            if (!SecureStorage(store_file()).set_string(key, key)) return false;
        }
        return true;
    });
    EXPECT_EQ(ok(open().load_store()).size(), static_cast<std::size_t>(kProcesses * kKeysEach));

    // A sign-out in one copy while another saves something unrelated.
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_TRUE(open().set_string("api_jwt_token", kJwt).has_value());
        in_child_processes(2, [&](int n) {
            if (n == 0) return SecureStorage(store_file()).remove_key("api_jwt_token").has_value();
            for (int k = 0; k < 5; ++k) {
                if (!SecureStorage(store_file()).set_string("oauth_state", std::to_string(k))) return false;
            }
            return true;
        });
        EXPECT_EQ(ok(open().get_string("api_jwt_token")), std::nullopt);
    }
}

// --- the stored token set ----------------------------------------------------

class TokenStoreTest : public SecureStoreTest {};

TEST_F(TokenStoreTest, SaveWritesTheExpiryWithPlusZeroOffsetAndPrintsNoToken) {
    const sys_days day = 2025y / January / 1;
    struct Case {
        StoredTokens tokens;
        const char* expires;
        bool refresh_line;
    } cases[] = {
        {{kGoogleAccess, kGoogleRefresh, day}, "2025-01-01T00:00:00+00:00", true},
        {{kGoogleAccess, std::nullopt, day + 500ms}, "2025-01-01T00:00:00.500+00:00", false},
    };
    for (const Case& c : cases) {
        SecureStorage s = open();
        const Lines lines = printed([&] { ASSERT_TRUE(s.save_tokens("google", c.tokens).has_value()); });
        Lines expected = {"💾 トークン情報を保存中: prefix=google", "  ✅ アクセストークン保存完了"};
        if (c.refresh_line) expected.push_back("  ✅ リフレッシュトークン保存完了");
        expected.push_back(std::string("  ✅ 有効期限保存完了: ") + c.expires);
        expected.push_back("  ✅ トークンタイプとスコープ保存完了");
        expected.push_back("🎉 トークン情報の保存が完了しました");
        EXPECT_EQ(lines, expected);
        const json::Value file = file_json();
        EXPECT_EQ(file.at("google_expires_at"), c.expires);
        EXPECT_EQ(file.at("google_token_type"), "Bearer");
        EXPECT_EQ(file.at("google_scope"), "openid email profile");
        EXPECT_EQ(slurp(store_file()).find(kGoogleAccess), std::string::npos);
    }
    // The second save had no refresh token: the first one's stays and is read back.
    const auto got = open().get_tokens("google");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, (StoredTokens{kGoogleAccess, kGoogleRefresh, day + 500ms}));
}

TEST_F(TokenStoreTest, ReadingFollowsTheStoredMembers) {
    const std::string access = *protect::protect(kGoogleAccess);
    const std::string refresh = *protect::protect(kGoogleRefresh);
    const auto midnight = wendrel::time::TimePoint{sys_days{2025y / January / 1}.time_since_epoch()};
    using Result = std::expected<std::optional<StoredTokens>, std::string>;
    const auto set = [](StoredTokens t) { return Result(std::optional<StoredTokens>(std::move(t))); };
    const auto fail = [](const char* e) { return Result(std::unexpected(std::string(e))); };
    struct Case {
        const char* label;
        std::string members;  // inside the file's object
        Result expected;
    } cases[] = {
        {"all five",
         R"("google_access_token": ")" + access + R"(", "google_refresh_token": ")" + refresh +
             R"(", "google_expires_at": "2025-01-01T00:00:00+00:00", "google_token_type": "T", "google_scope": "s")",
         set({kGoogleAccess, kGoogleRefresh, midnight, "T", "s"})},
        {"another offset",
         R"("google_access_token": "plain-old", "google_expires_at": "2025-01-01T09:00:00.5+09:00")",
         set({"plain-old", std::nullopt, midnight + 500ms})},
        {"no access token", R"("google_refresh_token": "r", "google_expires_at": "x", "google_token_type": "T", "google_scope": "s")",
         Result(std::optional<StoredTokens>())},
        {"access token unreadable",
         R"("google_access_token": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "google_expires_at": "2025-01-01T00:00:00Z")",
         Result(std::optional<StoredTokens>())},
        {"odd refresh token and kinds",
         R"("google_access_token": "a", "google_refresh_token": 7, "google_expires_at": "2025-01-01T00:00:00Z", "google_token_type": null, "google_scope": [])",
         set({"a", std::nullopt, midnight})},
        {"unreadable refresh token",
         R"("google_access_token": "a", "google_refresh_token": "enc:v1:AAAA", "google_expires_at": "2025-01-01T00:00:00Z")",
         set({"a", std::nullopt, midnight})},
        {"access token not a string", R"("google_access_token": 1, "google_expires_at": "2025-01-01T00:00:00Z")",
         fail("アクセストークンが文字列ではありません")},
        {"no expiry", R"("google_access_token": "a")", fail("トークンの有効期限が見つかりません")},
        {"expiry not a string", R"("google_access_token": "a", "google_expires_at": 1735689600)",
         fail("有効期限が文字列ではありません")},
        {"expiry not RFC 3339", R"("google_access_token": "a", "google_expires_at": "2025-01-01 00:00:00")",
         fail("有効期限の解析に失敗しました: input contains invalid characters")},
    };
    for (const Case& c : cases) {
        write_store("{" + c.members + "}");
        SecureStorage s = open();
        Result got;
        EXPECT_EQ(printed([&] { got = s.get_tokens("google"); }), Lines{}) << c.label;
        EXPECT_EQ(got, c.expected) << c.label;
    }
}

TEST_F(TokenStoreTest, ClearRemovesTheFiveKeysInOneRewrite) {
    SecureStorage s = open();
    ASSERT_TRUE(s.set_string("api_jwt_token", kJwt).has_value());
    ASSERT_TRUE(s.save_tokens("google", StoredTokens{kGoogleAccess, kGoogleRefresh, {}}).has_value());
    EXPECT_EQ(printed([&] { ASSERT_TRUE(s.clear_tokens("google").has_value()); }),
              Lines{"🗑️ トークンをクリアしました: google"});
    const json::Value file = file_json();
    EXPECT_EQ(file.size(), 1u);
    EXPECT_TRUE(file.contains("api_jwt_token"));
    EXPECT_EQ(ok(open().get_tokens("google")), std::optional<StoredTokens>());

    // With none of the keys present it still rewrites the file.
    write_store(R"({"x":"1"})");
    EXPECT_EQ(printed([&] { ASSERT_TRUE(open().clear_tokens("google").has_value()); }),
              Lines{"🗑️ トークンをクリアしました: google"});
    EXPECT_EQ(slurp(store_file()), "{\n  \"x\": \"1\"\n}");
}

TEST_F(TokenStoreTest, AFailedSaveKeepsTheProgressLinesButNotTheLastOne) {
    write_store("{}");
    platform::inject_fault_for_tests(platform::Fault::WriteBeforeRename, EACCES);
    std::expected<void, std::string> r;
    const Lines lines = printed([&] { r = open().save_tokens("google", StoredTokens{"a", {}, {}}); });
    platform::inject_fault_for_tests(platform::Fault::None);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "ストアファイルの書き込みに失敗: Permission denied");
    EXPECT_EQ(lines, (Lines{"💾 トークン情報を保存中: prefix=google", "  ✅ アクセストークン保存完了",
                            "  ✅ 有効期限保存完了: 1970-01-01T00:00:00+00:00",
                            "  ✅ トークンタイプとスコープ保存完了"}));
    EXPECT_EQ(slurp(store_file()), "{}");
}

// --- UserProfile forms -------------------------------------------------------

TEST(UserProfileForms, WritesMembersInTableOrderWithNulls) {
    EXPECT_EQ(sample_profile().to_json_text(),
              R"({"id":"1234","email":"a@example.com","name":"Aiko","picture":"https://example.com/p.png",)"
              R"("verified_email":false,"locale":"ja"})");
    const UserProfile bare{"1", "e", "n", std::nullopt, true, std::nullopt};
    EXPECT_EQ(bare.to_json_text(),
              R"({"id":"1","email":"e","name":"n","picture":null,"verified_email":true,"locale":null})");
    EXPECT_EQ(json::dump_compact(bare.to_json_value()),
              R"({"email":"e","id":"1","locale":null,"name":"n","picture":null,"verified_email":true})");
}

TEST(UserProfileForms, ReadsObjectAndArrayForms) {
    const UserProfile full = sample_profile();
    const UserProfile defaults{"1", "e", "n", std::nullopt, true, std::nullopt};
    using Result = std::expected<UserProfile, std::string>;
    const auto fail = [](const char* e) { return Result(std::unexpected(std::string(e))); };
    struct Case {
        const char* text;
        Result expected;
    } cases[] = {
        {R"({"id":"1234","email":"a@example.com","name":"Aiko","picture":"https://example.com/p.png","verified_email":false,"locale":"ja"})",
         full},
        {R"({"locale":null,"name":"n","email":"e","id":"1","extra":[1]})", defaults},
        {R"({"email":"e","name":"n"})", fail("missing field `id`")},
        {R"({"id":"1","email":"e"})", fail("missing field `name`")},
        {R"({"id":5,"email":"e","name":"n"})", fail("invalid type: integer `5`, expected a string")},
        {R"({"id":"1","email":"e","name":"n","picture":3})", fail("invalid type: integer `3`, expected a string")},
        {R"({"id":"1","email":"e","name":"n","verified_email":null})",
         fail("invalid type: null, expected a boolean")},
        {R"({"id":"1","email":"e","name":"n","verified_email":"false"})",
         fail(R"(invalid type: string "false", expected a boolean)")},
        {R"(["1234","a@example.com","Aiko","https://example.com/p.png",false,"ja"])", full},
        {R"(["1","e","n",null,true])", defaults},
        {R"(["1","e","n",null])", defaults},
        {R"(["1","e","n"])", fail("invalid length 3, expected struct UserProfile with 6 elements")},
        {R"([])", fail("invalid length 0, expected struct UserProfile with 6 elements")},
        {R"(["1","e","n",null,true,null,"x"])", fail("invalid length 7, expected fewer elements in array")},
        {R"(["1",2,"n",null])", fail("invalid type: integer `2`, expected a string")},
        {R"("1")", fail(R"(invalid type: string "1", expected struct UserProfile)")},
        {R"(null)", fail("invalid type: null, expected struct UserProfile")},
    };
    for (const Case& c : cases) EXPECT_EQ(UserProfile::read(json::Value::parse(c.text)), c.expected) << c.text;
}

}  // namespace
