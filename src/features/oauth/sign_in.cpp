/*
 * Runs Google sign-in through the authentication service in two steps. start_google_login reads
 * the service's base URL, starts a loopback callback listener and asks the service to start
 * sign-in for that redirect address. It stores state, code verifier, redirect address and port,
 * registers the state with the listener's validator, opens the returned https address, and returns
 * while a spawned process_oauth_callback waits. That task checks the callback, exchanges the code,
 * stores the tokens and profile, emits auth-success or auth-error, then stops the listener.
 * handle_google_callback does the same exchange on demand from the values start_google_login
 * stored.
 */
#include "features/oauth/sign_in.h"

#include <array>
#include <limits>
#include <utility>

#include "features/oauth/config.h"
#include "features/oauth/store_keys.h"
#include "features/oauth/token_checks.h"
#include "shared/api_client.h"
#include "shared/auth_api.h"
#include "shared/console.h"
#include "shared/json.h"
#include "shared/log.h"
#include "shared/runtime.h"
#include "shared/secure_storage.h"
#include "shared/text.h"
#include "shell/plugins/opener.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {
namespace {

// Log target shared with the other OAuth commands.
constexpr std::string_view kTarget = kCommandsTarget;
constexpr std::string_view kStartedMessage = "APIサーバー経由で認証URLが開かれました。ブラウザで認証を完了してください。";
constexpr std::string_view kSignedInMessage = "APIサーバー経由でログインが完了しました";
constexpr std::string_view kNoSettings = "OAuth設定が見つかりません。APIサーバーが利用可能であることを確認してください。";
constexpr std::string_view kInvalidState = "無効なstateパラメータです";
// This wording goes only to the log; the page receives kInvalidState.
constexpr std::string_view kCsrfLine = "無効なstateパラメータです（CSRF攻撃の可能性）";

using Expected = std::expected<void, std::string>;

// The authentication service's base URL from the OAuth settings in use.
boost::asio::awaitable<std::expected<std::string, std::string>> auth_base_url() {
    // There are three failures: the settings cannot be created, the load fails, or no settings
    // exist (kNoSettings).
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto config = co_await settings->load_oauth_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    if (!*config) co_return std::unexpected(std::string(kNoSettings));
    co_return std::move((*config)->api_base_url);
}

using json::text_member;

// The address from the service is opened only as https, and only by the opener.
bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
}

// The service's unsigned lifetime is clamped into int64. 3600 stays 3600, while 2^63 becomes 2^63
// − 1 instead of wrapping negative.
std::int64_t signed_seconds(std::uint64_t seconds) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(seconds > most ? most : seconds);
}

// Every failure in the sign-in flow reaches the page as one auth-error event carrying an error
// title and its details.
void send_error(const SignInHost& host, std::string_view error, std::string_view details) {
    host.emit("auth-error", auth_error_payload(error, details));
}

