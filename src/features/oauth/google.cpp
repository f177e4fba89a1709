/*
 * Reaches Google's token endpoint and People API directly and turns their replies into token sets
 * and profiles. The settings are built once per process by google_settings() under a once flag and
 * then shared read-only. post_refresh_grant and get_people_me each build a request and pass it to
 * perform(), which sets the timeout and yields a GoogleReply for any status, so only transport
 * failures are errors. Callers then give a 2xx reply to read_grant_reply and tokens_after_grant,
 * or to read_people_reply, and a refused grant to grant_refusal.
 */
#include "features/oauth/google.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "features/oauth/api_client.h"
#include "shared/api_client.h"
#include "shared/http_engine.h"
#include "shared/json.h"
#include "shared/log.h"
#include "shared/text.h"

#ifndef WENDREL_GOOGLE_CLIENT_ID
#error "the Google client id is a build setting (see CMakeLists.txt)"
#endif

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {
namespace {

namespace http = shared::http;

constexpr std::string_view kTarget = "tidewell_lib::features::oauth::google";

struct Cell {
    std::once_flag once;
    GoogleSettings settings;
};

// Never destroyed: worker threads may still read the settings while the process exits.
Cell& cell() {
    static Cell* const c = new Cell;
    return *c;
}

using json::find_member;
using json::text_member;

// The first element of a list member, when the member is a non-empty list.
const json::Value* first_of(const json::Value& object, std::string_view name) {
    // Null when the member is absent, is not a list or is empty, so callers test one pointer for
    // all three cases.
    const json::Value* list = find_member(object, name);
    if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
    return &(*list)[0];
}

#ifdef WENDREL_TEST_HOOKS
// Zero, the start value, means no override; google_timeout() uses only positive values, so zero or
// a negative value falls back to kGoogleTimeout.
std::atomic<std::int64_t> g_test_timeout_ms{0};
#endif

std::chrono::milliseconds google_timeout() {
#ifdef WENDREL_TEST_HOOKS
    if (const auto ms = g_test_timeout_ms.load(); ms > 0) return std::chrono::milliseconds{ms};
#endif
    return kGoogleTimeout;
}

boost::asio::awaitable<std::expected<GoogleReply, std::string>> perform(http::Request req) {
    // Turns off asio's throw-if-cancelled for this coroutine, so a cancellation does not surface
    // as an exception at its suspension points.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // The engine must be running before a request goes out; if it cannot start, its error text is
    // the result and nothing is sent.
    if (auto started = http::ensure_started(); !started) co_return std::unexpected(std::move(started.error()));
    // Set here over whatever the caller put in the request, so every Google request gets the same
    // timeout and keeps the body of a non-2xx reply for error_text.
    req.timeout = google_timeout();
    req.read_error_body = true;
    auto result = co_await http::async_perform(std::move(req), boost::asio::use_awaitable);
    // Only a transport failure is an error; any HTTP status, 4xx and 5xx included, comes back as a
    // GoogleReply for the caller to judge.
    if (!result) co_return std::unexpected(std::move(result.error().text));
    co_return GoogleReply{result->status, std::move(result->body), std::move(result->body_error)};
}

}  // namespace

GoogleSettings build_google_settings(const env::EnvLookup& lookup) {
    GoogleSettings s{std::string(WENDREL_GOOGLE_CLIENT_ID), std::string(kDefaultGoogleTokenUrl)};
    if (auto value = lookup("GOOGLE_CLIENT_ID")) s.client_id = std::move(*value);
    if (auto value = lookup("GOOGLE_TOKEN_URL")) s.token_url = std::move(*value);
    return s;
}

const GoogleSettings& google_settings() {
    Cell& c = cell();
    // The first caller builds the settings and any concurrent caller waits for it, so the returned
    // reference is never read half-built.
    std::call_once(c.once, [&c] {
        (void)api_urls();  // loads `.env` into the variables first
        c.settings = build_google_settings(env::env_var);
        // Only a warning: the settings still hold the address, and post_refresh_grant refuses
        // every grant to it.
        if (!c.settings.token_url.starts_with("https://")) {
            log::warn(kTarget, "GOOGLE_TOKEN_URL がHTTPSではないため、トークン更新は送信されません");
        }
    });
    return c.settings;
}

#ifdef WENDREL_TEST_HOOKS
void reset_google_settings_for_tests() {
    Cell& c = cell();
    std::destroy_at(&c);
    std::construct_at(&c);
}

void set_google_timeout_for_tests(std::chrono::milliseconds timeout) { g_test_timeout_ms.store(timeout.count()); }
#endif

std::string grant_client_id(const OAuthConfig& config) {
    // An empty client id in the OAuth config counts as none.
    return config.client_id.empty() ? google_settings().client_id : config.client_id;
}

// Joins the pairs with '&' in the given order, encoding names and values alike; for example the
// pair "a b" and "x&y" gives "a+b=x%26y".
std::string form_encode(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += text::percent_encode(name, true);
        out += '=';
        out += text::percent_encode(value, true);
    }
    return out;
}

