/*
 * Commands for two credentials in the secure store. The Google token set is renewed with Google's
 * refresh grant. The service token is renewed by exchanging a new Google access token at the API.
 * refresh_token and auto_refresh_token (through TokenManager) handle the set; get_access_token,
 * refresh_jwt_with_google_token and auto_refresh_jwt_if_needed handle the service token; each
 * command opens its own SecureStorage handle. classify_refresh_failure turns a failure text into a
 * ReauthenticationRequest by substring rules.
 */
#include "features/oauth/token_refresh.h"

#include <array>
#include <utility>

#include "features/oauth/config.h"
#include "features/oauth/google.h"
#include "features/oauth/store_keys.h"
#include "features/oauth/token_checks.h"
#include "features/oauth/token_manager.h"
#include "shared/api_client.h"
#include "shared/auth_api.h"
#include "shared/console.h"
#include "shared/log.h"
#include "shared/secure_storage.h"
#include "shared/time.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {
namespace {

constexpr std::string_view kTarget = kCommandsTarget;
constexpr std::string_view kNoRefreshToken = "リフレッシュトークンが見つかりません。再ログインが必要です。";

// Pairs a substring to look for with the value chosen when that substring occurs.
struct Rule {
    std::string_view contains;
    std::string_view value;
};

// First match wins; each table has its own order.
constexpr std::array<Rule, 5> kUserMessages{{
    {"リフレッシュトークンが無効", "認証の有効期限が切れました。再度ログインしてください。"},
    {"期限切れ", "認証の有効期限が切れました。再度ログインしてください。"},
    {"ネットワーク", "ネットワーク接続に問題があります。接続を確認してから再度お試しください。"},
    {"レート制限", "一時的にアクセスが制限されています。しばらく待ってから再度お試しください。"},
    {"サーバーエラー", "サーバーで一時的な問題が発生しています。しばらく待ってから再度お試しください。"},
}};
// The sixth rule has no counterpart in kUserMessages, so a text that matches only it gets
// auth_failed with the default user message.
constexpr std::array<Rule, 6> kErrorTypes{{
    {"リフレッシュトークンが無効", "token_expired"},
    {"期限切れ", "token_expired"},
    {"ネットワーク", "network_error"},
    {"レート制限", "rate_limit"},
    {"サーバーエラー", "server_error"},
    {"認証に失敗", "auth_failed"},
}};

// Searches plain substrings in table order: the first rule whose text occurs wins, else otherwise
// is returned.
template <std::size_t N>
std::string_view first_match(const std::array<Rule, N>& rules, std::string_view text, std::string_view otherwise) {
    for (const Rule& r : rules) {
        if (text.find(r.contains) != std::string_view::npos) return r.value;
    }
    return otherwise;
}

// Takes expires_in from the caller, since the stored set holds an expiry time rather than a
// lifetime.
TokenResponse response_of(const shared::StoredTokens& tokens, std::int64_t expires_in) {
    return {tokens.access_token, tokens.refresh_token, expires_in, tokens.token_type, tokens.scope};
}

}  // namespace

// Writes keys in a fixed order. retry_after_seconds is always present, as null when unset.
std::string ReauthenticationRequest::write_json() const {
    json::Writer out;
    out.begin_object().key("requires_reauth").boolean(requires_reauth).key("error_type").string(error_type);
    out.key("user_message").string(user_message).key("technical_message").string(technical_message);
    out.key("suggested_action").string(suggested_action).key("retry_after_seconds");
    if (retry_after_seconds) out.integer(*retry_after_seconds);
    else out.null();
    return out.end_object().take();
}

// The two tables and the retry chain are searched separately, so their orders can disagree. A text
// containing both the network and the rate-limit markers gets network_error but a retry after 300
// seconds.
ReauthenticationRequest classify_refresh_failure(std::string_view error_message) {
    ReauthenticationRequest r;
    r.user_message = first_match(kUserMessages, error_message, "認証に問題が発生しました。再度ログインしてください。");
    r.error_type = first_match(kErrorTypes, error_message, "unknown_error");
    r.technical_message = error_message;
    if (error_message.find("レート制限") != std::string_view::npos) r.retry_after_seconds = 300;
    else if (error_message.find("サーバーエラー") != std::string_view::npos) r.retry_after_seconds = 60;
    else if (error_message.find("ネットワーク") != std::string_view::npos) r.retry_after_seconds = 30;
    return r;
}

// --- the Google token set ------------------------------------------------------------

