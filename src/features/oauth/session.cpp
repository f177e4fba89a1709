/*
 * Decides whether the user has a usable session, and reports login state, from three things in
 * secure storage: a service token (JWT), a cached profile and the Google token set.
 * restore_session first accepts the cached profile beside an unexpired service token. Otherwise it
 * falls back to the Google tokens: it refreshes them when needed, exchanges them for a new service
 * token, and stores that token together with the returned or cached profile. The status functions
 * only read storage and the clock, and logout records an event before it clears tokens and cache.
 * Storage failures come back as errors, while missing or rejected credentials become a result that
 * asks for a new login.
 */
#include "features/oauth/session.h"

#include <limits>
#include <utility>

#include "features/oauth/config.h"
#include "features/oauth/google.h"
#include "features/oauth/sign_in.h"
#include "features/oauth/store_keys.h"
#include "features/oauth/token_checks.h"
#include "features/oauth/token_manager.h"
#include "features/oauth/user_records.h"
#include "shared/api_client.h"
#include "shared/auth_api.h"
#include "shared/console.h"
#include "shared/json.h"
#include "shared/log.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {
namespace {

constexpr std::string_view kTarget = kCommandsTarget;

// "name (email)" of a profile for a log line.
std::string who(const shared::UserProfile& p) { return p.name + " (" + p.email + ")"; }

// Turns a negative remaining time into a positive "seconds ago" for log text; INT64_MIN has no
// positive counterpart, so it maps to INT64_MAX instead of overflowing.
std::int64_t negate_saturating(std::int64_t v) {
    return v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -v;
}

// Writes the time as time::rfc3339_z formats it, or JSON null when absent.
void write_time(json::Writer& out, const std::optional<time::TimePoint>& t) {
    if (t) out.string(time::rfc3339_z(*t));
    else out.null();
}

// The common exit for every case where credentials are missing or rejected: it logs once and
// yields the requires-login result, which callers return as a value rather than as an error.
SessionRestoreResult give_up() {
    log::info(kTarget, "❌ セッション復元に失敗。再ログインが必要です。");
    return session_restore_required();
}

}  // namespace

// Keys come in the order success, requires_login, message, user_profile; a missing profile is
// written as null rather than left out.
std::string SessionRestoreResult::write_json() const {
    json::Writer out;
    out.begin_object().key("success").boolean(success).key("requires_login").boolean(requires_login);
    out.key("message").string(message).key("user_profile");
    if (user_profile) user_profile->write(out);
    else out.null();
    return out.end_object().take();
}

SessionRestoreResult session_restore_success(shared::UserProfile profile) {
    return {true, false, "セッションを復元しました。", std::move(profile)};
}

SessionRestoreResult session_restore_required() {
    return {false, true, "再ログインが必要です: 有効なセッション情報が見つかりません", std::nullopt};
}

