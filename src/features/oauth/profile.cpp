/*
 * Reads the cached user profile from secure storage, fetches a fresh one from Google's People API,
 * and runs the full round that checks the stored Google token, fetches the profile, caches it and
 * records the user through the API server. get_and_save_user_profile drives that round in a fixed
 * order: configuration, stored tokens, a local expiry check through is_token_expired, the
 * service's verify_auth, then fetch_user_profile. The profile is cached locally before any server
 * write, so a failed database save still leaves it usable. Errors travel as text in std::expected,
 * but the two server writes that follow the caching are only printed when they fail.
 */
#include "features/oauth/profile.h"

#include <utility>

#include "features/oauth/config.h"
#include "features/oauth/google.h"
#include "features/oauth/session.h"
#include "features/oauth/store_keys.h"
#include "features/oauth/user_records.h"
#include "shared/api_client.h"
#include "shared/auth_api.h"
#include "shared/console.h"
#include "shared/secure_storage.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {

// Three outcomes: a storage or decoding error as text, an empty optional when nothing is stored,
// or the cached profile; each one is also printed to the console.
boost::asio::awaitable<std::expected<std::optional<shared::UserProfile>, std::string>> get_user_profile() {
    auto store = shared::SecureStorage::create();
    auto profile = store.get_json<shared::UserProfile>(kProfileKey);
    if (!profile) {
        shared::print_line("❌ ユーザープロフィールの取得に失敗: " + profile.error());
        co_return std::unexpected(std::move(profile.error()));
    }
    if (!*profile) shared::print_line("⚠️ ユーザープロフィールが保存されていません");
    else shared::print_line("✅ ユーザープロフィールを取得: " + (*profile)->name + " (" + (*profile)->email + ")");
    co_return std::move(*profile);
}

// Failures are checked in order (transport, non-success HTTP status, then a body that could not be
// parsed), each with its own message prefix, and only after all three pass is the body read into a
// profile.
boost::asio::awaitable<std::expected<shared::UserProfile, std::string>> fetch_user_profile(std::string access_token) {
    auto reply = co_await get_people_me(std::move(access_token));
    if (!reply) co_return std::unexpected("Google People APIリクエストに失敗しました: " + reply.error());
    if (!reply->ok()) {
        co_return std::unexpected("Google People APIエラー (" + shared::status_with_reason(reply->status) +
                                  "): " + reply->error_text());
    }
    if (reply->body_error) co_return std::unexpected("ユーザー情報レスポンスの解析に失敗しました: " + *reply->body_error);
    co_return read_people_reply(reply->body);
}

boost::asio::awaitable<std::expected<shared::UserProfile, std::string>> get_and_save_user_profile() {
    auto config = co_await load_settings_in_use();
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto store = shared::SecureStorage::create();
    auto tokens = store.get_tokens(kGoogleTokens);
    if (!tokens) co_return std::unexpected(std::move(tokens.error()));
    if (!*tokens) co_return std::unexpected(std::string("アクセストークンが見つかりません"));
    // Checked locally before any network request, so a token within five minutes of expiry is
    // refused here without contacting the service.
    auto expired = is_token_expired(store);
    if (!expired) co_return std::unexpected(std::move(expired.error()));
    if (*expired) co_return std::unexpected(std::string("アクセストークンが期限切れです。再ログインしてください。"));

    auto client = shared::ApiClient::create(config->api_base_url);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Kept as a named copy because the same token goes to verify_auth and then to the People API
    // request.
    const std::string access_token = (*tokens)->access_token;
    if (!co_await shared::verify_auth(std::move(*client), access_token)) {
        co_return std::unexpected(std::string("アクセストークンが無効です。再ログインしてください。"));
    }

    auto profile = co_await fetch_user_profile(access_token);
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    // Cached before the server writes, so a later failure there still leaves the fresh profile for
    // get_user_profile.
    if (auto saved = store.set_json(kProfileKey, *profile); !saved) co_return std::unexpected(std::move(saved.error()));

    // A failed database save means offline mode: the profile is still returned as a success, and
    // no login event is recorded, since that step runs only after a saved record.
    if (auto record = co_await save_user_to_database(*profile); !record) {
        shared::print_error_line("APIサーバー経由でのユーザー情報保存に失敗しました: " + record.error());
        shared::print_line("オフラインモードとして動作を継続します（ローカルキャッシュを使用）");
        co_return std::move(*profile);
    }
    shared::print_line("ユーザー情報をAPIサーバー経由でデータベースに保存しました");
    // A failed login event is only printed; the profile is returned either way.
    if (auto event = co_await log_login_event(profile->id, "login_success"); !event) {
        shared::print_error_line("ログイン履歴の記録に失敗しました: " + event.error());
    }
    co_return std::move(*profile);
}

}  // namespace wendrel::features::oauth
