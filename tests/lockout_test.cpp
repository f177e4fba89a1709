// The sign-in lock-out through the dispatcher: the count and its messages,
// the 3600 s restart and the 1800 s lock on a frozen monotonic clock, the
// expiry, the Google token set thrown away from the fifth failure on (also
// when the store cannot be read), the standard-error lines, and failures
// recorded from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/dispatcher.h"
#include "features/oauth/lockout.h"
#include "features/oauth/store_keys.h"
#include "shared/json.h"
#include "shared/platform.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"
#include "shared/time.h"
#include "store_fixture.h"
#include "support/command_call.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel::features::oauth;
namespace support = wendrel::testing;
namespace json = wendrel::json;
namespace time_ = wendrel::time;
namespace platform = wendrel::platform;
using support::answer;
using support::Reply;
using support::StdoutCapture;

// kFirst is the message expected for the first and second failures, kViolation for every failure
// from the fifth on, and kOpen the check message when no lock holds.
constexpr std::string_view kFirst = "認証に失敗しました。再試行してください。";
constexpr std::string_view kViolation =
    "セキュリティ上の理由により、一時的にログイン機能が無効化されました。30分後に再試行してください。";
constexpr std::string_view kOpen = "ログイン可能です。";

// Dereferences the parse result directly, so only well-formed literals are passed.
time_::TimePoint wall(std::string_view rfc3339) { return *time_::parse_rfc3339(rfc3339); }

// Each test starts with the process-wide tracker reset, the monotonic clock frozen at a fixed
// point a day past its zero, and the wall clock frozen at 05:06:07Z; the destructor lets both
// clocks run again for later tests.
class Lockout : public support::StoreTest {
protected:
    Lockout() {
        // The tracker is shared by the whole process, so without this a count from an earlier test
        // would carry into this one.
        AuthFailureTracker::process().reset();
        // The windows are measured on the monotonic clock while lockout_until is stamped from the
        // wall clock, so both are frozen and moved by hand.
        freeze_monotonic_clock_for_tests(MonotonicTime{} + 24h);
        time_::freeze_clock_for_tests(wall("2025-03-04T05:06:07Z"));
    }
    ~Lockout() override {
        unfreeze_monotonic_clock_for_tests();
        time_::unfreeze_clock_for_tests();
    }

    // Moves only the monotonic clock; the wall clock stays put, which is why a fifth failure after
    // fail_times(4) still has lockout_until 05:06:07 + 30 min = 05:36:07.
    static void pass(std::chrono::nanoseconds d) { advance_monotonic_clock_for_tests(d); }

    static Reply call(const std::string& cmd, std::string_view args = "{}") {
        // A function-local static, built once with only the lockout commands; its initialisation
        // is thread-safe by the language rule, which matters when the twenty-thread test makes the
        // first call.
        static const wendrel::bridge::Dispatcher dispatcher = [] {
            wendrel::bridge::Dispatcher d;
            register_lockout_commands(d);
            return d;
        }();
        return support::call_command(dispatcher, cmd, args);
    }
    // A refused call is marked as a test failure and yields an empty value instead of a parsed
    // answer.
    static json::OrderedValue fail(std::string_view error_type = "token_refresh_failed") {
        const Reply reply = call("record_auth_failure", json::Value{{"errorType", error_type}}.dump());
        EXPECT_TRUE(reply.ok) << reply;
        return reply.ok ? json::OrderedValue::parse(reply.text) : json::OrderedValue{};
    }
    static void fail_times(int n) {
        for (int i = 0; i < n; ++i) fail();
    }
    static Reply check() { return call("check_security_lockout"); }

