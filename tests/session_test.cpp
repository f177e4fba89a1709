// Session restore and token renewal against the fake authentication service
// and the fake Google over loopback TLS, with a frozen clock and a temp store:
// which requests go out, what is stored afterwards, what the page is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "features/oauth/session.h"
#include "features/oauth/token_checks.h"
#include "features/oauth/token_manager.h"
#include "session_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel::features::oauth;
namespace support = wendrel::testing;
namespace json = wendrel::json;
using support::answer;
using support::auth_service;
using support::AuthRoute;
using support::FakeReply;
using support::google;
using support::GoogleRoute;
using support::LogCapture;
using support::rejection;
using support::Reply;
using support::StdoutCapture;
using wendrel::shared::StoredTokens;
using wendrel::shared::UserProfile;

// The page's reply whenever restore finds nothing usable; many tests compare whole replies against
// it.
constexpr std::string_view kNotRestored =
    R"({"success":false,"requires_login":true,"message":"再ログインが必要です: 有効なセッション情報が見つかりません","user_profile":null})";
// The log target whose events the tests inspect; events under other targets are not compared.
constexpr std::string_view kTarget = "tidewell_lib::features::oauth::commands";
// The form body each refresh grant in these tests must send. It holds the client id set by the
// session environment, then the seeded refresh token with its slashes encoded, then the grant
// type.
constexpr std::string_view kExpectedGrant =
    "client_id=wendrel-test.apps.googleusercontent.com&refresh_token=1%2F%2Frefresh-1&grant_type=refresh_token";

// The success reply wraps the profile's own JSON text, so its member order is whatever
// to_json_text writes.
std::string restored_json(const UserProfile& p) {
    return R"({"success":true,"requires_login":false,"message":"セッションを復元しました。","user_profile":)" + p.to_json_text() +
           "}";
}

// The fake service's user as its token replies carry it.
UserProfile service_user() {
    // The verified flag and locale are set to true and "ja" so that the profile matches what the
    // restore replies carry.
    const auto u = auth_service().user();
    return {u.id, u.email, u.name, u.picture, true, "ja"};
}

// A reply with no extra headers.
FakeReply json_reply(int status, std::string body) { return FakeReply{status, std::move(body), {}}; }

// Flattens requests to "METHOD path" strings so a whole request sequence compares in one
// assertion.
std::vector<std::string> paths(const std::vector<support::FakeRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path);
    return out;
}

// --- token expiry against the frozen clock -------------------------------------------

class TokenExpiry : public support::SessionTest {};

// check_jwt_expiry and decode_jwt_expiry must agree at whole seconds. 301 s left is neither
// expired nor soon, 300 s down to 1 s is soon, and 0 s or less is expired and no longer soon.
TEST_F(TokenExpiry, BoundariesOfBothReadings) {
    struct Case {
        std::chrono::seconds left;
        bool expired, soon;
    };
    const Case cases[] = {{301s, false, false}, {300s, false, true}, {1s, false, true}, {0s, true, false}, {-3600s, true, false}};
    for (const Case& c : cases) {
        const std::string token = service_token(c.left);
        const auto check = check_jwt_expiry(token);
        ASSERT_TRUE(check.has_value()) << check.error();
        EXPECT_EQ(check->remaining_seconds, c.left.count());
        EXPECT_EQ(check->is_expired, c.expired) << c.left.count();
        EXPECT_EQ(check->is_expiring_soon, c.soon) << c.left.count();
        const auto info = decode_jwt_expiry(token);
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_EQ(info->remaining_seconds, c.left.count());
        // expires_at is exactly now plus left, since the fixture's frozen now is a whole second.
        EXPECT_EQ(info->expires_at, now_seconds() + c.left);
        EXPECT_EQ(info->is_expired, c.expired);
        EXPECT_EQ(info->is_expiring_soon, c.soon);
    }
}

TEST_F(TokenExpiry, AFractionOfASecondSeparatesTheTwoReadings) {
    // 300.4 s left: the decoder cuts the fraction (300), the stored-token check
    // floors now first (301).
    const std::string token = service_token(301s);
    // The fixture floored now to a whole second, so after this step the fraction past it is
    // exactly 0.6 s.
    wendrel::time::advance_clock_for_tests(600ms);
    EXPECT_EQ(decode_jwt_expiry(token)->remaining_seconds, 300);
    // The cut value of 300 falls inside the soon window, while the stored-token check's 301 would
    // not.
    EXPECT_TRUE(decode_jwt_expiry(token)->is_expiring_soon);
    EXPECT_EQ(check_jwt_expiry(token)->remaining_seconds, 301);
}

