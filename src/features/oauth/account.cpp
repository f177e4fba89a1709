/*
 * Registers six bridge commands and implements them as asio coroutines: reading a user record from
 * the service, checking that the service is reachable and the stored token accepted, asking for a
 * sync, and auditing for stored database credentials. The record and sync requests first await
 * authorised_client, which supplies the client and access token; its failure is passed on as the
 * command's error text. Replies are read leniently through the json helpers, with Japanese error
 * texts for missing required members and defaults for the rest. The audit checks one fixed list of
 * ten names, in secure storage and, uppercased, in the environment.
 */
#include "features/oauth/account.h"

#include <array>
#include <utility>

#include "features/oauth/config.h"
#include "features/oauth/store_keys.h"
#include "features/oauth/user_records.h"
#include "shared/api_client.h"
#include "shared/auth_api.h"
#include "shared/console.h"
#include "shared/env.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"
#include "shared/text.h"
#include "shared/time.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {
namespace {

// A non-negative JSON integer's low 32 bits; 0 for anything else.
std::uint32_t count_of(const json::Value& reply, std::string_view name) {
    const json::Value* v = json::find_member(reply, name);
    // Negative numbers, fractions, strings and absent members all give 0 rather than an error.
    if (v == nullptr || !v->is_number_unsigned()) return 0;
    // The cast keeps the low 32 bits, so 4294967297 (2^32 + 1) is read as 1.
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

// Storage key names as listed; the audit also checks each uppercased as an environment variable,
// e.g. "turso_auth_token" as TURSO_AUTH_TOKEN.
constexpr std::array<std::string_view, 10> kDatabaseNames = {
    "database_url",       "database_password", "database_username", "database_connection_string",
    "turso_database_url", "turso_auth_token",  "db_credentials",    "connection_string",
    "sqlite_path",        "db_config"};

// ASCII letters only: every other byte, UTF-8 included, is copied unchanged, so "db_config"
// becomes "DB_CONFIG".
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

// Save and login-event commands go through the thin _command wrappers below; the other four are
// registered directly.
void register_account_commands(bridge::Dispatcher& dispatcher) {
    dispatcher.set("save_user_to_database", bridge::typed(&save_user_to_database_command));
    dispatcher.set("get_user_from_database", bridge::typed(&get_user_from_database));
    dispatcher.set("log_login_event", bridge::typed(&log_login_event_command));
    dispatcher.set("check_api_server_connectivity", bridge::typed(&check_api_server_connectivity));
    dispatcher.set("sync_with_api_server", bridge::typed(&sync_with_api_server));
    dispatcher.set("verify_no_database_credentials", bridge::typed(&verify_no_database_credentials));
}

// --- user records ------------------------------------------------------------------

std::expected<shared::UserProfile, std::string> read_user_record(const json::Value& reply) {
    shared::UserProfile p;
    // The three required members are checked in the order id, email, name, so a reply lacking all
    // three reports the missing id; nothing is moved into the profile until all three are present.
    auto id = json::text_member(reply, "id");
    if (!id) return std::unexpected(std::string("ユーザーIDが見つかりません"));
    auto email = json::text_member(reply, "email");
    if (!email) return std::unexpected(std::string("メールアドレスが見つかりません"));
    auto name = json::text_member(reply, "name");
    if (!name) return std::unexpected(std::string("ユーザー名が見つかりません"));
    p.id = std::move(*id);
    p.email = std::move(*email);
    p.name = std::move(*name);
    p.picture = json::text_member(reply, "picture");
    const json::Value* verified = json::find_member(reply, "verified_email");
    p.verified_email = verified != nullptr && verified->is_boolean() && verified->get<bool>();
    p.locale = json::text_member(reply, "locale");
    return p;
}

boost::asio::awaitable<std::expected<void, std::string>> save_user_to_database_command(shared::UserProfile user) {
    // Passes save_user_to_database's result through unchanged.
    co_return co_await save_user_to_database(std::move(user));
}

boost::asio::awaitable<std::expected<std::optional<shared::UserProfile>, std::string>> get_user_from_database(
    std::string user_id) {
    using Answer = std::optional<shared::UserProfile>;
    // Authorisation is checked before the id, so an invalid id without a usable sign-in reports
    // the authorisation error.
    auto authorised = co_await authorised_client();
    if (!authorised) co_return std::unexpected(std::move(authorised.error()));
    // "", "." and ".." would leave the users' path with the token attached.
    if (user_id.empty() || user_id == "." || user_id == "..") {
        co_return std::unexpected(std::string("ユーザーIDが無効です"));
    }
    // The id is percent-encoded before it is joined to the path.
    auto reply = co_await authorised->client.get_with_auth("api/v1/users/" + text::percent_encode(user_id),
                                                           authorised->access_token);
    if (!reply) {
        // Only a 404 means no record; any other failed request returns its error text.
        if (reply.error().status == 404) co_return Answer{};
        co_return std::unexpected(std::move(reply.error().text));
    }
    // A successful reply that lacks id, email or name is an error, not an absent user.
    auto profile = read_user_record(reply->body);
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    co_return Answer(std::move(*profile));
}

boost::asio::awaitable<std::expected<void, std::string>> log_login_event_command(std::string user_id,
                                                                                 std::string event_type) {
    // Passes log_login_event's result through unchanged.
    co_return co_await log_login_event(std::move(user_id), std::move(event_type));
}

// --- service check and sync ------------------------------------------------------------

std::string ApiServerStatus::write_json() const {
    json::Writer out;
    out.begin_object().key("is_reachable").boolean(is_reachable).key("auth_valid").boolean(auth_valid);
    // response_time_ms is always written as null; the struct carries no timing.
    out.key("base_url").string(base_url).key("last_check").string(last_check).key("response_time_ms").null();
    return out.end_object().take();
}

std::string SyncResult::write_json() const {
    json::Writer out;
    out.begin_object().key("success").boolean(success).key("synced_records").integer(synced_records);
    out.key("failed_records").integer(failed_records).key("message").string(message);
    return out.end_object().take();
}

SyncResult read_sync_reply(const json::Value& reply) {
    SyncResult r;
    const json::Value* success = json::find_member(reply, "success");
    // Only a JSON true counts; a string "true" or the number 1 leaves success false.
    r.success = success != nullptr && success->is_boolean() && success->get<bool>();
    r.synced_records = count_of(reply, "synced_records");
    r.failed_records = count_of(reply, "failed_records");
    // A missing or non-text message is replaced by the Japanese text for a completed sync.
    r.message = json::text_member(reply, "message").value_or("同期完了");
    return r;
}

boost::asio::awaitable<std::expected<ApiServerStatus, std::string>> check_api_server_connectivity() {
    auto config = co_await load_settings_in_use();
    // A settings failure ends the check before any request is sent.
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto client = shared::ApiClient::create(config->api_base_url);
    if (!client) co_return std::unexpected(std::move(client.error()));

    ApiServerStatus status;
    status.base_url = config->api_base_url;
    // The base exactly as configured: a trailing "/" gives "//health".
    const auto health = co_await client->health_get(config->api_base_url + "/health");
    // A request that fails outright, or a status such as 301 or 503, leaves is_reachable false.
    status.is_reachable = health && *health >= 200 && *health <= 299;

    std::optional<shared::StoredTokens> tokens;
    {
        // A failed token read leaves tokens empty, so auth_valid stays false and no verification
        // request is made.
        auto store = shared::SecureStorage::create();
        if (auto read = store.get_tokens(kGoogleTokens); read) tokens = std::move(*read);
    }
    // The client is moved into verify_auth and not used afterwards.
    if (tokens) status.auth_valid = co_await shared::verify_auth(std::move(*client), tokens->access_token);
    // Taken after both checks have finished.
    status.last_check = time::rfc3339_z(time::now());
    co_return status;
}

boost::asio::awaitable<std::expected<SyncResult, std::string>> sync_with_api_server() {
    auto authorised = co_await authorised_client();
    if (!authorised) co_return std::unexpected(std::move(authorised.error()));
    // The sync request carries an empty JSON object as its body.
    auto reply = co_await authorised->client.post_json("api/v1/sync", authorised->access_token, json::Value::object());
    if (!reply) {
        shared::print_error_line("APIサーバーとの同期に失敗しました: " + reply.error().text);
        // The failure becomes an answer with zero counts; the error text goes both to the console
        // line and into the message.
        co_return SyncResult{false, 0, 0, "同期に失敗しました。ローカルキャッシュを使用します: " + reply.error().text};
    }
    SyncResult result = read_sync_reply(reply->body);
    shared::print_line("APIサーバーとの同期が完了しました: " + result.message);
    co_return result;
}

// --- credential audit ------------------------------------------------------------------

std::string SecurityAuditResult::write_json() const {
    json::Writer out;
    out.begin_object().key("is_compliant").boolean(is_compliant).key("violations").begin_array();
    for (const std::string& v : violations) out.string(v);
    out.end_array().key("audit_timestamp").string(audit_timestamp).key("message").string(message);
    return out.end_object().take();
}

boost::asio::awaitable<std::expected<SecurityAuditResult, std::string>> verify_no_database_credentials() {
    SecurityAuditResult result;
    {
        auto store = shared::SecureStorage::create();
        for (const std::string_view name : kDatabaseNames) {
            // A name is reported only when the read succeeds and yields a value; a read that fails
            // is passed over. Only the name is recorded, never the value.
            if (auto value = store.get_string(name); value && *value) {
                result.violations.push_back("データベース接続情報が検出されました: " + std::string(name));
            }
        }
    }
    // The environment as the app sees it: real variables, then `.env` once loaded.
    for (const std::string_view name : kDatabaseNames) {
        const std::string variable = upper(name);
        // Each of the ten names can add one violation from storage and one from the environment,
        // at most twenty in all.
        if (env::env_var(variable)) result.violations.push_back("環境変数にデータベース接続情報が検出されました: " + variable);
    }
    // Compliant exactly when no violation was found.
    result.is_compliant = result.violations.empty();
    result.message = result.is_compliant
                         ? "セキュリティ監査に合格: データベース接続情報はクライアントに保存されていません"
                         : "セキュリティ監査に失敗: データベース接続情報がクライアントに保存されています";
    result.audit_timestamp = time::rfc3339_z(time::now());
    co_return result;
}

}  // namespace wendrel::features::oauth
