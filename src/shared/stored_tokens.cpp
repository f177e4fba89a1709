/*
 * Keeps a token set in the store under five keys built from a prefix. save_tokens and clear_tokens
 * go through change, so each is one locked read, edit and write of the file, while get_tokens
 * reads through load_store and may be served from the handle's cache. Tokens pass through
 * stored_form and plain_form, so they are protected only when the built key is one of the
 * protected keys. The expiry is kept as RFC 3339 text.
 */
#include "shared/stored_tokens.h"

namespace wendrel::shared {

namespace {

struct TokenKeys {
    std::string access, refresh, expires_at, token_type, scope;
};

// With prefix "google" the keys are "google_access_token", "google_refresh_token",
// "google_expires_at", "google_token_type" and "google_scope"; only the first two are protected
// keys.
TokenKeys keys_of(std::string_view prefix) {
    const std::string p(prefix);
    return {p + "_access_token", p + "_refresh_token", p + "_expires_at", p + "_token_type", p + "_scope"};
}

}  // namespace

std::expected<void, std::string> SecureStorage::save_tokens(std::string_view prefix, const StoredTokens& tokens) {
    debug_line("💾 トークン情報を保存中: prefix=" + std::string(prefix));
    const TokenKeys keys = keys_of(prefix);
    return change(
        [&](StoreMap& map) -> std::expected<void, std::string> {
            // A failed protection returns before change writes anything, so the file keeps its
            // previous token set whole.
            auto access = stored_form(keys.access, tokens.access_token);
            if (!access) return std::unexpected(std::move(access.error()));
            map[keys.access] = std::move(*access);
            debug_line("  ✅ アクセストークン保存完了");

            // Without a new one, the refresh token already stored stays.
            if (tokens.refresh_token) {
                auto refresh = stored_form(keys.refresh, *tokens.refresh_token);
                if (!refresh) return std::unexpected(std::move(refresh.error()));
                map[keys.refresh] = std::move(*refresh);
                debug_line("  ✅ リフレッシュトークン保存完了");
            }

            // get_tokens fails when this key is missing or will not parse, so it must be written
            // on every save.
            const std::string expires = time::rfc3339_offset(tokens.expires_at);
            map[keys.expires_at] = expires;
            debug_line("  ✅ 有効期限保存完了: " + expires);

            map[keys.token_type] = tokens.token_type;
            map[keys.scope] = tokens.scope;
            debug_line("  ✅ トークンタイプとスコープ保存完了");
            return {};
        },
        [] { debug_line("🎉 トークン情報の保存が完了しました"); });
}

std::expected<std::optional<StoredTokens>, std::string> SecureStorage::get_tokens(std::string_view prefix) {
    auto map = load_store();
    if (!map) return std::unexpected(std::move(map.error()));
    const TokenKeys keys = keys_of(prefix);
    const auto find = [&](const std::string& key) -> const json::Value* {
        const auto it = map->find(key);
        return it == map->end() ? nullptr : &it->second;
    };

    const json::Value* access = find(keys.access);
    // A missing access token means no token set, which is not an error.
    if (access == nullptr) return std::optional<StoredTokens>{};
    if (!access->is_string()) return std::unexpected(std::string("アクセストークンが文字列ではありません"));
    auto access_token = plain_form(keys.access, access->get<std::string>());
    // Made under another key (another account or machine): as if none were stored.
    if (!access_token) return std::optional<StoredTokens>{};

    StoredTokens tokens;
    tokens.access_token = std::move(*access_token);
    // A refresh value that is not a string leaves refresh_token as constructed; one that cannot be
    // unprotected makes it nullopt. Neither fails the read.
    if (const json::Value* refresh = find(keys.refresh); refresh != nullptr && refresh->is_string()) {
        tokens.refresh_token = plain_form(keys.refresh, refresh->get<std::string>());
    }

    const json::Value* expires = find(keys.expires_at);
    // Unlike the access token, a missing or unreadable expiry is an error rather than an absent
    // set.
    if (expires == nullptr) return std::unexpected(std::string("トークンの有効期限が見つかりません"));
    if (!expires->is_string()) return std::unexpected(std::string("有効期限が文字列ではありません"));
    auto expires_at = time::parse_rfc3339(expires->get_ref<const std::string&>());
    if (!expires_at) return std::unexpected("有効期限の解析に失敗しました: " + expires_at.error());
    tokens.expires_at = *expires_at;

    // Type and scope fall back to the StoredTokens defaults when missing or not strings.
    if (const json::Value* type = find(keys.token_type); type != nullptr && type->is_string()) {
        tokens.token_type = type->get<std::string>();
    }
    if (const json::Value* scope = find(keys.scope); scope != nullptr && scope->is_string()) {
        tokens.scope = scope->get<std::string>();
    }
    return std::optional<StoredTokens>(std::move(tokens));
}

std::expected<void, std::string> SecureStorage::clear_tokens(std::string_view prefix) {
    const TokenKeys keys = keys_of(prefix);
    return change(
        [&](StoreMap& map) -> std::expected<void, std::string> {
            // Keys already absent are skipped, but change still rewrites the file.
            for (const std::string* key : {&keys.access, &keys.refresh, &keys.expires_at, &keys.token_type, &keys.scope})
                map.erase(*key);
            return {};
        },
        [&] { debug_line("🗑️ トークンをクリアしました: " + std::string(prefix)); });
}

}  // namespace wendrel::shared