TEST_F(TokenExpiry, AnExpiryNoDateCanHoldIsRefused) {
    // Mints a token whose exp is the given second and whose iat is the epoch.
    const auto far = [](std::int64_t exp) {
        return support::mint_service_token({"s", "e", "n", std::chrono::sys_seconds{std::chrono::seconds{exp}},
                                            std::chrono::sys_seconds{}},
                                           "k");
    };
    // The bound lies exactly between these two exp values: 253,402,300,800 is refused and one
    // second less decodes.
    EXPECT_EQ(decode_jwt_expiry(far(253'402'300'800)), std::unexpected(std::string("無効な有効期限タイムスタンプです")));
    EXPECT_TRUE(decode_jwt_expiry(far(253'402'300'799)).has_value());
    // The stored-token check only subtracts, and saturates instead of overflowing.
    EXPECT_EQ(check_jwt_expiry(far(INT64_MAX))->remaining_seconds, INT64_MAX - now_seconds().time_since_epoch().count());
}

// --- restore_session ---------------------------------------------------------------------

class RestoreSession : public support::SessionTest {};

TEST_F(RestoreSession, NoStoreAtAllAsksForASignIn) {
    EXPECT_EQ(call("restore_session"), answer(std::string(kNotRestored)));
    EXPECT_EQ(google().request_count() + auth_service().request_count(), 0u);
}

TEST_F(RestoreSession, ACachedProfileWithAServiceTokenRestoresWithoutARequest) {
    // The '=' after a valid payload makes payload decoding fail, which reaches the decode-error
    // warning rather than the part-count one.
    const std::string padded = "h." + std::string("eyJleHAiOjV9") + "=.s";
    struct Case {
        std::string token;
        bool restored;
        std::string line;
    };
    // A token with time left restores from the cached profile, and an expired one does not. With
    // no Google set stored, nothing is requested. A token the expiry check cannot read still
    // restores because a profile exists, with a warning that carries the check's own error text.
    const Case cases[] = {
        {service_token(10s), true, "INFO ✅ JWTトークンは有効です（残り10秒）"},
        {service_token(0s), false, "INFO ⏰ JWTトークンが期限切れです（0秒前）"},
        {service_token(-90s), false, "INFO ⏰ JWTトークンが期限切れです（90秒前）"},
        {"abc", true, "WARN ⚠️ JWT有効期限チェックでエラー: 無効なJWT形式です（パート数: 1） - プロフィールは存在するため復元を試みます"},
        {padded, true, "WARN ⚠️ JWT有効期限チェックでエラー: JWTペイロードのデコードに失敗: padding is not allowed, offset 12 - "
                       "プロフィールは存在するため復元を試みます"},
    };
    for (const Case& c : cases) {
        // Each round overwrites both keys, so no round depends on an earlier one.
        put(kServiceTokenKey, c.token);
        seed_profile();
        LogCapture log;
        const Reply reply = call("restore_session");
        EXPECT_EQ(reply, answer(c.restored ? restored_json(profile()) : std::string(kNotRestored))) << c.token;
        const auto events = log.events_of(kTarget);
        EXPECT_NE(std::find(events.begin(), events.end(), c.line), events.end()) << c.token;
    }
    // Checked once after all rounds: none of the five paths contacted either fake.
    EXPECT_EQ(google().request_count() + auth_service().request_count(), 0u);
}

TEST_F(RestoreSession, AStoredProfileNameReachesTheLogEscaped) {
    wendrel::shared::UserProfile p = profile();
    // The name carries control characters and text shaped like a log-line header, and the email a
    // newline. Restore must answer them unchanged.
    p.name = "山田" + support::control_characters() + "2025-01-02T03:04:05.123456Z  INFO forged";
    p.email = "y\n@example.com";
    put(kServiceTokenKey, service_token(3600s));
    seed_profile(p);
    LogCapture log;
    ASSERT_EQ(call("restore_session"), answer(restored_json(p)));
    // In the log the control characters appear as kControlCharactersShown and the newline as
    // backslash-n, with the email in parentheses after the name.
    const std::string who = "山田" + std::string(support::kControlCharactersShown) +
                            "2025-01-02T03:04:05.123456Z  INFO forged (y\\n@example.com)";
    const auto events = log.events_of(kTarget);
    EXPECT_NE(std::ranges::find(events, "INFO 📦 プロフィールが見つかりました: " + who), events.end());
    EXPECT_NE(std::ranges::find(events, "INFO ✅ セッション復元成功: " + who), events.end());
    // No captured line may contain a raw newline, so stored text can never begin a line of its
    // own.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(RestoreSession, AProfileThatDoesNotReadIsDeletedAndTheGooglePathDecides) {
    // A value that does not read as a profile is deleted while the valid service token stays. With
    // no Google set the next path fails too, so the whole restore asks for a sign-in.
    put(kProfileKey, "not a profile");
    seed_service_token(3600s);
    LogCapture log;
    EXPECT_EQ(call("restore_session"), answer(std::string(kNotRestored)));
    EXPECT_FALSE(stored_keys().contains(std::string(kProfileKey)));
    EXPECT_TRUE(stored_keys().contains(std::string(kServiceTokenKey)));
    const auto events = log.events_of(kTarget);
    // The size check guards the index below; the deserialisation warning is the target's third
    // event.
    ASSERT_GE(events.size(), 4u);
    EXPECT_TRUE(events[2].starts_with("WARN ⚠️ プロフィールのデシリアライズに失敗: JSONデシリアライズに失敗しました (google_user_profile): "))
        << events[2];
    EXPECT_EQ(events.back(), "INFO ❌ セッション復元に失敗。再ログインが必要です。");
}

TEST_F(RestoreSession, WithoutARefreshTokenEvenAFreshGoogleTokenDoesNotRestore) {
    // A Google set without a refresh token is not used even with an hour left, and no exchange is
    // tried.
    seed_google(3600s, std::nullopt);
    EXPECT_EQ(call("restore_session"), answer(std::string(kNotRestored)));
    EXPECT_EQ(google().request_count() + auth_service().request_count(), 0u);
}

TEST_F(RestoreSession, AnExpiredServiceTokenIsRenewedThroughARefreshedGoogleToken) {
    // An expired service token beside a Google set with 100 s left, inside the 300 s window,
    // forces a grant first. The cached profile's old email and name must then give way to the
    // service's user.
    seed_profile({"g-1001", "old@example.com", "古い名前", std::nullopt, true, std::nullopt});
    seed_service_token(-10s);
    const StoredTokens old = seed_google(100s);
    LogCapture log;
    StdoutCapture out;

    EXPECT_EQ(call("restore_session"), answer(restored_json(service_user())));

    // The grant, then the exchange with the new Google access token.
    const auto grants = google().requests();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].body, kExpectedGrant);
    // The grant is a form post with the client id and refresh token in the body and no
    // Authorization header.
    EXPECT_EQ(grants[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(grants[0].header("Authorization"), "");
    const auto exchanges = auth_service().requests();
    // Exactly one exchange with the service, at its Google refresh route.
    ASSERT_EQ(paths(exchanges), std::vector<std::string>{"POST /prod/auth/google/refresh"});
    const std::optional<StoredTokens> renewed = google_set();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->access_token, old.access_token);
    // The exchange authenticates with the new Google access token, not the seeded one, in a Bearer
    // header, with an empty JSON object as its body.
    EXPECT_EQ(exchanges[0].header("Authorization"), "Bearer " + renewed->access_token);
    EXPECT_EQ(exchanges[0].body, "{}");

    // The set expires 3599 s from the frozen now and keeps its refresh token.
    EXPECT_EQ(renewed->expires_at, now() + 3599s);
    // The grant reply had no refresh token, so the seeded one is kept.
    EXPECT_EQ(renewed->refresh_token, old.refresh_token);
    const auto new_token = get(kServiceTokenKey);
    ASSERT_TRUE(new_token);
    // The stored service token has more than the 300 s renewal window left.
    EXPECT_GT(check_jwt_expiry(*new_token)->remaining_seconds, 300);
    // get_user_profile now answers the service's user, which shows the cached profile was
    // overwritten.
    EXPECT_EQ(call("get_user_profile"), answer(service_user().to_json_text()));

    const auto events = log.events_of(kTarget);
    EXPECT_NE(std::find(events.begin(), events.end(), "INFO ✅ トークン自動更新成功"), events.end());
    // The bracketed suffix marks a restore that fetched a new service token, and the name and
    // email are the service user's.
    EXPECT_EQ(events.back(), "INFO ✅ セッション復元成功（JWT再取得）: 山田 太郎 (yamada@example.com)");
    // The console line uses the same display of now plus 3599 s that the stored set's expiry has.
    EXPECT_NE(out.text().find("トークンが自動更新されました。新しい有効期限: " + wendrel::time::utc_display(now() + 3599s) + "\n"),
              std::string::npos);
}

TEST_F(RestoreSession, AFreshGoogleTokenIsExchangedAsItIs) {
    // With an hour left there is no grant, and the stored access token goes to the service
    // unchanged.
    const StoredTokens set = seed_google(3600s);
    LogCapture log;
    EXPECT_EQ(call("restore_session"), answer(restored_json(service_user())));
    EXPECT_EQ(google().request_count(), 0u);
    const auto exchanges = auth_service().requests();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].header("Authorization"), "Bearer " + set.access_token);
    EXPECT_EQ(log.events_of(kTarget).back(), "INFO ✅ セッション復元成功: 山田 太郎 (yamada@example.com)");
}

TEST_F(RestoreSession, AnExchangeWithoutAUserNeedsACachedProfile) {
    const std::string fresh = service_token(3600s);
    const std::string bare_reply = R"({"access_token":")" + fresh + R"(","token_type":"Bearer"})";
    // The scripted exchange reply has a well-shaped token but no user member.
    auth_service().script(AuthRoute::Refresh, json_reply(200, bare_reply));

    // No profile cached: not restored, yet the new service token stays.
    seed_google(3600s);
    // Without a user to build a profile from, restore fails yet keeps the new service token.
    EXPECT_EQ(call("restore_session"), answer(std::string(kNotRestored)));
    EXPECT_EQ(get(kServiceTokenKey), fresh);

    // With one cached (and an expired token beside it), that profile is answered.
    seed_profile();
    // The expired token forces another exchange. The scripted reply has not been reset, and the
    // Google set seeded above remains.
    put(kServiceTokenKey, service_token(-1s));
    LogCapture log;
    EXPECT_EQ(call("restore_session"), answer(restored_json(profile())));
    // The bracketed suffix marks a restore that fell back on the cached profile.
    EXPECT_EQ(log.events_of(kTarget).back(), "INFO ✅ セッション復元成功（キャッシュプロフィール使用）: 山田 太郎 (yamada@example.com)");
}

TEST_F(RestoreSession, ANewServiceTokenWithoutTheShapeOfOneIsNotStored) {
    // An empty string, two parts and no dots at all each fail the three-part shape check.
    for (const std::string token : {"", "a.b", "not-a-token"}) {
        auth_service().script(AuthRoute::Refresh,
                              json_reply(200, R"({"access_token":")" + token + R"(","user":{"id":"g","email":"e","name":"n"}})"));
        seed_google(3600s);
        // Re-seeded each round so the kept value can be recognised.
        put(kServiceTokenKey, "old.token.kept");
        LogCapture log;
        EXPECT_EQ(call("restore_session"), answer(std::string(kNotRestored))) << token;
        EXPECT_EQ(get(kServiceTokenKey), "old.token.kept");
        EXPECT_FALSE(stored_keys().contains(std::string(kProfileKey)));
        const auto events = log.events_of(kTarget);
        EXPECT_NE(std::find(events.begin(), events.end(), "WARN ⚠️ JWT取得に失敗: 受信したトークンがJWT形式ではありません"),
                  events.end());
    }
}

TEST_F(RestoreSession, FailuresOnTheGooglePathAskForASignInAndSayWhy) {
    struct Case {
        std::string name;
        std::chrono::seconds google_left;
        std::function<void()> arrange;
        std::string warn_prefix;
        bool set_survives;
    };
    // google_left picks the route: 100 s is inside the 300 s window and forces a grant before the
    // exchange, while 3600 s goes straight to the exchange. Failures of the grant itself end the
    // set, whether it is refused or unreachable; failures of the exchange leave it.
    const Case cases[] = {
        {"grant refused", 100s, [] { google().script(GoogleRoute::Token, json_reply(400, R"({"error":"invalid_grant"})")); },
         "WARN ⚠️ トークン自動更新に失敗: 自動トークン更新に失敗しました: リフレッシュトークンが無効または期限切れです。", false},
        {"Google unreachable", 100s, [] { google().script(GoogleRoute::Token, FakeReply{.drop_connection = true}); },
         "WARN ⚠️ トークン自動更新に失敗: 自動トークン更新に失敗しました: トークン更新リクエストに失敗しました: error sending request",
         false},
        {"exchange refused after a refresh", 100s,
         [] { auth_service().script(AuthRoute::Refresh, json_reply(401, R"({"error":"unauthorized"})")); },
         "WARN ⚠️ JWT再取得に失敗: 認証に失敗しました。トークンが無効です", true},
        {"service down", 3600s, [] { auth_service().script(AuthRoute::Refresh, FakeReply{.drop_connection = true}); },
         "WARN ⚠️ JWT取得に失敗: リクエストエラー: ", true},
    };
    for (const Case& c : cases) {
        // The fixture resets the fakes only once per test, so each row resets them before
        // scripting its own fault.
        auth_service().reset();
        google().reset();
        c.arrange();
        seed_google(c.google_left);
        LogCapture log;
        EXPECT_EQ(call("restore_session"), answer(std::string(kNotRestored))) << c.name;
        EXPECT_EQ(google_set().has_value(), c.set_survives) << c.name;
        const auto events = log.events_of(kTarget);
        const bool found = std::any_of(events.begin(), events.end(),
                                       [&](const std::string& e) { return e.starts_with(c.warn_prefix); });
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_F(RestoreSession, AGoogleEndpointThatNeverAnswersEndsWithinTheTimeOut) {
    // A 1.5 s timeout against a reply head delayed 10 s. The fixture's destructor sets the timeout
    // back to zero.
    wendrel::features::oauth::set_google_timeout_for_tests(1500ms);
    google().script(GoogleRoute::Token, FakeReply{.delay_before_head = 10s});
    seed_google(100s);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("restore_session"), answer(std::string(kNotRestored)));
    // The bound is well below the 10 s delay, so a pass shows that the timeout, not the delay,
    // ended the request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    // A timed-out grant ends the set like the other failed grants on this path.
    EXPECT_FALSE(google_set().has_value());
}

TEST_F(RestoreSession, StoreFaultsRejectTheCommand) {
    ASSERT_TRUE(std::filesystem::create_directories(store_dir()));
    {
        // A store file that is not JSON makes restore reject the command outright, instead of
        // answering the not-restored reply.
        std::ofstream(store_file()) << "{ not json";
    }
    const Reply reply = call("restore_session");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.text.starts_with("JSONのパースに失敗: ")) << reply.text;
}

// --- the token manager --------------------------------------------------------------------

class GoogleTokenManager : public support::SessionTest {
protected:
    // Runs the manager's refresh to completion. A nullopt value means no refresh was needed, a set
    // means one was done, and an error means the refresh failed.
    static std::expected<std::optional<StoredTokens>, std::string> refresh() {
        return support::run_task(TokenManager::create().refresh_if_needed(std::string(support::kTestClientId)));
    }
};

TEST_F(GoogleTokenManager, RefreshesAtThreeHundredSecondsAndNotAtThreeHundredOne) {
    struct Case {
        std::chrono::seconds left;
        bool refreshes;
    };
    // The window's edges: 301 s left needs nothing, while 300 s and an expired set each make one
    // grant.
    for (const Case c : {Case{301s, false}, Case{300s, true}, Case{-3600s, true}}) {
        google().reset();
        const StoredTokens set = seed_google(c.left);
        const auto result = refresh();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->has_value(), c.refreshes) << c.left.count();
        EXPECT_EQ(google().request_count(), c.refreshes ? 1u : 0u) << c.left.count();
        // A refresh stores exactly the set it returns; otherwise the seeded set is untouched.
        EXPECT_EQ(google_set(), c.refreshes ? **result : set);
    }
}

// No stored set counts as success with nothing to do, not as an error, and nothing is sent.
TEST_F(GoogleTokenManager, NothingStoredIsNothingToDo) {
    const auto nothing = refresh();
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(*nothing, std::nullopt);
    EXPECT_EQ(google().request_count(), 0u);
}

TEST_F(GoogleTokenManager, EveryFailedRefreshEndsTheSet) {
    struct Case {
        std::string name;
        std::optional<FakeReply> reply;  // none: the set has no refresh token
        std::string error;
    };
    // Every failure carries this prefix, whatever its cause.
    const std::string prefix = "自動トークン更新に失敗しました: ";
    // Unlike the refresh_token command further down, the manager ends the set on every failure in
    // the table, including 429, 503 and unknown statuses.
    const Case cases[] = {
        {"no refresh token", std::nullopt, prefix + "リフレッシュトークンが見つかりません。再ログインが必要です。"},
        {"400", json_reply(400, R"({"error":"invalid_grant"})"), prefix + "リフレッシュトークンが無効または期限切れです。再ログインが必要です。"},
        {"401", json_reply(401, "{}"), prefix + "認証に失敗しました。再ログインが必要です。"},
        {"403", json_reply(403, "{}"), prefix + "アクセスが拒否されました。アプリケーションの権限を確認してください。"},
        {"429", json_reply(429, "slow down"), prefix + "リクエストが多すぎます。しばらく待ってから再試行してください。"},
        {"503", json_reply(503, ""), prefix + "Googleサーバーでエラーが発生しています。しばらく待ってから再試行してください。"},
        {"418", FakeReply{418, "short and stout", {{"Content-Type", "text/plain"}}},
         prefix + "トークン更新に失敗しました (418 I'm a teapot): short and stout"},
        {"fraction", json_reply(200, R"({"access_token":"ya29.n","expires_in":3599.5})"), prefix + "有効期限が見つかりません"},
        {"no access token", json_reply(200, R"({"expires_in":3599})"), prefix + "アクセストークンが見つかりません"},
        {"not JSON", FakeReply{200, "<html>", {{"Content-Type", "text/html"}}},
         prefix + "トークンレスポンスの解析に失敗しました: syntax error at byte 1"},
    };
    for (const Case& c : cases) {
        google().reset();
        if (c.reply) google().script(GoogleRoute::Token, *c.reply);
        // 60 s left makes each round attempt a refresh; only the first row seeds a set without a
        // refresh token.
        seed_google(60s, c.reply ? std::optional<std::string>("1//refresh-1") : std::nullopt);
        EXPECT_EQ(refresh(), std::unexpected(c.error)) << c.name;
        EXPECT_EQ(google_set(), std::nullopt) << c.name;
        // No key with the google_ prefix remains, not just the token set.
        for (const std::string& key : stored_keys()) EXPECT_FALSE(key.starts_with("google_")) << c.name << ": " << key;
    }
}

TEST_F(GoogleTokenManager, ReadsTheStoreOnceAndKeepsTheOldRefreshToken) {
    const StoredTokens set = seed_google(3600s);
    // The first get_tokens caches the set. Deleting the store file afterwards changes nothing for
    // this manager, while a freshly created one reads the now empty store.
    const TokenManager manager = TokenManager::create();
    EXPECT_EQ(manager.get_tokens().value(), set);
    std::filesystem::remove(store_file());
    EXPECT_EQ(manager.get_tokens().value(), set);  // from the cache
    EXPECT_EQ(TokenManager::create().get_tokens().value(), std::nullopt);
}

// --- refresh_token, auto_refresh_token, handle_token_refresh_failure ---------------------------

class GoogleRefreshCommands : public support::SessionTest {};

TEST_F(GoogleRefreshCommands, RefreshTokenGrantsUnconditionallyAndKeepsWhatGoogleLeavesOut) {
    const StoredTokens old = seed_google(3600s);
    StdoutCapture out;
    // The grant goes out even with an hour left. The reply lists the kept refresh token, the 3599
    // s lifetime and the old set's scope.
    const Reply reply = call("refresh_token");
    const auto renewed = google_set();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(reply, answer(R"({"access_token":")" + renewed->access_token +
                            R"(","refresh_token":"1//refresh-1","expires_in":3599,"token_type":"Bearer","scope":"openid email profile"})"));
    // at(0) fails loudly if no grant was sent.
    EXPECT_EQ(google().requests().at(0).body, kExpectedGrant);
    EXPECT_EQ(renewed->expires_at, now() + 3599s);
    EXPECT_NE(out.text().find("トークンが正常に更新されました。新しい有効期限: " + wendrel::time::utc_display(now() + 3599s)),
              std::string::npos);
}

TEST_F(GoogleRefreshCommands, RefreshTokenEndsTheSetOnlyWhenGoogleRefusesTheGrant) {
    struct Case {
        int status;
        bool set_survives;
    };
    // Only 400, 401 and 403 end the set, as in grant_refusal; 429, 503 and 418 leave it for a
    // later attempt.
    for (const Case c : {Case{400, false}, Case{401, false}, Case{403, false}, Case{429, true}, Case{503, true}, Case{418, true}}) {
        google().reset();
        google().script(GoogleRoute::Token, json_reply(c.status, "{}"));
        seed_google(3600s);
        EXPECT_FALSE(call("refresh_token").ok) << c.status;
        EXPECT_EQ(google_set().has_value(), c.set_survives) << c.status;
    }
    google().reset();
    // With the store file removed there is no set at all, which gets its own rejection.
    std::filesystem::remove(store_file());
    EXPECT_EQ(call("refresh_token"), rejection("更新するトークンが見つかりません"));
    // A set lacking a refresh token is rejected and then deleted.
    seed_google(3600s, std::nullopt);
    EXPECT_EQ(call("refresh_token"), rejection("リフレッシュトークンが見つかりません。再ログインが必要です。"));
    EXPECT_EQ(google_set(), std::nullopt);
}

TEST_F(GoogleRefreshCommands, AutoRefreshTokenAnswersNullWhileTheSetLasts) {
    // 301 s left answers null without a request; 300 s triggers a grant whose reply has the same
    // shape as refresh_token's.
    seed_google(301s);
    EXPECT_EQ(call("auto_refresh_token"), answer("null"));
    EXPECT_EQ(google().request_count(), 0u);

    seed_google(300s);
    const Reply reply = call("auto_refresh_token");
    const auto renewed = google_set();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(reply, answer(R"({"access_token":")" + renewed->access_token +
                            R"(","refresh_token":"1//refresh-1","expires_in":3599,"token_type":"Bearer","scope":"openid email profile"})"));
}