boost::asio::awaitable<std::expected<SessionRestoreResult, std::string>> restore_session() {
    auto store = shared::SecureStorage::create();
    log::info(kTarget, "🔄 セッション復元を開始...");

    auto service_token = store.get_string(kServiceTokenKey);
    if (!service_token) co_return std::unexpected(std::move(service_token.error()));
    log::info(kTarget, std::string("📦 API JWTトークン: ") + (*service_token ? "あり" : "なし"));

    // 1. The service token beside the cached profile: no request while it lasts.
    auto profile = store.get_json<shared::UserProfile>(kProfileKey);
    // A profile that fails to decode is removed so later reads do not fail on it again; the
    // removal's own result is ignored, and the flow goes on to the Google token path.
    if (!profile) {
        log::warn(kTarget, "⚠️ プロフィールのデシリアライズに失敗: " + profile.error() + " - 古いデータを削除します");
        (void)store.remove_key(kProfileKey);
    } else if (!*profile) {
        log::info(kTarget, "❌ プロフィールが見つかりません");
    } else {
        const shared::UserProfile& cached = **profile;
        log::info(kTarget, "📦 プロフィールが見つかりました: " + who(cached));
        // A cached profile without a service token is not enough; the flow falls through to step
        // 2.
        if (!*service_token) {
            log::warn(kTarget, "⚠️ プロフィールはあるがJWTトークンがありません");
        } else if (auto check = check_jwt_expiry(**service_token); !check) {
            // The services judge the token; a local reading fault does not end the session.
            log::warn(kTarget, "⚠️ JWT有効期限チェックでエラー: " + check.error() + " - プロフィールは存在するため復元を試みます");
            log::info(kTarget, "✅ セッション復元成功（JWT検証スキップ）: " + who(cached));
            co_return session_restore_success(cached);
        } else if (!check->is_expired) {
            log::info(kTarget, "✅ JWTトークンは有効です（残り" + std::to_string(check->remaining_seconds) + "秒）");
            log::info(kTarget, "✅ セッション復元成功: " + who(cached));
            co_return session_restore_success(cached);
        } else {
            // An expired service token also falls through to step 2, even though a profile is
            // cached.
            log::info(kTarget,
                      "⏰ JWTトークンが期限切れです（" + std::to_string(negate_saturating(check->remaining_seconds)) + "秒前）");
        }
    }

    // 2. The Google token set: refreshed when short, then a new service token.
    log::info(kTarget, "🔄 Google OAuthトークンでの復元を試みます...");
    const TokenManager manager = TokenManager::create();
    auto tokens = manager.get_tokens();
    if (!tokens) co_return std::unexpected(std::move(tokens.error()));
    if (!*tokens) {
        log::info(kTarget, "❌ Google OAuthトークンが見つかりません");
        co_return give_up();
    }
    log::info(kTarget, "📦 Google OAuthトークンが見つかりました");
    // The set is given up on whenever it lacks a refresh token, without looking at whether its
    // access token is still valid.
    if (!(*tokens)->refresh_token) {
        log::warn(kTarget, "⚠️ リフレッシュトークンがありません");
        co_return give_up();
    }
    log::info(kTarget, "🔑 リフレッシュトークンがあります。自動更新を試みます...");
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto config = co_await settings->load_oauth_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    // No saved OAuth configuration is treated as a login request, not as an error.
    if (!*config) {
        log::warn(kTarget, "⚠️ OAuth設定が見つかりません");
        co_return give_up();
    }

    // A value inside means new tokens were obtained and their access token is used; an empty
    // optional keeps the stored access token.
    auto refreshed = co_await manager.refresh_if_needed(grant_client_id(**config));
    if (!refreshed) {
        log::warn(kTarget, "⚠️ トークン自動更新に失敗: " + refreshed.error());
        co_return give_up();
    }
    const bool did_refresh = refreshed->has_value();
    log::info(kTarget, did_refresh ? "✅ トークン自動更新成功" : "ℹ️ トークン更新不要（まだ有効）");
    std::string google_access_token = did_refresh ? (*refreshed)->access_token : (*tokens)->access_token;

    auto client = shared::ApiClient::create((*config)->api_base_url);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Chosen once so that both exchange failure logs below name the same step.
    const std::string exchange_failed = did_refresh ? "⚠️ JWT再取得に失敗: " : "⚠️ JWT取得に失敗: ";
    auto reply = co_await shared::refresh_jwt(std::move(*client), std::move(google_access_token));
    if (!reply) {
        log::warn(kTarget, exchange_failed + reply.error());
        co_return give_up();
    }
    // An empty or malformed token would count as a session and fail every call.
    if (!is_valid_jwt_format(reply->access_token)) {
        log::warn(kTarget, exchange_failed + "受信したトークンがJWT形式ではありません");
        co_return give_up();
    }
    // The new service token is stored before the profile, and a storage failure here is returned
    // as an error rather than as a login request.
    if (auto saved = store.set_string(kServiceTokenKey, reply->access_token); !saved)
        co_return std::unexpected(std::move(saved.error()));

    // A profile sent with the token replaces the cached one. Otherwise the cached profile is read
    // again, and without one restore gives up even though the new service token stays stored.
    if (reply->user) {
        if (auto saved = store.set_json(kProfileKey, *reply->user); !saved)
            co_return std::unexpected(std::move(saved.error()));
        log::info(kTarget, (did_refresh ? "✅ セッション復元成功（JWT再取得）: " : "✅ セッション復元成功: ") +
                               who(*reply->user));
        co_return session_restore_success(std::move(*reply->user));
    }
    auto cached = store.get_json<shared::UserProfile>(kProfileKey);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    if (!*cached) co_return give_up();
    log::info(kTarget, "✅ セッション復元成功（キャッシュプロフィール使用）: " + who(**cached));
    co_return session_restore_success(std::move(**cached));
}

