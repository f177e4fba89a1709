/*
 * Turns an error type string from the page, its details and an optional HTTP status into an
 * AuthError of advice, then prints one diagnostic line for it. classify_auth_error picks the kind
 * and hands the token-exchange, API and network cases to helpers in the unnamed namespace.
 * auth_error_line masks credential values in the texts that come from outside and escapes control
 * characters. handle_auth_error runs both steps and picks the output stream by kind. Nothing is
 * kept between calls, and the two write_json methods give the JSON form of the result.
 */
#include "features/oauth/auth_errors.h"

#include <array>
#include <utility>

#include "shared/console.h"
#include "shared/json.h"
#include "shared/text.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {

namespace {

using Kind = AuthErrorType::Kind;

std::string_view name_of(Kind kind) {
    switch (kind) {
        case Kind::UserCancelled: return "UserCancelled";
        case Kind::InvalidAuthCode: return "InvalidAuthCode";
        case Kind::TokenExchangeFailed: return "TokenExchangeFailed";
        case Kind::ApiError: return "ApiError";
        case Kind::NetworkError: return "NetworkError";
        case Kind::SecurityViolation: return "SecurityViolation";
        case Kind::UnknownError: return "UnknownError";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer,
    // so every value still gets a name.
    return "UnknownError";
}

// Only these three kinds fill AuthErrorType::text, so only they get the {"Name": text} JSON form
// and the Name("text") debug form.
bool carries_text(Kind kind) { return kind == Kind::ApiError || kind == Kind::NetworkError || kind == Kind::UnknownError; }

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

constexpr std::string_view kContactAdmin = "システム管理者に連絡してください";
constexpr std::string_view kWaitAndRetry = "しばらく待ってから再試行してください";

// The status picks the message, the code and the wait. For example, 404 falls to the last branch
// and gives UNKNOWN_HTTP_ERROR with a 30 second wait, and a missing status, counted as 500 by the
// caller, gives SERVER_ERROR with 60.
AuthError token_exchange_failed(std::string_view details, std::uint16_t status) {
    AuthError e;
    e.error_type.kind = Kind::TokenExchangeFailed;
    e.technical_message = "Token exchange failed with status " + std::to_string(status) + ": " + std::string(details);
    // Only 403 is marked as not retryable, and its branch below sets no retry_after_seconds, so
    // that field stays empty.
    e.retry_possible = status != 403;
    e.suggested_actions = {std::string(status == 403 ? kContactAdmin : kWaitAndRetry)};
    if (status == 400) {
        e.user_message = "認証情報が無効です。再度ログインしてください。";
        e.error_code = "INVALID_REQUEST";
        e.retry_after_seconds = 5;
    } else if (status == 401) {
        e.user_message = "認証に失敗しました。設定を確認してください。";
        e.error_code = "UNAUTHORIZED";
        e.retry_after_seconds = 10;
    } else if (status == 403) {
        e.user_message = "アクセスが拒否されました。アプリケーションの権限を確認してください。";
        e.error_code = "FORBIDDEN";
    } else if (status == 429) {
        e.user_message = "リクエストが多すぎます。しばらく待ってから再試行してください。";
        e.error_code = "RATE_LIMIT";
        e.retry_after_seconds = 300;
    } else if (status >= 500 && status <= 599) {
        e.user_message = "サーバーで一時的な問題が発生しています。しばらく待ってから再試行してください。";
        e.error_code = "SERVER_ERROR";
        e.retry_after_seconds = 60;
    } else {
        e.user_message = "認証処理中にエラーが発生しました。";
        e.error_code = "UNKNOWN_HTTP_ERROR";
        e.retry_after_seconds = 30;
    }
    return e;
}

AuthError api_error(std::string_view details, std::uint16_t status) {
    AuthError e;
    // The API's name is the text before the first ':', or all of the details if there is none. For
    // example, "Drive: quota exceeded" gives "Drive".
    const std::string api_name(details.substr(0, details.find(':')));
    e.error_type = {Kind::ApiError, api_name};
    e.technical_message = api_name + " API error " + std::to_string(status) + ": " + std::string(details);
    e.error_code = "API_ERROR_" + std::to_string(status);
    e.retry_possible = status != 403;
    // The wait depends only on 429 (300 s) and otherwise is 60 s, whatever the message branch
    // below.
    e.retry_after_seconds = status == 429 ? 300 : 60;
    e.suggested_actions = {std::string(status == 403 ? kContactAdmin : kWaitAndRetry)};
    if (status == 401) e.user_message = "認証の有効期限が切れました。再度ログインしてください。";
    else if (status == 403) e.user_message = "APIへのアクセス権限がありません。設定を確認してください。";
    else if (status == 404) e.user_message = "要求されたリソースが見つかりません。";
    else if (status == 429) e.user_message = "APIの利用制限に達しました。しばらく待ってから再試行してください。";
    else if (status >= 500 && status <= 599) e.user_message = "Google APIで一時的な問題が発生しています。";
    else e.user_message = "APIエラーが発生しました。";
    return e;
}

// Keywords in this order (time-out, connect, DNS): not the order of the
// network-error advice, which tests DNS before connect.
AuthError network_error(std::string_view details) {
    AuthError e;
    e.error_type = {Kind::NetworkError, std::string(details)};
    e.technical_message = "Network error: " + std::string(details);
    e.retry_possible = true;
    e.retry_after_seconds = 30;
    e.suggested_actions = {"インターネット接続を確認してください", "VPNを使用している場合は、一時的に無効にしてください",
                           "ファイアウォール設定を確認してください"};
    // The search is case-sensitive and the first match wins. For example, "connect timeout" gives
    // NETWORK_TIMEOUT, "could not connect: dns failure" gives NETWORK_CONNECT_FAILED, and "Dns"
    // matches neither DNS spelling.
    if (contains(details, "timeout") || contains(details, "タイムアウト")) {
        e.user_message = "接続がタイムアウトしました。ネットワーク接続を確認してください。";
        e.error_code = "NETWORK_TIMEOUT";
    } else if (contains(details, "connect") || contains(details, "接続")) {
        e.user_message = "ネットワークに接続できません。インターネット接続を確認してください。";
        e.error_code = "NETWORK_CONNECT_FAILED";
    } else if (contains(details, "dns") || contains(details, "DNS")) {
        e.user_message = "DNS解決に失敗しました。ネットワーク設定を確認してください。";
        e.error_code = "DNS_RESOLUTION_FAILED";
    } else {
        e.user_message = "ネットワークエラーが発生しました。接続を確認してください。";
        e.error_code = "NETWORK_ERROR";
    }
    return e;
}

// --- credentials in the printed line ---------------------------------------------

constexpr std::array<std::string_view, 6> kSecretKeys = {"code=",          "access_token=", "refresh_token=",
                                                         "code_verifier=", "id_token=",     "client_secret="};

// The bytes that may come before a key without ending a word. A key right after one of them, as in
// "mycode=", is not treated as a credential.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a credential value that starts at `from` ends.
std::size_t value_end(std::string_view line, std::size_t from) {
    // The value also ends at any control byte or DEL. Bytes of 0x80 and above carry on, so a UTF-8
    // sequence stays inside the value.
    constexpr std::string_view kStops = " &\"',;()<>[]{}\\";
    std::size_t i = from;
    while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f &&
           kStops.find(line[i]) == std::string_view::npos) {
        ++i;
    }
    return i;
}

// The length of a credential stands in for it: the page's details are outside
// text and may quote a request or a header.
std::string hide_credentials(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t name_end = std::string_view::npos;
        // A key counts only at the start of the line or after a non-word byte. No two keys can
        // both match at one position, because "code=" needs '=' where "code_verifier=" has '_'.
        if (i == 0 || !is_word_byte(line[i - 1])) {
            for (const auto key : kSecretKeys) {
                if (line.substr(i, key.size()) == key) name_end = i + key.size();
            }
            // "Bearer " is matched case-sensitively and with its single space.
            if (line.substr(i, 7) == "Bearer ") name_end = i + 7;
        }
        const std::size_t end = name_end == std::string_view::npos ? name_end : value_end(line, name_end);
        // With no key here, or a key followed at once by a delimiter (an empty value), one byte is
        // copied and the scan moves one byte on, so the key text itself is kept as written.
        if (name_end == std::string_view::npos || end == name_end) {
            out += line[i++];
            continue;
        }
        out.append(line.substr(i, name_end - i));
        // The value is replaced by its byte count. For example, "x access_token=abc123&y=1"
        // becomes "x access_token=(長さ: 6)&y=1".
        out += "(長さ: " + std::to_string(end - name_end) + ")";
        i = end;
    }
    return out;
}

}  // namespace

