// The access path to the Google token set: a cache for the life of one
// manager (one command) and the automatic refresh at Google's token endpoint
// once 300 seconds or less are left.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "features/oauth/store_keys.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"

namespace wendrel::features::oauth {

class TokenManager {
public:
    // A new store handle and an empty cache. (`new` elsewhere.)
    static TokenManager create();

    // The cached set, else the store's (which then fills the cache); nullopt
    // when none is stored.
    std::expected<std::optional<shared::StoredTokens>, std::string> get_tokens() const;
    // Deletes the set from the store, then empties the cache.
    std::expected<void, std::string> clear_tokens() const;
    // The new set when it refreshed; nullopt when none is stored or 301
    // seconds or more are left. Every failure after the decision to refresh
    // deletes the set: "自動トークン更新に失敗しました: {}".
    boost::asio::awaitable<std::expected<std::optional<shared::StoredTokens>, std::string>> refresh_if_needed(
        std::string client_id) const;

private:
    struct Cache {
        std::mutex mutex;  // never held across a store access or a request
        std::optional<shared::StoredTokens> tokens;
    };

    TokenManager(std::shared_ptr<shared::SecureStorage> store, std::shared_ptr<Cache> cache)
        : store_(std::move(store)), cache_(std::move(cache)) {}

    void fill_cache(const shared::StoredTokens& tokens) const;
    boost::asio::awaitable<std::expected<shared::StoredTokens, std::string>> refresh(shared::StoredTokens old,
                                                                                     std::string client_id) const;

    std::shared_ptr<shared::SecureStorage> store_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace wendrel::features::oauth