// The task's steps 1 to 8; every path returns for the listener's stop.
boost::asio::awaitable<void> complete_sign_in(CallbackServer& server, const SignInHost& host,
                                              const std::string& expected_state, const std::string& base_url,
                                              const std::string& code_verifier, const std::string& redirect_uri,
                                              std::chrono::milliseconds wait) {
    // The error text is the outcome when the receiver was already taken. std::exchange leaves
    // nullopt behind, so a second run finds no receiver.
    std::expected<CallbackResult, std::string> waited = std::unexpected(std::string("結果受信チャンネルが既に使用されています"));
    if (auto receiver = std::exchange(server.result_receiver, std::nullopt)) {
        // The wait is bounded. A closed channel and a timeout become distinct error texts.
        auto got = co_await receiver->receive(wait);
        if (got) waited = std::move(*got);
        else if (got.error() == ResultReceiver::Failure::Closed) waited = std::unexpected(std::string("コールバック結果チャンネルが閉じられました"));
        else waited = std::unexpected(std::string("コールバック待機がタイムアウトしました"));
    }
    if (!waited) {
        log::error(kTarget, "コールバック待機エラー: " + waited.error());
        send_error(host, "コールバックエラー", waited.error());
        co_return;
    }
    CallbackResult& result = *waited;
    // A callback that the listener rejected carries its own message; "unknown error" text stands
    // in when there is none.
    if (!result.success) {
        log::error(kTarget, "コールバック検証エラー: " + text::debug_option(result.error_message));
        send_error(host, "認証エラー", result.error_message.value_or("不明なエラー"));
        co_return;
    }
    log::info(kTarget, "APIサーバー経由認証: コールバック受信成功");

    // The listener checked it already; a second look costs nothing.
    if (result.state.value_or("") != expected_state) {
        log::error(kTarget, std::string(kCsrfLine));
        send_error(host, "セキュリティエラー", kInvalidState);
        co_return;
    }

    // The client is built per sign-in from the base URL captured at start, not reloaded from
    // settings.
    auto client = shared::ApiClient::create(base_url);
    if (!client) {
        log::error(kTarget, "APIクライアントの作成に失敗: " + client.error());
        send_error(host, "APIエラー", "APIクライアントの作成に失敗: " + client.error());
        co_return;
    }
    // A callback with no code is sent as empty text, and the service's reply decides the outcome.
    auto reply = co_await shared::exchange_google_callback(std::move(*client), result.code.value_or(""),
                                                           expected_state, code_verifier, redirect_uri);
    if (!reply) {
        log::error(kTarget, "APIサーバー経由のトークン交換に失敗: " + reply.error());
        send_error(host, "トークン交換エラー", reply.error());
        co_return;
    }
    log::info(kTarget, "APIサーバー経由認証: トークン取得成功");

    // The format check runs before anything is stored, so a malformed token never replaces a
    // stored one.
    if (!is_valid_jwt_format(reply->access_token)) {
        log::error(kTarget, "受信したトークンがJWT形式ではありません");
        send_error(host, "トークン形式が無効です", "受信したトークンがJWT形式ではありません");
        co_return;
    }

    auto store = shared::SecureStorage::create();
    if (auto saved = store.set_string(kServiceTokenKey, reply->access_token); !saved) {
        // Without the token nothing works: the page must not think it is signed in.
        log::error(kTarget, "トークンの保存に失敗: " + saved.error());
        send_error(host, "トークン保存エラー", saved.error());
        co_return;
    }
    // A refresh token that fails to save is only logged, and the sign-in still counts as
    // successful.
    if (reply->refresh_token) {
        if (auto saved = store.set_string(kGoogleRefreshTokenKey, *reply->refresh_token); saved) {
            log::info(kTarget, "リフレッシュトークンを保存しました");
        } else {
            log::error(kTarget, "リフレッシュトークンの保存に失敗: " + saved.error());
        }
    }
    // The profile is stored when present. Either way the page is told of success below, with user
    // set to null when no profile came back.
    if (reply->user) {
        (void)store.set_json(kProfileKey, *reply->user);
    } else {
        log::warn(kTarget, "ユーザープロフィールが取得できませんでしたが、認証は成功しました");
    }
    host.emit("auth-success", auth_success_payload(reply->user));
}

}  // namespace

// open_url looks up the opener plugin at each call, so a missing plugin fails the open and not the
// construction. Both lambdas hold their own copy of the app handle.
SignInHost SignInHost::of(shell::AppHandle app) {
    SignInHost host;
    host.open_url = [app](const std::string& url) -> std::expected<void, std::string> {
        auto* opener = app.plugin<shell::OpenerPlugin>();
        if (!opener) return std::unexpected(std::string("no opener plugin is registered"));
        return opener->open_url(url);
    };
    host.emit = [app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); };
    return host;
}

std::string LoginResponse::write_json() const {
    json::Writer w;
    w.begin_object().key("success").boolean(success).key("message").string(message).key("auth_url").string(auth_url);
    w.end_object();
    return w.take();
}

std::string TokenResponse::write_json() const {
    json::Writer w;
    w.begin_object()
        .key("access_token").string(access_token)
        .key("refresh_token").string(refresh_token)
        .key("expires_in").integer(expires_in)
        .key("token_type").string(token_type)
        .key("scope").string(scope)
        .end_object();
    return w.take();
}

// The user member is always present, as the profile's JSON or null.
std::string auth_success_payload(const std::optional<shared::UserProfile>& user) {
    json::Value payload = json::Value::object();
    payload["message"] = kSignedInMessage;
    payload["user"] = user ? user->to_json_value() : json::Value(nullptr);
    return json::dump_compact(payload);
}

std::string auth_error_payload(std::string_view error, std::string_view details) {
    json::Value payload = json::Value::object();
    payload["details"] = details;
    payload["error"] = error;
    return json::dump_compact(payload);
}