    static std::string status(bool locked, int remaining, int count, std::string_view message) {
        // Builds the exact text of a check answer with its keys in this order; for example
        // status(false, 0, 4, kOpen) gives
        // {"is_locked":false,"remaining_seconds":0,"failure_count":4,"message":"ログイン可能です。"}.
        return std::string(R"({"is_locked":)") + (locked ? "true" : "false") +
               R"(,"remaining_seconds":)" + std::to_string(remaining) + R"(,"failure_count":)" +
               std::to_string(count) + R"(,"message":")" + std::string(message) + "\"}";
    }
    static std::string locked(int remaining, int count) {
        // The remaining seconds are split into minutes and seconds: 1800 gives 30 and 0, 1799
        // gives 29 and 59, 1 gives 0 and 1.
        return status(true, remaining, count,
                      "セキュリティロックアウト中です。あと" + std::to_string(remaining / 60) + "分" +
                          std::to_string(remaining % 60) + "秒後に再試行できます。");
    }

    static void seed_google_set() {
        // Writes a full Google token set and a separate service token; only the service token is
        // expected to survive a violation. An ASSERT failure here returns from this helper only,
        // not from the test.
        auto store = wendrel::shared::SecureStorage::create();
        const wendrel::shared::StoredTokens tokens{"ya29.access", "1//refresh", wall("2025-03-04T06:00:00Z")};
        ASSERT_TRUE(store.save_tokens(kGoogleTokens, tokens).has_value());
        ASSERT_TRUE(store.set_string(kServiceTokenKey, "service.token.kept").has_value());
    }
    static std::set<std::string> stored_keys() {
        auto store = wendrel::shared::SecureStorage::create();
        // An unreadable store gives an empty set rather than a failure.
        auto map = store.load_store();
        std::set<std::string> keys;
        if (map) {
            for (const auto& [k, v] : *map) keys.insert(k);
        }
        return keys;
    }
};

// --- the count and its answers -------------------------------------------------------

TEST_F(Lockout, EachFailureAnswersByItsCountAndTheFifthOnDateTheLockOutFromTheirOwnTime) {
    // One minute between failures, so every lockout_until is that failure's own.
    const std::vector<std::string> expected = {
        R"({"is_violation":false,"failure_count":1,"lockout_until":null,"message":"認証に失敗しました。再試行してください。","requires_admin_intervention":false})",
        R"({"is_violation":false,"failure_count":2,"lockout_until":null,"message":"認証に失敗しました。再試行してください。","requires_admin_intervention":false})",
        R"({"is_violation":false,"failure_count":3,"lockout_until":null,"message":"認証に3回失敗しました。あと2回失敗するとアカウントが一時的にロックされます。","requires_admin_intervention":false})",
        R"({"is_violation":false,"failure_count":4,"lockout_until":null,"message":"認証に4回失敗しました。あと1回失敗するとアカウントが一時的にロックされます。","requires_admin_intervention":false})",
        R"({"is_violation":true,"failure_count":5,"lockout_until":"2025-03-04T05:40:07Z","message":"セキュリティ上の理由により、一時的にログイン機能が無効化されました。30分後に再試行してください。","requires_admin_intervention":false})",
        R"({"is_violation":true,"failure_count":6,"lockout_until":"2025-03-04T05:41:07Z","message":"セキュリティ上の理由により、一時的にログイン機能が無効化されました。30分後に再試行してください。","requires_admin_intervention":false})",
        R"({"is_violation":true,"failure_count":7,"lockout_until":"2025-03-04T05:42:07Z","message":"セキュリティ上の理由により、一時的にログイン機能が無効化されました。30分後に再試行してください。","requires_admin_intervention":false})",
        R"({"is_violation":true,"failure_count":8,"lockout_until":"2025-03-04T05:43:07Z","message":"セキュリティ上の理由により、一時的にログイン機能が無効化されました。30分後に再試行してください。","requires_admin_intervention":false})",
        R"({"is_violation":true,"failure_count":9,"lockout_until":"2025-03-04T05:44:07Z","message":"セキュリティ上の理由により、一時的にログイン機能が無効化されました。30分後に再試行してください。","requires_admin_intervention":false})",
        R"({"is_violation":true,"failure_count":10,"lockout_until":"2025-03-04T05:45:07Z","message":"セキュリティ上の理由により、一時的にログイン機能が無効化されました。30分後に再試行してください。","requires_admin_intervention":true})",
    };
    // Both clocks move one minute per failure, so failure n falls at 05:06:07 + (n − 1) min and
    // the fifth, at 05:10:07, is locked until 05:40:07; only the tenth asks for admin
    // intervention.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(call("record_auth_failure", R"({"errorType":"token_refresh_failed"})"), answer(expected[i]))
            << "failure " << i + 1;
        pass(1min);
        time_::advance_clock_for_tests(1min);
    }
}