boost::asio::awaitable<std::expected<TokenResponse, std::string>> refresh_token() {
    // Loads the settings before touching the store, so a settings failure returns without reading
    // or clearing anything.
    auto config = co_await load_settings_in_use();
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto store = shared::SecureStorage::create();
    auto tokens = store.get_tokens(kGoogleTokens);
    if (!tokens) co_return std::unexpected(std::move(tokens.error()));
    if (!*tokens) co_return std::unexpected(std::string("更新するトークンが見つかりません"));
    const shared::StoredTokens old = std::move(**tokens);
    if (!old.refresh_token) {
        (void)store.clear_tokens(kGoogleTokens);
        co_return std::unexpected(std::string(kNoRefreshToken));
    }

    auto reply = co_await post_refresh_grant(grant_client_id(*config), *old.refresh_token);
    // Keeps the set when the request itself fails, unlike TokenManager::refresh_if_needed, which
    // deletes it.
    if (!reply) {
        co_return std::unexpected("トークン更新リクエストに失敗しました: " + reply.error() +
                                  "。ネットワーク接続を確認してください。");
    }
    if (!reply->ok()) {
        GrantRefusal refusal = grant_refusal(*reply);
        // Deletes the set only when grant_refusal says so, and ignores the result.
        if (refusal.ends_token_set) (void)store.clear_tokens(kGoogleTokens);
        co_return std::unexpected(std::move(refusal.text));
    }
    auto grant = read_grant_reply(*reply);
    if (!grant) co_return std::unexpected(std::move(grant.error()));
    auto renewed = tokens_after_grant(*grant, old, time::now());
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    if (auto saved = store.save_tokens(kGoogleTokens, *renewed); !saved) co_return std::unexpected(std::move(saved.error()));
    shared::print_line("トークンが正常に更新されました。新しい有効期限: " + time::utc_display(renewed->expires_at));
    // Answers with the grant's expires_in, not a value derived from the stored expiry.
    co_return response_of(*renewed, grant->expires_in);
}

boost::asio::awaitable<std::expected<std::optional<TokenResponse>, std::string>> auto_refresh_token() {
    auto config = co_await load_settings_in_use();
    if (!config) co_return std::unexpected(std::move(config.error()));
    // Uses a fresh manager, so its cache starts empty and the store is read.
    auto refreshed = co_await TokenManager::create().refresh_if_needed(grant_client_id(*config));
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    if (!*refreshed) co_return std::optional<TokenResponse>{};
    // Computes expires_in as the whole seconds left until the saved expiry at the moment of
    // answering.
    const std::int64_t left = time::whole_seconds_between(time::now(), (*refreshed)->expires_at);
    co_return std::optional<TokenResponse>(response_of(**refreshed, left));
}