// --- login status ------------------------------------------------------------------

std::string LoginStatus::write_json() const {
    // The four plain kinds serialise as bare JSON strings; only Error becomes an object carrying
    // its text under the key "Error".
    switch (kind) {
        case Kind::NotLoggedIn: return "\"NotLoggedIn\"";
        case Kind::LoggingIn: return "\"LoggingIn\"";
        case Kind::LoggedIn: return "\"LoggedIn\"";
        case Kind::TokenExpired: return "\"TokenExpired\"";
        case Kind::Error: break;
    }
    json::Writer out;
    return out.begin_object().key("Error").string(error).end_object().take();
}

std::string DetailedLoginStatus::write_json() const {
    json::Writer out;
    // The status is inserted raw because LoginStatus::write_json already produces JSON.
    out.begin_object().key("status").raw(status.write_json()).key("requires_reauth").boolean(requires_reauth);
    out.key("token_expires_at");
    write_time(out, token_expires_at);
    out.key("remaining_seconds").integer(remaining_seconds).key("last_refresh_attempt");
    write_time(out, last_refresh_attempt);
    return out.key("error_message").string(error_message).end_object().take();
}

std::string TokenExpiryStatus::write_json() const {
    json::Writer out;
    out.begin_object().key("status").string(status).key("expires_at").string(time::rfc3339_z(expires_at));
    out.key("remaining_seconds").integer(remaining_seconds).key("needs_refresh").boolean(needs_refresh);
    return out.end_object().take();
}

// Missing tokens count as expired. With a five-minute margin, at 12:00:00 a token expiring at
// 12:05:00 is expired and one at 12:05:01 is not. If adding the margin fails, the token is also
// treated as expired.
std::expected<bool, std::string> is_token_expired(shared::SecureStorage& store) {
    auto tokens = store.get_tokens(kGoogleTokens);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    if (!*tokens) return true;
    // At the boundary the token counts as expired.
    const auto limit = time::add_seconds(time::now(), 5 * 60);
    return !limit || (*tokens)->expires_at <= *limit;
}

boost::asio::awaitable<std::expected<LoginStatus, std::string>> get_login_status() {
    using Kind = LoginStatus::Kind;
    auto store = shared::SecureStorage::create();
    auto service_token = store.get_string(kServiceTokenKey);
    if (!service_token) co_return std::unexpected(std::move(service_token.error()));
    // A service token, once there, decides alone.
    if (*service_token) {
        shared::print_line("✅ API JWTトークンが見つかりました (長さ: " + std::to_string((*service_token)->size()) + ")");
        auto check = check_jwt_expiry(**service_token);
        // A service token whose expiry cannot be read is reported as expired here, whereas
        // restore_session still restores the session in that case.
        if (!check) {
            shared::print_line("⚠️ JWT有効期限チェックでエラー: " + check.error());
            co_return LoginStatus{Kind::TokenExpired};
        }
        const std::string left = std::to_string(check->remaining_seconds);
        if (check->is_expired) {
            shared::print_line("⚠️ JWTトークンが期限切れです（" + std::to_string(negate_saturating(check->remaining_seconds)) +
                               "秒前）");
            co_return LoginStatus{Kind::TokenExpired};
        }
        if (check->is_expiring_soon) shared::print_line("⚠️ JWTトークンがまもなく期限切れです（残り" + left + "秒）");
        else shared::print_line("✅ JWTトークンは有効です（残り" + left + "秒）");
        co_return LoginStatus{Kind::LoggedIn};
    }

    // Presence is read from kGoogleAccessTokenKey, while expiry comes from the token set that
    // is_token_expired reads under kGoogleTokens.
    auto access_token = store.get_string(kGoogleAccessTokenKey);
    if (!access_token) co_return std::unexpected(std::move(access_token.error()));
    if (!*access_token) {
        shared::print_line("❌ アクセストークンが見つかりません");
        co_return LoginStatus{Kind::NotLoggedIn};
    }
    shared::print_line("✅ アクセストークンが見つかりました (長さ: " + std::to_string((*access_token)->size()) + ")");
    auto expired = is_token_expired(store);
    // An expiry check that fails counts as logged in here.
    if (!expired) {
        shared::print_line("⚠️ トークン有効期限のチェックに失敗: " + expired.error());
        co_return LoginStatus{Kind::LoggedIn};
    }
    if (*expired) {
        shared::print_line("⚠️ トークンが期限切れです");
        co_return LoginStatus{Kind::TokenExpired};
    }
    shared::print_line("✅ トークンは有効です");
    co_return LoginStatus{Kind::LoggedIn};
}