TEST_F(Lockout, FourFailuresDoNotLockAndAResetForgetsALockOut) {
    fail_times(4);
    EXPECT_EQ(check(), answer(status(false, 0, 4, kOpen)));
    fail();
    EXPECT_EQ(check(), answer(locked(1800, 5)));

    // A reset answers JSON null and clears the count as well as the lock.
    EXPECT_EQ(call("reset_auth_failure_count"), answer("null"));
    EXPECT_EQ(check(), answer(status(false, 0, 0, kOpen)));
    const auto next = fail();
    EXPECT_EQ(next["failure_count"], 1);
    EXPECT_EQ(next["message"].get<std::string>(), kFirst);
}

TEST_F(Lockout, OnlyAGapOfMoreThan3600SecondsRestartsTheCount) {
    fail_times(2);
    pass(3600s);
    // A gap of exactly 3600 s keeps counting; only 1 ns more restarts the count at 1.
    EXPECT_EQ(fail()["failure_count"], 3) << "exactly 3600 s counts on";
    pass(3600s + 1ns);
    EXPECT_EQ(fail()["failure_count"], 1);

    // The same from a lock-out: a late failure starts again and clears nothing.
    fail_times(4);
    seed_google_set();
    pass(3600s + 1ns);
    const auto late = fail();
    EXPECT_EQ(late["failure_count"], 1);
    EXPECT_EQ(late["is_violation"], false);
    EXPECT_TRUE(stored_keys().contains("google_access_token"));
}

TEST_F(Lockout, TheLockLastsWhile1800SecondsHaveNotPassed) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::string expected;
    };
    const Case cases[] = {
        {0s, locked(1800, 5)},
        {300ms, locked(1799, 5)},            // a started second counts as gone
        {1799s + 500ms, locked(0, 5)},       // still locked, with nothing left to show
        {1800s, status(false, 0, 5, kOpen)}, // expired: the old count once
    };
    for (const auto& c : cases) {
        // The monotonic clock keeps running from case to case, so each case resets and fails five
        // times at its new starting point.
        AuthFailureTracker::process().reset();
        fail_times(5);
        pass(c.elapsed);
        EXPECT_EQ(check(), answer(c.expected)) << c.elapsed.count() << " ns";
    }
}

TEST_F(Lockout, AnExpiredLockOutIsForgottenByTheNextCheck) {
    fail_times(5);
    pass(1800s);
    // The first check after expiry still reports the old count of 5 and then forgets it, so the
    // second check shows 0 and the next failure counts 1 even though only 1800 s have passed.
    EXPECT_EQ(check(), answer(status(false, 0, 5, kOpen)));
    EXPECT_EQ(check(), answer(status(false, 0, 0, kOpen)));
    EXPECT_EQ(fail()["failure_count"], 1);
}

TEST_F(Lockout, AFailureAfterExpiryButWithinTheHourLocksAgainAtOnce) {
    fail_times(5);
    pass(1800s);
    // No check ran after expiry, so the old count is still there and is less than an hour old:
    // this failure is the sixth and locks again.
    const auto sixth = fail();
    EXPECT_EQ(sixth["failure_count"], 6);
    EXPECT_EQ(sixth["is_violation"], true);
    EXPECT_EQ(sixth["message"].get<std::string>(), kViolation);
    EXPECT_EQ(check(), answer(locked(1800, 6)));
    pass(1799s);
    EXPECT_EQ(check(), answer(locked(1, 6))) << "the window starts again from the sixth";
}

TEST_F(Lockout, AFailureWithoutErrorTypeIsRefusedAndCountsNothing) {
    fail_times(4);
    EXPECT_EQ(call("record_auth_failure", "{}"),
              support::rejection("invalid args `errorType` for command `record_auth_failure`: command "
                                 "record_auth_failure missing required key errorType"));
    // A number in place of the text is refused too, and neither refusal counts.
    EXPECT_EQ(call("record_auth_failure", R"({"errorType":5})").ok, false);
    EXPECT_EQ(check(), answer(status(false, 0, 4, kOpen)));
}

// --- the Google token set and the lines ------------------------------------------------