// Returns as soon as the browser is opened. The rest of sign-in runs in the spawned task, so this
// reply never says whether sign-in finished.
boost::asio::awaitable<std::expected<LoginResponse, std::string>> start_google_login(SignInHost host,
                                                                                    SignInOptions options) {
    auto base_url = co_await auth_base_url();
    if (!base_url) co_return std::unexpected(std::move(base_url.error()));

    auto server = start_callback_server(options.server);
    if (!server) co_return std::unexpected(std::move(server.error()));
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(server->port) + "/callback";

    // From here a failure that returns drops the listener, which stops it.
    auto client = shared::ApiClient::create(*base_url);
    if (!client) co_return std::unexpected(std::move(client.error()));
    json::Value body = json::Value::object();
    body["redirect_uri"] = redirect_uri;
    shared::Headers headers;
    headers.emplace_back("Content-Type", "application/json");
    // The service is told which loopback address to redirect to, and replies with the auth URL,
    // state and code verifier.
    auto reply = co_await client->send_request(shared::HttpMethod::Post, "auth/google/start", std::move(headers),
                                               std::move(body));
    // Here the listener is stopped explicitly with the configured wait, and the failure is printed
    // to the console as well as returned.
    if (!reply) {
        (void)co_await stop_callback_server(std::move(*server), options.stop_wait);
        shared::print_error_line("APIサーバー経由の認証開始に失敗: " + reply.error().text);
        co_return std::unexpected("APIサーバー経由の認証開始に失敗しました: " + reply.error().text);
    }
    // A missing state or verifier is stored as empty text. A missing auth_url means no browser is
    // opened.
    const std::optional<std::string> auth_url = text_member(reply->body, "auth_url");
    const std::string state = text_member(reply->body, "state").value_or("");
    const std::string code_verifier = text_member(reply->body, "code_verifier").value_or("");

    {
        // These entries let handle_google_callback run the exchange later without the listener.
        // The first failed write returns, and the listener is dropped.
        auto store = shared::SecureStorage::create();
        // (std::array: g++ 12 cannot keep a plain array in a coroutine frame.)
        const std::array<std::pair<const char*, std::string>, 4> entries = {{
            {"oauth_state", state},
            {"oauth_code_verifier", code_verifier},
            {"oauth_redirect_uri", redirect_uri},
            {"oauth_server_port", std::to_string(server->port)},
        }};
        for (const auto& [key, value] : entries) {
            if (auto saved = store.set_string(key, value); !saved) co_return std::unexpected(std::move(saved.error()));
        }
    }
    // Registered after the values are stored, so the listener accepts a callback only for this
    // state.
    server->validator->register_state(state);

    // An address that is not https is refused without reaching the opener, and the listener is
    // stopped.
    if (auth_url) {
        auto opened = is_https(*auth_url)
                          ? host.open_url(*auth_url)
                          : Expected(std::unexpected(std::string("the sign-in address is not an https address")));
        if (!opened) {
            (void)co_await stop_callback_server(std::move(*server), options.stop_wait);
            co_return std::unexpected("ブラウザで認証URLを開けませんでした: " + opened.error());
        }
    }
    // The listener moves into the task, which alone stops it from now on.
    shared::spawn(process_oauth_callback(std::move(*server), host, state, std::move(*base_url), code_verifier,
                                         redirect_uri, options));
    co_return LoginResponse{true, std::string(kStartedMessage), auth_url};
}

boost::asio::awaitable<void> process_oauth_callback(CallbackServer server, SignInHost host, std::string expected_state,
                                                    std::string base_url, std::string code_verifier,
                                                    std::string redirect_uri, SignInOptions options) {
    co_await complete_sign_in(server, host, expected_state, base_url, code_verifier, redirect_uri,
                              options.callback_wait);
    (void)co_await stop_callback_server(std::move(server), options.stop_wait);
}

