/*
 * Runs the shared request frame of the record-service commands: the record API base URL, a client
 * for it, the service token from secure storage, the request by the frame's method, and the reply,
 * with each optional log line switched by a Frame flag. exchange separates failures before sending
 * (request_failed false) from a failed request (true), which run uses to decide whether a
 * command's failure_reply applies. parse_failure builds, logs and returns the text used when the
 * reply cannot be read into the command's record.
 */
#include "features/record/access.h"

#include <algorithm>

#include "features/oauth/api_client.h"
#include "shared/log.h"
#include "shared/secure_storage.h"

namespace wendrel::features::record {
namespace {

// Only the length and the shape of the token are ever logged.
void log_token(const Frame& f, const std::string& token) {
    if (f.log_token_length) log::info(f.target, "アクセストークン長: " + std::to_string(token.size()) + "文字");
    if (!f.log_token_shape) return;
    // Count of dots plus one: "a.b.c" gives 3 pieces and an INFO line; a token with no dot,
    // including an empty one, gives 1 piece and a WARN line.
    const auto pieces = std::count(token.begin(), token.end(), '.') + 1;
    if (pieces == 3) {
        log::info(f.target, "JWTトークン形式を検出（3パート構成）");
    } else {
        log::warn(f.target, "JWTトークン形式ではない可能性があります（" + std::to_string(pieces) + "パート構成）");
    }
}

}  // namespace

boost::asio::awaitable<std::expected<shared::HttpReply, Stop>> exchange(const Frame& f) {
    const std::string base_url = oauth::api_urls().record_api_url;
    // The base URL may come from `.env`: a "user:password@" in it stays out of the log.
    const std::string shown_url = shared::without_userinfo(base_url);
    if (f.log_url_and_client) log::info(f.target, "使用するAPI URL: " + shown_url);

    auto client = shared::ApiClient::create(base_url);
    if (!client) {
        log::error(f.target, "APIクライアント作成失敗: " + client.error());
        // Nothing was sent yet, so a command's failure_reply never covers this stop; the call
        // fails with the text.
        co_return std::unexpected(Stop{std::move(client.error()), false});
    }
    if (f.log_url_and_client) log::debug(f.target, "APIクライアント作成成功: " + shown_url);

    std::string token;
    {
        auto storage = shared::SecureStorage::create();
        auto stored = storage.get_string(kTokenKey);
        if (!stored) co_return std::unexpected(Stop{"トークン情報の読み込みに失敗: " + stored.error(), false});
        // An absent key and an empty stored string differ: absence always stops here, emptiness
        // only when refuse_empty_token is set.
        if (!*stored) co_return std::unexpected(Stop{"アクセストークンが見つかりません。ログインしてください。", false});
        token = std::move(**stored);
    }
    if (f.refuse_empty_token && token.empty()) {
        log::error(f.target, "アクセストークンが空です");
        co_return std::unexpected(Stop{"アクセストークンが取得できませんでした", false});
    }
    log_token(f, token);

    // The enabled check comes first so the redacted debug form is not built when DEBUG is off for
    // the target.
    if (f.body && f.log_body && log::enabled(log::Level::Debug, f.target)) {
        log::debug(f.target, "リクエストボディ: " + shared::debug_redacted(*f.body));
    }
    log::info(f.target, "API呼び出し開始: " + std::string(shared::wire_method(f.method)) + " /" + f.endpoint);

    shared::HttpResult result;
    switch (f.method) {
        case shared::HttpMethod::Get: result = co_await client->get_with_auth(f.endpoint, token); break;
        case shared::HttpMethod::Post:
            // POST and PUT without a body send an empty JSON object.
            result = co_await client->post_json(f.endpoint, token, f.body.value_or(json::Value::object()));
            break;
        case shared::HttpMethod::Put:
            result = co_await client->put_json(f.endpoint, token, f.body.value_or(json::Value::object()));
            break;
        case shared::HttpMethod::Delete: result = co_await client->delete_with_auth(f.endpoint, token); break;
    }
    if (!result) {
        log::error(f.target, std::string(f.request_failure_log) + result.error().text);
        // request_failed true: only this stop lets run answer with the command's failure_reply.
        co_return std::unexpected(Stop{std::move(result.error().text), true});
    }

    log::info(f.target, std::string(f.reply_log) + std::to_string(result->status));
    if (f.log_reply_body && log::enabled(log::Level::Debug, f.target)) {
        log::debug(f.target, "レスポンスボディ: " + shared::debug_redacted(result->body));
    }
    co_return std::move(*result);
}

std::string parse_failure(const Frame& f, const shared::HttpReply& reply, std::string_view reader_message) {
    std::string text = "レスポンスの解析に失敗しました: " + std::string(reader_message);
    if (f.parse_text_with_body) text += " - body: " + shared::debug_redacted(reply.body);
    log::error(f.target, text);
    return text;
}

}  // namespace wendrel::features::record