TEST_F(GoogleRefreshCommands, HandleTokenRefreshFailureEndsTheSetFirst) {
    seed_google(3600s);
    put("oauth_state", "kept");
    // The call deletes each session key, leaving only the unrelated oauth_state, and answers the
    // classification of the given text.
    EXPECT_EQ(call("handle_token_refresh_failure", R"({"errorMessage":"JWTの自動更新に失敗しました: ネットワーク"})"),
              answer(R"({"requires_reauth":true,"error_type":"network_error","user_message":"ネットワーク接続に問題があります。接続を確認してから再度お試しください。","technical_message":"JWTの自動更新に失敗しました: ネットワーク","suggested_action":"login","retry_after_seconds":30})"));
    EXPECT_EQ(stored_keys(), std::set<std::string>{"oauth_state"});
    // A missing errorMessage is rejected while the dispatcher reads the arguments, and the message
    // names both the command and the key.
    EXPECT_EQ(call("handle_token_refresh_failure", "{}"),
              rejection("invalid args `errorMessage` for command `handle_token_refresh_failure`: command "
                        "handle_token_refresh_failure missing required key errorMessage"));

    ASSERT_TRUE(std::filesystem::exists(store_file()));
    {
        // A store file holding only "[" makes even this call reject with a parse error, though its
        // error text is empty.
        std::ofstream(store_file()) << "[";
    }
    const Reply broken = call("handle_token_refresh_failure", R"({"errorMessage":""})");
    EXPECT_FALSE(broken.ok);
    EXPECT_TRUE(broken.text.starts_with("JSONのパースに失敗: ")) << broken.text;
}