// When the body could not be read, the fixed text is used whatever body holds.
std::string GoogleReply::error_text() const { return body_error ? std::string("不明なエラー") : body; }

std::string grant_failure_text(const GoogleReply& reply) {
    return "トークン更新に失敗しました (" + shared::status_with_reason(reply.status) + "): " + reply.error_text();
}

// 400, 401 and 403 end the token set; 429, any 5xx and every other status do not. For example 503
// gives the server-error text and false, while 404 falls through to grant_failure_text.
GrantRefusal grant_refusal(const GoogleReply& reply) {
    switch (reply.status) {
        case 400: return {"リフレッシュトークンが無効または期限切れです。再ログインが必要です。", true};
        case 401: return {"認証に失敗しました。再ログインが必要です。", true};
        case 403: return {"アクセスが拒否されました。アプリケーションの権限を確認してください。", true};
        case 429: return {"リクエストが多すぎます。しばらく待ってから再試行してください。", false};
        default: break;
    }
    if (reply.status >= 500 && reply.status <= 599) {
        return {"Googleサーバーでエラーが発生しています。しばらく待ってから再試行してください。", false};
    }
    return {grant_failure_text(reply), false};
}

boost::asio::awaitable<std::expected<GoogleReply, std::string>> post_refresh_grant(std::string client_id,
                                                                                  std::string refresh_token) {
    const GoogleSettings& settings = google_settings();
    // The refresh token never travels in clear, whatever the setting says.
    if (!settings.token_url.starts_with("https://")) {
        co_return std::unexpected(std::string("builder error: GOOGLE_TOKEN_URL is not an https address"));
    }
    // The pairs are views into the by-value parameters, which live in the coroutine frame until
    // form_encode copies them into the body.
    const std::array<std::pair<std::string_view, std::string_view>, 3> pairs{{
        {"client_id", client_id},
        {"refresh_token", refresh_token},
        {"grant_type", "refresh_token"},
    }};
    http::Request req;
    req.method = "POST";
    req.url = settings.token_url;
    req.header_lines = {"Content-Type: application/x-www-form-urlencoded"};
    req.body = form_encode(pairs);
    co_return co_await perform(std::move(req));
}

boost::asio::awaitable<std::expected<GoogleReply, std::string>> get_people_me(std::string access_token) {
    http::Request req;
    req.method = "GET";
    req.url = std::string(kPeopleMeUrl);
    // A token with a line break would end the header early: refuse it unsent.
    if (access_token.find_first_of("\r\n") != std::string::npos) {
        co_return std::unexpected(std::string("builder error: invalid header value"));
    }
    req.header_lines = {"Authorization: Bearer " + access_token};
    co_return co_await perform(std::move(req));
}

std::expected<GrantReply, std::string> read_grant_reply(std::string_view body) {
    auto parsed = json::parse_outside(body);
    if (!parsed) return std::unexpected("トークンレスポンスの解析に失敗しました: " + parsed.error());
    GrantReply reply;
    auto access = text_member(*parsed, "access_token");
    if (!access) return std::unexpected(std::string("アクセストークンが見つかりません"));
    reply.access_token = std::move(*access);
    // expires_in must be a JSON integer: a string or a fraction such as 3600.5 fails, and read_i64
    // rejects an integer outside the signed 64-bit range, both with the same text.
    const json::Value* expires = find_member(*parsed, "expires_in");
    if (expires == nullptr || !expires->is_number_integer()) return std::unexpected(std::string("有効期限が見つかりません"));
    auto seconds = json::read_i64(*expires);
    if (!seconds) return std::unexpected(std::string("有効期限が見つかりません"));
    reply.expires_in = *seconds;
    // Both stay empty when absent; tokens_after_grant then keeps the old refresh token and uses
    // the default type.
    reply.refresh_token = text_member(*parsed, "refresh_token");
    reply.token_type = text_member(*parsed, "token_type");
    return reply;
}