TEST_F(Lockout, TheFifthAndEveryLaterFailureThrowTheGoogleTokenSetAway) {
    const std::set<std::string> google_keys = {"google_access_token", "google_refresh_token", "google_expires_at",
                                               "google_token_type", "google_scope"};
    seed_google_set();
    fail_times(4);
    EXPECT_TRUE(std::ranges::includes(stored_keys(), google_keys)) << "four failures keep the set";

    // Captures descriptor 2, standard error, for the violation lines.
    StdoutCapture err(2);
    fail();
    EXPECT_EQ(stored_keys(), std::set<std::string>{std::string(kServiceTokenKey)});
    // Reseeding shows that the sixth failure clears the set again, not only the fifth.
    seed_google_set();
    fail();
    EXPECT_EQ(stored_keys(), std::set<std::string>{std::string(kServiceTokenKey)});
    EXPECT_EQ(err.text(),
              "セキュリティ違反を検出: 5回の認証失敗 (エラータイプ: token_refresh_failed)\n"
              "セキュリティ違反を検出: 6回の認証失敗 (エラータイプ: token_refresh_failed)\n");
}

TEST_F(Lockout, TheErrorTypeCannotForgeALineOfItsOwn) {
    fail_times(4);
    StdoutCapture err(2);
    fail("x)\nセキュリティ違反を検出: 0回の認証失敗\x1b[2K");
    EXPECT_EQ(err.text(),
              "セキュリティ違反を検出: 5回の認証失敗 (エラータイプ: x)\\nセキュリティ違反を検出: 0回の認証失敗"
              "\\u{1b}[2K)\n");
}

TEST_F(Lockout, AStoreThatCannotBeClearedStillAnswersAViolation) {
    struct Case {
        const char* name;
        std::function<void()> break_store;
    };
    const Case cases[] = {
        {"unreadable", [] { platform::inject_fault_for_tests(platform::Fault::ReadOpen, EACCES); }},
        // Cut off inside a token: the failure's text must not quote it.
        {"not JSON",
         [this] {
             std::filesystem::create_directories(store_dir());
             // The file holds a token cut off mid-string, so it cannot be parsed and the clearing
             // must fail.
             std::ofstream(store_file(), std::ios::binary) << R"({"google_access_token": "ya29.half-a-tok)";
         }},
    };
    for (const auto& c : cases) {
        AuthFailureTracker::process().reset();
        fail_times(4);
        c.break_store();
        StdoutCapture err(2);
        const auto fifth = fail();
        // Cleared right after the failure so the check below and the next case read normally.
        platform::inject_fault_for_tests(platform::Fault::None);
        EXPECT_EQ(fifth["is_violation"], true) << c.name;
        EXPECT_EQ(fifth["lockout_until"], "2025-03-04T05:36:07Z") << c.name;
        EXPECT_EQ(check(), answer(locked(1800, 5))) << c.name;
        // Two lines in this order: the clearing failure, then the violation, whose answer is
        // unaffected by the failed clearing.
        const auto lines = support::split_lines(err.text());
        ASSERT_EQ(lines.size(), 2u) << c.name << ": " << err.text();
        EXPECT_TRUE(lines[0].starts_with("セキュリティ違反時のトークンクリアに失敗: ")) << lines[0];
        EXPECT_EQ(lines[0].find("ya29"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "セキュリティ違反を検出: 5回の認証失敗 (エラータイプ: token_refresh_failed)");
    }
}

// --- failures at once ----------------------------------------------------------------

TEST_F(Lockout, TwentyFailuresFromTwentyThreadsAreCountedOneAfterTheOther) {
    constexpr int kThreads = 20;
    seed_google_set();
    // Set to −1 so a refused call leaves a value that can never match 1..20.
    std::vector<std::int64_t> counts(kThreads, -1);
    // The latch holds every thread until all twenty have arrived, so the calls start together.
    std::latch start(kThreads);
    {
        // jthreads join when this scope ends, so every count is written before it is sorted.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                const Reply reply = call("record_auth_failure", R"({"errorType":"token_refresh_failed"})");
                if (reply.ok) counts[i] = json::Value::parse(reply.text)["failure_count"].get<std::int64_t>();
            });
        }
    }
    std::ranges::sort(counts);
    std::vector<std::int64_t> expected(kThreads);
    std::iota(expected.begin(), expected.end(), 1);
    // Sorted counts equal to 1..20 show each count was handed out once: no failure was lost or
    // counted twice.
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(check(), answer(locked(1800, kThreads)));
    EXPECT_FALSE(stored_keys().contains("google_access_token"));
}

}  // namespace