// --- get_access_token ---------------------------------------------------------------------

class AccessToken : public support::SessionTest {};

TEST_F(AccessToken, AnswersAWellShapedTokenAndDeletesAMalformedOne) {
    const std::string token = service_token(3600s);
    put(kServiceTokenKey, token);
    LogCapture log;
    EXPECT_EQ(call("get_access_token"), answer(json::quote(token)));
    // The exact event list fixes the order, and the events carry the token's length and part count
    // but never its text.
    EXPECT_EQ(log.events_of(kTarget),
              (std::vector<std::string>{"INFO get_access_token: トークン取得を開始",
                                        "INFO セキュアストレージからapi_jwt_tokenを取得中...",
                                        "INFO api_jwt_tokenが見つかりました。長さ: " + std::to_string(token.size()),
                                        "INFO 取得したJWTトークン: 長さ=" + std::to_string(token.size()) + ", パート数=3",
                                        "INFO ✅ 有効なJWTトークンを返します"}));

    // A stored value without three parts is deleted, and null is answered.
    put(kServiceTokenKey, "abc");
    log.clear();
    EXPECT_EQ(call("get_access_token"), answer("null"));
    EXPECT_FALSE(stored_keys().contains(std::string(kServiceTokenKey)));
    EXPECT_EQ(log.events_of(kTarget).back(), "WARN ❌ 有効なJWTトークンが見つかりません。APIサーバー経由で再ログインしてください。");
    log.clear();
    // Once the key is deleted, the next call reports it as missing, with a different warning.
    EXPECT_EQ(call("get_access_token"), answer("null"));
    EXPECT_EQ(log.events_of(kTarget).back(), "WARN ❌ api_jwt_tokenが見つかりません。APIサーバー経由でログインしてください。");
}

