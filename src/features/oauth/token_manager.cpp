/*
 * Gives one command a cached view of the Google token set in the secure store and renews it near
 * expiry. get_tokens serves the cache or fills it from the store, and clear_tokens empties both.
 * refresh_if_needed decides by the remaining time and calls refresh, which posts the refresh
 * grant, saves the new set and caches it. Copies of a manager share one store handle and one cache
 * through shared pointers.
 */
#include "features/oauth/token_manager.h"

#include "features/oauth/google.h"
#include "features/oauth/token_checks.h"
#include "shared/time.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {

TokenManager TokenManager::create() {
    // create() makes the folder; the handle itself cannot move.
    const auto store = shared::SecureStorage::create();
    return TokenManager(std::make_shared<shared::SecureStorage>(store.store_path()), std::make_shared<Cache>());
}

void TokenManager::fill_cache(const shared::StoredTokens& tokens) const {
    std::lock_guard lock(cache_->mutex);
    cache_->tokens = tokens;
}

std::expected<std::optional<shared::StoredTokens>, std::string> TokenManager::get_tokens() const {
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->tokens) return cache_->tokens;
    }
    auto read = store_->get_tokens(kGoogleTokens);
    if (!read) return std::unexpected(std::move(read.error()));
    // Caches only a found set. When the store holds none, nothing is cached and the next call
    // reads the store again.
    if (*read) fill_cache(**read);
    return read;
}

std::expected<void, std::string> TokenManager::clear_tokens() const {
    // Clears the store first; if that fails, the cache keeps its set and the error is returned.
    if (auto cleared = store_->clear_tokens(kGoogleTokens); !cleared) return cleared;
    std::lock_guard lock(cache_->mutex);
    cache_->tokens.reset();
    return {};
}

boost::asio::awaitable<std::expected<std::optional<shared::StoredTokens>, std::string>> TokenManager::refresh_if_needed(
    std::string client_id) const {
    using Result = std::expected<std::optional<shared::StoredTokens>, std::string>;
    auto read = get_tokens();
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return Result{};
    shared::StoredTokens tokens = std::move(**read);
    // With exactly 300 seconds left the set is still refreshed, while 301 returns an empty result
    // without a request. An expiry already passed gives a negative count and also refreshes.
    if (time::whole_seconds_between(time::now(), tokens.expires_at) > kRefreshWindowSeconds) co_return Result{};

    auto refreshed = co_await refresh(std::move(tokens), std::move(client_id));
    if (!refreshed) {
        // Clears the set again even when refresh already did. A failed clear replaces the refresh
        // error.
        if (auto cleared = clear_tokens(); !cleared) co_return std::unexpected(std::move(cleared.error()));
        co_return std::unexpected("自動トークン更新に失敗しました: " + refreshed.error());
    }
    co_return Result(std::move(*refreshed));
}

boost::asio::awaitable<std::expected<shared::StoredTokens, std::string>> TokenManager::refresh(
    shared::StoredTokens old, std::string client_id) const {
    if (!old.refresh_token) {
        if (auto cleared = clear_tokens(); !cleared) co_return std::unexpected(std::move(cleared.error()));
        co_return std::unexpected(std::string("リフレッシュトークンが見つかりません。再ログインが必要です。"));
    }
    auto reply = co_await post_refresh_grant(std::move(client_id), *old.refresh_token);
    // A failed request leaves the set in place here; refresh_if_needed deletes it afterwards.
    if (!reply) {
        co_return std::unexpected("トークン更新リクエストに失敗しました: " + reply.error() +
                                  "。ネットワーク接続を確認してください。");
    }
    if (!reply->ok()) {
        GrantRefusal refusal = grant_refusal(*reply);
        if (refusal.ends_token_set) {
            if (auto cleared = clear_tokens(); !cleared) co_return std::unexpected(std::move(cleared.error()));
        }
        co_return std::unexpected(std::move(refusal.text));
    }
    auto grant = read_grant_reply(*reply);
    if (!grant) co_return std::unexpected(std::move(grant.error()));
    auto tokens = tokens_after_grant(*grant, old, time::now());
    if (!tokens) co_return std::unexpected(std::move(tokens.error()));
    // Fills the cache only after the save succeeds, so the cache never holds a set the store
    // lacks.
    if (auto saved = store_->save_tokens(kGoogleTokens, *tokens); !saved) co_return std::unexpected(std::move(saved.error()));
    fill_cache(*tokens);
    shared::debug_line("トークンが自動更新されました。新しい有効期限: " + time::utc_display(tokens->expires_at));
    co_return std::move(*tokens);
}

}  // namespace wendrel::features::oauth