std::string AuthErrorType::write_json() const {
    // For example, UserCancelled writes "UserCancelled", and ApiError with text "Drive" writes
    // {"ApiError":"Drive"}.
    if (!carries_text(kind)) return json::quote(name_of(kind));
    json::Writer out;
    return out.begin_object().key(name_of(kind)).string(text).end_object().take();
}

std::string AuthErrorType::debug_form() const {
    std::string out(name_of(kind));
    if (carries_text(kind)) out += "(" + text::debug_quote(text) + ")";
    return out;
}

std::string AuthError::write_json() const {
    json::Writer out;
    // The type's own JSON is inserted raw, because it is already a complete JSON value, a string
    // or an object.
    out.begin_object().key("error_type").raw(error_type.write_json());
    out.key("user_message").string(user_message).key("technical_message").string(technical_message);
    out.key("error_code").string(error_code).key("retry_possible").boolean(retry_possible);
    out.key("retry_after_seconds");
    // An absent wait is written as null, not left out, so the key is always present.
    if (retry_after_seconds) out.integer(static_cast<std::int64_t>(*retry_after_seconds));
    else out.null();
    out.key("suggested_actions").begin_array();
    for (const auto& action : suggested_actions) out.string(action);
    return out.end_array().end_object().take();
}

AuthError classify_auth_error(std::string_view error_type, std::string_view details,
                              std::optional<std::uint16_t> status_code) {
    // The default matters only to the token-exchange and API branches, the only ones that read the
    // status.
    const std::uint16_t status = status_code.value_or(500);
    AuthError e;
    // The error type must match exactly, including case. Any other text falls to UnknownError,
    // which keeps the given type as its text.
    if (error_type == "user_cancelled") {
        e.error_type.kind = Kind::UserCancelled;
        e.user_message = "ログインがキャンセルされました。";
        e.technical_message = "User cancelled OAuth authentication";
        e.error_code = "USER_CANCELLED";
        e.retry_possible = true;
        e.suggested_actions = {"再度ログインボタンをクリックしてください"};
    } else if (error_type == "invalid_auth_code") {
        e.error_type.kind = Kind::InvalidAuthCode;
        e.user_message = "認証に失敗しました。再度お試しください。";
        e.technical_message = "Invalid authorization code: " + std::string(details);
        e.error_code = "INVALID_AUTH_CODE";
        e.retry_possible = true;
        e.retry_after_seconds = 5;
        e.suggested_actions = {"ブラウザでログインを完了してください",
                               "問題が続く場合は、ブラウザのキャッシュをクリアしてください"};
    } else if (error_type == "token_exchange_failed") {
        e = token_exchange_failed(details, status);
    } else if (error_type == "api_error") {
        e = api_error(details, status);
    } else if (error_type == "network_error") {
        e = network_error(details);
    } else if (error_type == "security_violation") {
        e.error_type.kind = Kind::SecurityViolation;
        e.user_message = "セキュリティ上の問題が検出されました。再度ログインしてください。";
        e.technical_message = "Security violation detected: " + std::string(details);
        e.error_code = "SECURITY_VIOLATION";
        e.retry_possible = true;
        e.retry_after_seconds = 60;
        e.suggested_actions = {"ブラウザのキャッシュとクッキーをクリアしてください",
                               "問題が続く場合は、システム管理者に連絡してください"};
    } else {
        e.error_type = {Kind::UnknownError, std::string(error_type)};
        e.user_message = "予期しないエラーが発生しました。";
        e.technical_message = "Unknown error type '" + std::string(error_type) + "': " + std::string(details);
        e.error_code = "UNKNOWN_ERROR";
        e.retry_possible = true;
        e.retry_after_seconds = 30;
        e.suggested_actions = {"再試行してください"};
    }
    return e;
}