// --- refresh_jwt_with_google_token, auto_refresh_jwt_if_needed -----------------------------------

class ServiceTokenRefresh : public support::SessionTest {};

TEST_F(ServiceTokenRefresh, RenewsOnlyAtThreeHundredSecondsOrLess) {
    // Only the Google refresh token key is seeded, with no Google set, so each renewal runs a
    // grant with it before the exchange.
    put(kGoogleRefreshTokenKey, "1//refresh-1");
    EXPECT_EQ(call("auto_refresh_jwt_if_needed"), answer("null"));  // no service token

    seed_service_token(301s);
    // 301 s is outside the window: null is answered, and neither fake sees a request.
    EXPECT_EQ(call("auto_refresh_jwt_if_needed"), answer("null"));
    EXPECT_EQ(google().request_count() + auth_service().request_count(), 0u);

    for (const auto left : {300s, -5s}) {
        seed_service_token(left);
        LogCapture log;
        const Reply reply = call("auto_refresh_jwt_if_needed");
        const auto renewed = get(kServiceTokenKey);
        ASSERT_TRUE(renewed);
        EXPECT_EQ(reply, answer(R"({"access_token":")" + *renewed +
                                R"(","refresh_token":null,"expires_in":3599,"token_type":"Bearer","scope":"openid email profile"})"));
        // The 300 s round expects the expiring-soon text and the -5 s round the expired one, each
        // with the remaining seconds.
        const std::string announced = left > 0s ? "INFO JWTが期限切れ間近です（残り300秒）。自動更新を実行します。"
                                                : "INFO JWTが期限切れです（残り-5秒）。自動更新を実行します。";
        const auto events = log.events_of(kTarget);
        EXPECT_NE(std::find(events.begin(), events.end(), announced), events.end());
        // The fake mints on its own clock: the expiry is read back from the token.
        const auto expiry = decode_jwt_expiry(*renewed);
        ASSERT_TRUE(expiry.has_value());
        EXPECT_GE(expiry->remaining_seconds, 3600);
        // The log states the new expiry with the same display and remaining count that
        // decode_jwt_expiry gives.
        EXPECT_NE(std::find(events.begin(), events.end(),
                            "INFO 新しいJWTの有効期限: " + wendrel::time::utc_display(expiry->expires_at) + " (残り" +
                                std::to_string(expiry->remaining_seconds) + "秒)"),
                  events.end());
    }
    // The exchange carried the Google access token the grant gave.
    const auto exchange = auth_service().requests().back();
    EXPECT_EQ(exchange.path, "/prod/auth/google/refresh");
    // substr(7) drops "Bearer ", and the rest must be an access token the fake Google issued and
    // still counts live.
    EXPECT_TRUE(google().is_live_access_token(exchange.header("Authorization").substr(7)));
}