boost::asio::awaitable<std::expected<ReauthenticationRequest, std::string>> handle_token_refresh_failure(
    std::string error_message) {
    auto store = shared::SecureStorage::create();
    // Deletes the set before classifying. If deletion fails, the error is returned and no request
    // is built.
    if (auto cleared = store.clear_tokens(kGoogleTokens); !cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return classify_refresh_failure(error_message);
}

// --- the service token -----------------------------------------------------------------

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_access_token() {
    using Answer = std::optional<std::string>;
    log::info(kTarget, "get_access_token: トークン取得を開始");
    auto store = shared::SecureStorage::create();
    log::info(kTarget, "セキュアストレージからapi_jwt_tokenを取得中...");
    // A store read error is returned as an error; an absent key is an empty answer.
    auto token = store.get_string(kServiceTokenKey);
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (!*token) {
        log::warn(kTarget, "❌ api_jwt_tokenが見つかりません。APIサーバー経由でログインしてください。");
        co_return Answer{};
    }
    const std::string length = std::to_string((*token)->size());
    log::info(kTarget, "api_jwt_tokenが見つかりました。長さ: " + length);
    // Checks only the shape (three non-empty parts) and decodes nothing, so an expired token is
    // still returned.
    if (is_valid_jwt_format(**token)) {
        log::info(kTarget, "取得したJWTトークン: 長さ=" + length + ", パート数=" + std::to_string(jwt_part_count(**token)));
        log::info(kTarget, "✅ 有効なJWTトークンを返します");
        co_return std::move(*token);
    }
    log::warn(kTarget, "保存されているapi_jwt_tokenがJWT形式ではありません。トークンを削除します。");
    // Deletes a token of the wrong shape, so the next call finds none; a failed deletion is
    // returned as an error.
    if (auto removed = store.remove_key(kServiceTokenKey); !removed) co_return std::unexpected(std::move(removed.error()));
    log::warn(kTarget, "❌ 有効なJWTトークンが見つかりません。APIサーバー経由で再ログインしてください。");
    co_return Answer{};
}

boost::asio::awaitable<std::expected<TokenResponse, std::string>> refresh_jwt_with_google_token() {
    auto store = shared::SecureStorage::create();
    // Reads the refresh token from its own key, separate from the Google token set, before the
    // settings are loaded.
    auto refresh = store.get_string(kGoogleRefreshTokenKey);
    if (!refresh) co_return std::unexpected(std::move(refresh.error()));
    if (!*refresh) co_return std::unexpected(std::string(kNoRefreshToken));
    auto config = co_await load_settings_in_use();
    if (!config) co_return std::unexpected(std::move(config.error()));

    log::info(kTarget, "Google OAuthリフレッシュトークンを使用してアクセストークンを更新中...");
    auto reply = co_await post_refresh_grant(grant_client_id(*config), std::move(**refresh));
    if (!reply) {
        co_return std::unexpected("Googleトークン更新リクエストに失敗しました: " + reply.error() +
                                  "。ネットワーク接続を確認してください。");
    }
    if (!reply->ok()) {
        // Google refused the refresh token: only a new sign-in helps.
        if (reply->status == 400 || reply->status == 401) {
            (void)store.remove_key(kGoogleRefreshTokenKey);
            (void)store.remove_key(kServiceTokenKey);
            co_return std::unexpected(std::string("リフレッシュトークンが無効または期限切れです。再ログインが必要です。"));
        }
        GrantRefusal refusal = grant_refusal(*reply);
        // Other refusals remove nothing. When grant_refusal marks the set as ended,
        // grant_failure_text supplies the message instead of the refusal's text.
        co_return std::unexpected(refusal.ends_token_set ? grant_failure_text(*reply) : std::move(refusal.text));
    }
    auto grant = read_grant_reply(*reply);
    if (!grant) co_return std::unexpected(std::move(grant.error()));
    log::info(kTarget, "Google OAuthアクセストークンの更新に成功しました");
    log::info(kTarget, "APIサーバーからJWTを取得中...");

    auto client = shared::ApiClient::create(config->api_base_url);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Sends the new Google access token to the API, which answers with the service token; the
    // Google grant itself is not stored.
    auto service = co_await shared::refresh_jwt(std::move(*client), grant->access_token);
    if (!service) {
        log::error(kTarget, "APIサーバーからのJWT取得に失敗: " + service.error());
        co_return std::unexpected("APIサーバーからのJWT取得に失敗しました: " + service.error());
    }
    log::info(kTarget, "APIサーバーからのJWT取得に成功しました");
    // Checks the shape and a decodable expiry before anything is saved, so a bad answer leaves the
    // store unchanged.
    if (!is_valid_jwt_format(service->access_token)) {
        co_return std::unexpected(std::string("受信したトークンがJWT形式ではありません"));
    }
    auto expiry = decode_jwt_expiry(service->access_token);
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));
    log::info(kTarget, "新しいJWTの有効期限: " + time::utc_display(expiry->expires_at) + " (残り" +
                           std::to_string(expiry->remaining_seconds) + "秒)");

    // Saves in order: service token, then the refresh token if the API sent one, then the profile
    // if present. A failure stops there and keeps the earlier saves.
    if (auto saved = store.set_string(kServiceTokenKey, service->access_token); !saved)
        co_return std::unexpected(std::move(saved.error()));
    log::info(kTarget, "新しいJWTを保存しました");
    if (service->refresh_token) {
        if (auto saved = store.set_string(kGoogleRefreshTokenKey, *service->refresh_token); !saved)
            co_return std::unexpected(std::move(saved.error()));
        log::info(kTarget, "リフレッシュトークンを更新しました");
    }
    if (service->user) {
        if (auto saved = store.set_json(kProfileKey, *service->user); !saved)
            co_return std::unexpected(std::move(saved.error()));
        log::info(kTarget, "ユーザープロフィールを更新しました");
    }
    // Reports expires_in from Google's grant, and the scope is the fixed default rather than one
    // from the reply.
    co_return TokenResponse{std::move(service->access_token), std::move(service->refresh_token), grant->expires_in,
                            std::move(service->token_type), std::string(shared::kDefaultScope)};
}

boost::asio::awaitable<std::expected<std::optional<TokenResponse>, std::string>> auto_refresh_jwt_if_needed() {
    using Answer = std::optional<TokenResponse>;
    std::optional<std::string> token;
    {
        auto store = shared::SecureStorage::create();
        auto read = store.get_string(kServiceTokenKey);
        if (!read) co_return std::unexpected(std::move(read.error()));
        token = std::move(*read);
    }
    if (!token) {
        log::info(kTarget, "JWTトークンが見つかりません");
        co_return Answer{};
    }
    // A stored token that fails decoding is an error, not a trigger for renewal.
    auto expiry = decode_jwt_expiry(*token);
    if (!expiry) {
        log::error(kTarget, "JWT有効期限チェックに失敗: " + expiry.error());
        co_return std::unexpected("JWT有効期限チェックに失敗しました: " + expiry.error());
    }
    const std::string left = std::to_string(expiry->remaining_seconds);
    // Renews when the token is expired or has 1 to 300 seconds left; 301 or more returns an empty
    // answer.
    if (!expiry->is_expired && !expiry->is_expiring_soon) {
        log::debug(kTarget, "JWTは有効です（残り" + left + "秒）。更新不要。");
        co_return Answer{};
    }
    log::info(kTarget, std::string("JWTが") + (expiry->is_expired ? "期限切れです" : "期限切れ間近です") + "（残り" + left +
                           "秒）。自動更新を実行します。");
    // Renews through refresh_jwt_with_google_token, so its failures, including removal of both
    // keys on 400 or 401, pass through with an added prefix.
    auto renewed = co_await refresh_jwt_with_google_token();
    if (!renewed) {
        log::error(kTarget, "JWTの自動更新に失敗: " + renewed.error());
        co_return std::unexpected("JWTの自動更新に失敗しました: " + renewed.error());
    }
    log::info(kTarget, "JWTの自動更新に成功しました");
    co_return Answer(std::move(*renewed));
}

}  // namespace wendrel::features::oauth
