// The browser's return to the sign-in listener: the query reader, the state
// check with its 660-second rule, and the result handed to the waiting task.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "features/oauth/callback_validator.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel::features::oauth;
using wendrel::testing::LogCapture;
using Kind = CallbackValidationError;
using Text = std::optional<std::string>;

// nullopt means the key was absent and "" means present but empty; the arguments follow the order
// code, state, error, error_description.
CallbackQuery query(Text code, Text state, Text error = std::nullopt, Text description = std::nullopt) {
    return CallbackQuery{std::move(code), std::move(state), std::move(error), std::move(description)};
}

TEST(CallbackQueryReader, DecodesTheFourKeysAndIgnoresTheRest) {
    struct Case {
        std::string raw;
        std::expected<CallbackQuery, std::string> expected;
    };
    // A key without "=" has an empty value, "+" becomes a space while %2B stays a plus, and only
    // the first "=" splits; a repeat of any of the four keys, even spelled with escapes, rejects
    // the whole query, while other keys may repeat.
    const Case cases[] = {
        {"", query({}, {})},
        {"code=", query("", {})},
        {"code", query("", {})},
        {"code=a+b%2Bc&state=%E3%81%82", query("a b+c", "あ")},
        // Keys are decoded before they are matched.
        {"co%64e=x&%73tate=y", query("x", "y")},
        {"&&code=1&&", query("1", {})},
        {"code=1=2", query("1=2", {})},
        // A malformed escape stays as written; bytes that are not UTF-8 become U+FFFD.
        {"code=%zz%4&state=%FF%C3", query("%zz%4", "\xEF\xBF\xBD\xEF\xBF\xBD")},
        {"error=access_denied&error_description=No+way&other=1&other=2", query({}, {}, "access_denied", "No way")},
        {"code=1&code=2", std::unexpected(std::string("duplicate field `code`"))},
        {"state=&state=", std::unexpected(std::string("duplicate field `state`"))},
        {"error=a&er%72or=b", std::unexpected(std::string("duplicate field `error`"))},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_callback_query(c.raw), c.expected) << c.raw;
}

// A validator on a clock the test moves.
class ValidatorTest : public ::testing::Test {
protected:
    // The lambda reads now_ each time it is called, so changing now_ moves the validator's clock;
    // now_ is declared first and so is set before validator_ is built.
    ValidatorTest() : validator_([this] { return now_; }) {}

    CallbackResult check(const CallbackQuery& q) {
        return CallbackValidator::result_of(q, validator_.validate_callback(q));
    }

    wendrel::time::TimePoint now_ = wendrel::time::TimePoint(1'700'000'000s);
    CallbackValidator validator_;
};

TEST_F(ValidatorTest, EachOutcomeCarriesWhatTheTaskMayUse) {
    // The cases share this one validator and run in order: the error and empty-code cases leave s1
    // registered, "accepted" uses it up, and the next case finds it gone.
    validator_.register_state("s1");
    struct Case {
        const char* label;
        CallbackQuery q;
        CallbackResult expected;
    };
    const Case cases[] = {
        {"browser error wins over a code", query("c", "s1", "access_denied"),
         {false, "ユーザーによって認証がキャンセルされました", {}, {}, Kind::AccessDenied}},
        {"invalid request", query({}, {}, "invalid_request"), {false, "認証リクエストが無効です", {}, {}, Kind::InvalidRequest}},
        {"other error, no description", query({}, {}, "server_error"),
         {false, "OAuth認証エラー: server_error - 詳細不明", {}, {}, Kind::Unknown}},
        {"empty error", query("c", "s1", ""), {false, "OAuth認証エラー:  - 詳細不明", {}, {}, Kind::Unknown}},
        {"case matters", query({}, {}, "Access_Denied", "x"),
         {false, "OAuth認証エラー: Access_Denied - x", {}, {}, Kind::Unknown}},
        {"no code", query({}, {}), {false, "認証コードが含まれていません", {}, {}, Kind::MissingCode}},
        {"empty code keeps the state registered", query("", "s1"),
         {false, "認証コードが含まれていません", {}, "s1", Kind::MissingCode}},
        {"no state", query("c", {}), {false, "stateパラメータが含まれていません", "c", {}, Kind::InvalidState}},
        {"empty state", query("c", ""), {false, "stateパラメータが含まれていません", "c", {}, Kind::InvalidState}},
        {"unknown state", query("c", "s2"), {false, "無効なstateパラメータです", "c", "s2", Kind::InvalidState}},
        {"accepted", query("c", "s1"), {true, {}, "c", "s1", {}}},
        {"the same state again", query("c", "s1"), {false, "無効なstateパラメータです", "c", "s1", Kind::InvalidState}},
    };
    for (const Case& c : cases) {
        const CallbackResult got = check(c.q);
        EXPECT_EQ(got.success, c.expected.success) << c.label;
        EXPECT_EQ(got.error_message, c.expected.error_message) << c.label;
        EXPECT_EQ(got.code, c.expected.code) << c.label;
        EXPECT_EQ(got.state, c.expected.state) << c.label;
        EXPECT_EQ(got.error_kind, c.expected.error_kind) << c.label;
    }
}

TEST_F(ValidatorTest, AStateLivesFor659SecondsAndIsUsedUpEitherWay) {
    struct Case {
        std::chrono::milliseconds age;
        bool accepted;
    };
    // Whole seconds, truncated: 659.999 s is still 659.
    const Case cases[] = {{0ms, true}, {659'999ms, true}, {660'000ms, false}, {3'600'000ms, false}, {-5'000ms, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age.count());
        const auto registered = now_;
        validator_.register_state("s");
        now_ = registered + c.age;
        const CallbackResult first = check(query("c", "s"));
        EXPECT_EQ(first.success, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(first.error_kind, Kind::ExpiredState);
            EXPECT_EQ(first.error_message, "stateパラメータが期限切れです");
        }
        // Fresh or stale, the lookup removed it.
        EXPECT_EQ(check(query("c", "s")).error_kind, Kind::InvalidState);
        // Back to the registration time, so each case registers at the same instant.
        now_ = registered;
    }
}

TEST_F(ValidatorTest, RegisteringAgainRenewsTheTime) {
    validator_.register_state("s");
    now_ += 600s;
    validator_.register_state("s");
    // 900 s would be past the 660 s limit if the second registration had not renewed the time.
    now_ += 300s;  // 900 s after the first registration, 300 s after the second
    EXPECT_TRUE(check(query("c", "s")).success);
}

TEST_F(ValidatorTest, LogLinesNameKindsAndAgesAndEscapeWhatTheQueryBrings) {
    // Captures log events down to debug level.
    LogCapture log("debug");
    validator_.register_state("s\n1");
    // 661 s is shown as 11 minutes in the expiry line.
    now_ += 661s;
    (void)check(query("c", "s\n1"));
    (void)check(query({}, {}, "bad\x1b[31m", "line\nbreak"));
    (void)check(query({}, {}, "server_error"));
    const auto lines = log.events_of(kValidatorTarget);
    // The newline and escape byte from the query are escaped, and the optional description is
    // printed as Some("…") or None.
    const std::vector<std::string> expected = {
        "INFO 新しいstateパラメータを登録しました: s\\n1",
        "WARN stateパラメータが期限切れです: s\\n1 (11分経過)",
        "WARN stateパラメータの検証に失敗しました: ExpiredState",
        "ERROR OAuth認証エラー: bad\\u{1b}[31m - Some(\"line\\nbreak\")",
        "ERROR OAuth認証エラー: server_error - None",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