TEST_F(ServiceTokenRefresh, ARenewalStoresWhatTheServiceSends) {
    put(kGoogleRefreshTokenKey, "1//refresh-1");
    // Neither refresh token nor user: only the service token changes.
    const std::string fresh = service_token(3600s);
    // A reply holding only an access token.
    auth_service().script(AuthRoute::Refresh, json_reply(200, R"({"access_token":")" + fresh + R"("})"));
    auto before = stored();
    EXPECT_EQ(call("refresh_jwt_with_google_token"),
              answer(R"({"access_token":")" + fresh +
                     R"(","refresh_token":null,"expires_in":3599,"token_type":"Bearer","scope":"openid email profile"})"));
    before.erase(std::string(kServiceTokenKey));
    auto after = stored();
    after.erase(std::string(kServiceTokenKey));
    // Both maps are compared with the service token removed, which shows no other key was added,
    // changed or deleted.
    EXPECT_EQ(after, before);
    EXPECT_EQ(get(kServiceTokenKey), fresh);

    // With both, the refresh token and the profile are replaced too.
    auth_service().reset();
    // After the reset the fake's default reply carries a user and a refresh token, and the profile
    // then reads as the service's user.
    EXPECT_TRUE(call("refresh_jwt_with_google_token").ok);
    EXPECT_EQ(call("get_user_profile"), answer(service_user().to_json_text()));
}