// This path needs the code verifier and redirect address saved by start_google_login. It fails
// with a message naming the missing one.
boost::asio::awaitable<std::expected<TokenResponse, std::string>> handle_google_callback(SignInHost host,
                                                                                        std::string code,
                                                                                        std::string state) {
    auto base_url = co_await auth_base_url();
    if (!base_url) co_return std::unexpected(std::move(base_url.error()));

    std::optional<std::string> stored_state;
    std::string code_verifier, redirect_uri;
    {
        auto store = shared::SecureStorage::create();
        const std::array<std::pair<const char*, std::string*>, 2> needed = {{
            {"oauth_code_verifier", &code_verifier},
            {"oauth_redirect_uri", &redirect_uri},
        }};
        for (const auto& [key, value] : needed) {
            auto read = store.get_string(key);
            if (!read) co_return std::unexpected(std::move(read.error()));
            if (!*read) {
                co_return std::unexpected(std::string(key == std::string_view("oauth_code_verifier") ? "code_verifier"
                                                                                                      : "redirect_uri") +
                                          "が見つかりません。先にstart_google_login_via_apiを呼び出してください。");
            }
            *value = std::move(**read);
        }
        // A missing state is not an error here; the comparison below rejects it.
        auto read = store.get_string("oauth_state");
        if (!read) co_return std::unexpected(std::move(read.error()));
        stored_state = std::move(*read);
    }
    // An empty stored state means the service gave none: it can vouch for nothing.
    if (!stored_state || stored_state->empty() || *stored_state != state) {
        log::error(kTarget, std::string(kCsrfLine));
        send_error(host, "セキュリティエラー", kInvalidState);
        co_return std::unexpected(std::string(kInvalidState));
    }

    auto client = shared::ApiClient::create(*base_url);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The caller's code and state are sent, with the stored verifier and redirect address.
    auto reply = co_await shared::exchange_google_callback(std::move(*client), std::move(code), state, code_verifier,
                                                           redirect_uri);
    if (!reply) {
        log::error(kTarget, "APIサーバー経由の認証コールバック処理に失敗: " + reply.error());
        send_error(host, "APIサーバー経由の認証に失敗しました", reply.error());
        co_return std::unexpected("APIサーバー経由の認証コールバック処理に失敗しました: " + reply.error());
    }

    // Only the token's length and part count are logged, never its text.
    const std::string& token = reply->access_token;
    const std::string length = std::to_string(token.size());
    const std::string parts = std::to_string(jwt_part_count(token));
    log::info(kTarget, "受信したトークン長: " + length);
    log::info(kTarget, "トークンパート数: " + parts);
    if (!is_valid_jwt_format(token)) {
        constexpr std::string_view kNotJwt = "受信したトークンがJWT形式ではありません。再ログインしてください。";
        log::error(kTarget, "受信したトークンがJWT形式ではありません。長さ: " + length + ", パート数: " + parts);
        send_error(host, "トークン形式が無効です", kNotJwt);
        co_return std::unexpected(std::string(kNotJwt));
    }
    log::info(kTarget, "JWTトークン形式の検証に成功しました");

    auto store = shared::SecureStorage::create();
    // Unlike the background path, a failed save of the token, refresh token or profile fails the
    // whole command.
    if (auto saved = store.set_string(kServiceTokenKey, token); !saved) co_return std::unexpected(std::move(saved.error()));
    log::info(kTarget, "JWTトークンを保存しました");
    if (reply->refresh_token) {
        if (auto saved = store.set_string(kGoogleRefreshTokenKey, *reply->refresh_token); !saved)
            co_return std::unexpected(std::move(saved.error()));
        log::info(kTarget, "リフレッシュトークンを保存しました");
    }
    if (reply->user) {
        if (auto saved = store.set_json(kProfileKey, *reply->user); !saved)
            co_return std::unexpected(std::move(saved.error()));
        // auth-success is emitted only when a profile came back. Without one, the returned
        // TokenResponse is the only sign of success.
        host.emit("auth-success", auth_success_payload(reply->user));
    }
    // The service's token type is passed through, scope is always empty, and the lifetime is
    // clamped by signed_seconds.
    co_return TokenResponse{token, reply->refresh_token, signed_seconds(reply->expires_in), reply->token_type, ""};
}

// Command entry point: builds the host from the app and uses the default sign-in options.
boost::asio::awaitable<std::expected<LoginResponse, std::string>> start_google_login_via_api(shell::AppHandle app) {
    return start_google_login(SignInHost::of(std::move(app)));
}

// Command entry point for the on-demand exchange, with the host built from the app handle.
boost::asio::awaitable<std::expected<TokenResponse, std::string>> handle_google_callback_via_api(std::string code,
                                                                                                std::string state,
                                                                                                shell::AppHandle app) {
    return handle_google_callback(SignInHost::of(std::move(app)), std::move(code), std::move(state));
}

}  // namespace wendrel::features::oauth