std::string auth_error_line(const AuthError& error) {
    std::string_view prefix = "DEBUG: ";
    if (error.error_type.kind == Kind::SecurityViolation) prefix = "ERROR: ";
    else if (error.error_type.kind == Kind::NetworkError) prefix = "INFO: ";
    else if (error.error_type.kind == Kind::ApiError) prefix = "WARN: ";
    // Credentials are looked for in the texts as received, before quoting
    // turns a tab before one into "\t".
    AuthErrorType kind = error.error_type;
    // Masking works on a copy, so the returned AuthError keeps its details unchanged. user_message
    // is left unmasked because every branch fills it with fixed text.
    kind.text = hide_credentials(kind.text);
    const std::string line = std::string(prefix) + "認証エラー - タイプ: " + kind.debug_form() +
                             ", メッセージ: " + error.user_message + ", 技術詳細: " +
                             hide_credentials(error.technical_message);
    // Escaping runs last over the whole line, after masking, so control bytes that value_end
    // treats as delimiters are still raw when the masking scan looks at them.
    return text::escape_controls(line);
}

// The parameters are taken by value because a coroutine's reference parameters could outlive their
// referents once it is suspended. The shown body never produces the unexpected string.
boost::asio::awaitable<std::expected<AuthError, std::string>> handle_auth_error(
    std::string error_type, std::string error_details, std::optional<std::uint16_t> status_code) {
    AuthError error = classify_auth_error(error_type, error_details, status_code);
    const std::string line = auth_error_line(error);
    const Kind kind = error.error_type.kind;
    // Security violations and API errors go to the error stream, and the other kinds go to the
    // normal output stream.
    if (kind == Kind::SecurityViolation || kind == Kind::ApiError) shared::print_error_line(line);
    else shared::print_line(line);
    co_return error;
}

void register_auth_error_commands(bridge::Dispatcher& dispatcher) {
    // Binds the coroutine under the command name "handle_auth_error". bridge::typed adapts its
    // parameters and result for the dispatcher.
    dispatcher.set("handle_auth_error", bridge::typed(&handle_auth_error));
}

}  // namespace wendrel::features::oauth