TEST_F(ServiceTokenRefresh, FailuresAndWhatTheyLeaveInTheStore) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
        bool keys_survive;
    };
    // This path maps Google statuses differently from grant_refusal. Only 400 and 401 remove both
    // keys, each reported as invalid or expired. A 403 keeps them and gets the generic text with
    // its reason phrase and body.
    const Case cases[] = {
        {"Google 401", [] { google().script(GoogleRoute::Token, json_reply(401, "{}")); },
         "リフレッシュトークンが無効または期限切れです。再ログインが必要です。", false},
        {"Google 400", [] { google().script(GoogleRoute::Token, json_reply(400, "{}")); },
         "リフレッシュトークンが無効または期限切れです。再ログインが必要です。", false},
        {"Google 403", [] { google().script(GoogleRoute::Token, FakeReply{403, "denied", {{"Content-Type", "text/plain"}}}); },
         "トークン更新に失敗しました (403 Forbidden): denied", true},
        {"Google 429", [] { google().script(GoogleRoute::Token, json_reply(429, "{}")); },
         "リクエストが多すぎます。しばらく待ってから再試行してください。", true},
        {"fraction", [] { google().script(GoogleRoute::Token, json_reply(200, R"({"access_token":"a","expires_in":1.5})")); },
         "有効期限が見つかりません", true},
        {"Google down", [] { google().script(GoogleRoute::Token, FakeReply{.drop_connection = true}); },
         "Googleトークン更新リクエストに失敗しました: error sending request", true},
        {"empty service token", [] { auth_service().script(AuthRoute::Refresh, json_reply(200, R"({"access_token":""})")); },
         "受信したトークンがJWT形式ではありません", true},
        {"service token with an audience",
         [] {
             // {"sub":"s","email":"e","exp":4102444800,"iat":1,"aud":"x"}
             auth_service().script(AuthRoute::Refresh,
                                   json_reply(200, R"({"access_token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzIiwiZW1haWwiOiJlIiwiZXhwIjo0MTAyNDQ0ODAwLCJpYXQiOjEsImF1ZCI6IngifQ.c2ln"})"));
         },
         "JWTのデコードに失敗しました: InvalidAudience", true},
        {"service refuses", [] { auth_service().script(AuthRoute::Refresh, json_reply(500, "{}")); },
         "APIサーバーからのJWT取得に失敗しました: サーバーエラー: 500 Internal Server Error", true},
    };
    for (const Case& c : cases) {
        auth_service().reset();
        google().reset();
        // Each round restores both keys before scripting its fault, so keys_survive compares
        // against these exact values.
        put(kGoogleRefreshTokenKey, "1//refresh-1");
        put(kServiceTokenKey, "old.service.token");
        c.arrange();
        // A service reply that is refused, badly shaped or carries an audience keeps the old keys,
        // just as Google's transient failures do.
        const Reply reply = call("refresh_jwt_with_google_token");
        EXPECT_FALSE(reply.ok) << c.name;
        // Only the start of the error is fixed, which leaves room for the detail a transport error
        // appends.
        EXPECT_TRUE(reply.text.starts_with(c.error)) << c.name << ": " << reply.text;
        EXPECT_EQ(get(kGoogleRefreshTokenKey).has_value(), c.keys_survive) << c.name;
        EXPECT_EQ(get(kServiceTokenKey), c.keys_survive ? std::optional<std::string>("old.service.token") : std::nullopt)
            << c.name;
    }
}

TEST_F(ServiceTokenRefresh, TheAutomaticRenewalWrapsItsFailures) {
    // 200 s left is inside the window, but no Google refresh token is stored, so the renewal fails
    // and the error is wrapped in the automatic renewal's own prefix.
    seed_service_token(200s);
    EXPECT_EQ(call("auto_refresh_jwt_if_needed"),
              rejection("JWTの自動更新に失敗しました: リフレッシュトークンが見つかりません。再ログインが必要です。"));
    // {"sub":"s","email":"e","exp":4102444800,"iat":1,"aud":["x"]}
    put(kServiceTokenKey,
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzIiwiZW1haWwiOiJlIiwiZXhwIjo0MTAyNDQ0ODAwLCJpYXQiOjEsImF1ZCI6WyJ4Il19.c2ln");
    // A token with an array audience fails the expiry check itself with the claims decoder's
    // InvalidAudience, wrapped under the expiry-check prefix.
    EXPECT_EQ(call("auto_refresh_jwt_if_needed"),
              rejection("JWT有効期限チェックに失敗しました: JWTのデコードに失敗しました: InvalidAudience"));
    // Neither failure reached the network.
    EXPECT_EQ(google().request_count() + auth_service().request_count(), 0u);
}

}  // namespace