boost::asio::awaitable<std::expected<DetailedLoginStatus, std::string>> get_login_status_detailed() {
    using Kind = LoginStatus::Kind;
    auto tokens = TokenManager::create().get_tokens();
    if (!tokens) co_return std::unexpected(std::move(tokens.error()));
    DetailedLoginStatus status;
    if (!*tokens) {
        status.status = {Kind::NotLoggedIn};
        status.requires_reauth = true;
        status.error_message = "ログインが必要です。";
        co_return status;
    }
    // Whole seconds from now until expiry, negative once past, and zero already counts as expired.
    // Inside kRefreshWindowSeconds the status stays LoggedIn with a warning message, and
    // requires_reauth is not set.
    const std::int64_t remaining = time::whole_seconds_between(time::now(), (*tokens)->expires_at);
    status.token_expires_at = (*tokens)->expires_at;
    status.remaining_seconds = remaining;
    if (remaining <= 0) {
        status.status = {Kind::TokenExpired};
        status.requires_reauth = true;
        status.error_message = "アクセストークンが期限切れです。再ログインが必要です。";
    } else {
        status.status = {Kind::LoggedIn};
        if (remaining <= kRefreshWindowSeconds) {
            status.error_message = "トークンの有効期限が近づいています。自動更新を試行します。";
        }
    }
    co_return status;
}

boost::asio::awaitable<std::expected<TokenExpiryStatus, std::string>> check_token_expiry() {
    auto tokens = TokenManager::create().get_tokens();
    if (!tokens) co_return std::unexpected(std::move(tokens.error()));
    const time::TimePoint now = time::now();
    // With no tokens, expires_at is set to now, with zero seconds and no refresh needed.
    if (!*tokens) co_return TokenExpiryStatus{"no_token", now, 0, false};
    const std::int64_t remaining = time::whole_seconds_between(now, (*tokens)->expires_at);
    // With a window of W seconds, a remaining time of 0 or less gives expired, 1 through W gives
    // expiring_soon, and above W gives valid; needs_refresh is true for expired tokens too, since
    // they are also at or below W.
    const char* word = remaining <= 0 ? "expired" : remaining <= kRefreshWindowSeconds ? "expiring_soon" : "valid";
    co_return TokenExpiryStatus{word, (*tokens)->expires_at, remaining, remaining <= kRefreshWindowSeconds};
}

// --- logout --------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, std::string>> logout() {
    auto store = shared::SecureStorage::create();
    // The event needs the Google access token, which the deletion below ends.
    if (auto profile = store.get_json<shared::UserProfile>(kProfileKey); profile && *profile) {
        // A failed event is only printed, and logout carries on.
        if (auto sent = co_await log_login_event((*profile)->id, "logout"); !sent) {
            shared::print_error_line("ログアウトイベントの記録に失敗しました: " + sent.error());
        }
    }
    // Only clearing the Google token set can fail the logout. The service token and the profile
    // are removed after it with their errors ignored, so a failure here leaves both in storage.
    if (auto cleared = store.clear_tokens(kGoogleTokens); !cleared) co_return std::unexpected(std::move(cleared.error()));
    (void)store.remove_key(kServiceTokenKey);
    (void)store.remove_key(kProfileKey);
    shared::print_line("ログアウトが完了しました。全てのトークンとキャッシュがクリアされました。");
    co_return std::expected<void, std::string>{};
}

}  // namespace wendrel::features::oauth