std::expected<GrantReply, std::string> read_grant_reply(const GoogleReply& reply) {
    // A body that was not read whole is never parsed; its read error becomes the parse failure
    // text.
    if (reply.body_error) return std::unexpected("トークンレスポンスの解析に失敗しました: " + *reply.body_error);
    return read_grant_reply(reply.body);
}

std::expected<shared::StoredTokens, std::string> tokens_after_grant(const GrantReply& reply,
                                                                    const shared::StoredTokens& old,
                                                                    time::TimePoint now) {
    // For example now plus 3600 is an hour ahead; add_seconds yields nothing when the sum leaves
    // the time type's range, and then no token set is built.
    const auto expires_at = time::add_seconds(now, reply.expires_in);
    if (!expires_at) {
        return std::unexpected("有効期限が表せる範囲を超えています: " + std::to_string(reply.expires_in) + "秒");
    }
    shared::StoredTokens tokens;
    tokens.access_token = reply.access_token;
    // A reply without a refresh token keeps the old one, so the set still holds one to refresh
    // with.
    tokens.refresh_token = reply.refresh_token ? reply.refresh_token : old.refresh_token;
    tokens.expires_at = *expires_at;
    tokens.token_type = reply.token_type.value_or(std::string(shared::kDefaultTokenType));
    // The scope is never taken from the reply; the old set's scope carries over.
    tokens.scope = old.scope;
    return tokens;
}

std::expected<shared::UserProfile, std::string> read_people_reply(std::string_view body) {
    auto parsed = json::parse_outside(body);
    if (!parsed) return std::unexpected("ユーザー情報レスポンスの解析に失敗しました: " + parsed.error());
    const json::Value& reply = *parsed;

    shared::UserProfile profile;
    const auto resource = text_member(reply, "resourceName");
    if (!resource) return std::unexpected(std::string("ユーザーIDが見つかりません"));
    constexpr std::string_view kPrefix = "people/";
    // For example "people/1234" gives the id "1234"; a resourceName without that prefix fails.
    if (!resource->starts_with(kPrefix)) return std::unexpected(std::string("無効なresourceNameフォーマットです"));
    profile.id = resource->substr(kPrefix.size());

    // Only the first entry of names, and below of emailAddresses, is read; a missing or empty list
    // fails like a missing field.
    const json::Value* name = first_of(reply, "names");
    auto display_name = name ? text_member(*name, "displayName") : std::nullopt;
    if (!display_name) return std::unexpected(std::string("ユーザー名が見つかりません"));
    profile.name = std::move(*display_name);

    const json::Value* email = first_of(reply, "emailAddresses");
    if (email == nullptr) return std::unexpected(std::string("メールアドレスが見つかりません"));
    auto address = text_member(*email, "value");
    if (!address) return std::unexpected(std::string("メールアドレスの値が見つかりません"));
    profile.email = std::move(*address);
    const json::Value* metadata = find_member(*email, "metadata");
    const json::Value* verified = metadata ? find_member(*metadata, "verified") : nullptr;
    // Verified only when metadata.verified is present and the boolean true; anything else, a
    // missing metadata object included, counts as unverified rather than failing.
    profile.verified_email = verified != nullptr && verified->is_boolean() && verified->get<bool>();

    // Photo and locale are optional: a missing list leaves them unset, and only the first entry is
    // used.
    if (const json::Value* photo = first_of(reply, "photos")) profile.picture = text_member(*photo, "url");
    if (const json::Value* locale = first_of(reply, "locales")) profile.locale = text_member(*locale, "value");
    return profile;
}

}  // namespace wendrel::features::oauth
