// Authentication error advice through the dispatcher: the classification
// table, the diagnostic line's stream, prefix and escaping, and the bridge's
// reading of the optional status.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.h"
#include "features/oauth/auth_errors.h"
#include "shared/json.h"
#include "support/command_call.h"
#include "support/log_capture.h"

namespace {

using namespace wendrel::features::oauth;
namespace support = wendrel::testing;
namespace json = wendrel::json;
using support::answer;
using support::rejection;
using support::Reply;
using support::StdoutCapture;

using Actions = std::vector<std::string>;
// Shared action lists that several kinds return, so the table below can compare them by name;
// kAdmin comes with the 403 cases, kWait with most token and API cases, and kNetwork with every
// network_error case.
const Actions kAdmin = {"システム管理者に連絡してください"};
const Actions kWait = {"しばらく待ってから再試行してください"};
const Actions kNetwork = {"インターネット接続を確認してください", "VPNを使用している場合は、一時的に無効にしてください",
                          "ファイアウォール設定を確認してください"};

// Sends one JSON argument text to the handle_auth_error command and returns the dispatcher's
// reply, which is either an answer or a rejection.
Reply call(std::string_view args) {
    // Built once by the lambda on first use and then shared by every test, so the commands are
    // registered only a single time per run.
    static const wendrel::bridge::Dispatcher dispatcher = [] {
        wendrel::bridge::Dispatcher d;
        register_auth_error_commands(d);
        return d;
    }();
    return support::call_command(dispatcher, "handle_auth_error", args);
}

// Builds the command's arguments. statusCode is written only when a status is given, so an absent
// status and an explicit null stay separate cases. The ordered value keeps the keys in insertion
// order.
std::string args(std::string_view type, std::string_view details, std::optional<int> status = std::nullopt) {
    json::OrderedValue v{{"errorType", type}, {"errorDetails", details}};
    if (status) v["statusCode"] = *status;
    return v.dump();
}

// answer() compares the whole reply text, so this checks the member order and the exact JSON form
// as well as the values.
TEST(HandleAuthError, AnswersEveryMemberInItsOrder) {
    // The diagnostic lines are checked below.
    StdoutCapture out;
    // Captures stderr as well as stdout, so the diagnostic lines from these calls do not reach the
    // test output.
    StdoutCapture err(2);
    // A 403 API error answers retry_possible false but still gives a 60 second delay.
    EXPECT_EQ(call(args("api_error", "Drive: denied", 403)),
              answer(R"({"error_type":{"ApiError":"Drive"},"user_message":"APIへのアクセス権限がありません。設定を確認してください。",)"
                     R"("technical_message":"Drive API error 403: Drive: denied","error_code":"API_ERROR_403",)"
                     R"("retry_possible":false,"retry_after_seconds":60,"suggested_actions":["システム管理者に連絡してください"]})"));
    // The details are not used for user_cancelled. Its delay is null rather than a number.
    EXPECT_EQ(call(args("user_cancelled", "ignored")),
              answer(R"({"error_type":"UserCancelled","user_message":"ログインがキャンセルされました。",)"
                     R"("technical_message":"User cancelled OAuth authentication","error_code":"USER_CANCELLED",)"
                     R"("retry_possible":true,"retry_after_seconds":null,"suggested_actions":["再度ログインボタンをクリックしてください"]})"));
}

// Each case checks all seven members of the answer separately, so a failure points at the member
// and the arguments that caused it.
TEST(HandleAuthError, ClassifiesByTypeStatusAndKeywords) {
    struct Case {
        std::string args;
        // Held as dumped JSON so that a plain string kind and an object kind carrying a name are
        // told apart.
        std::string kind;  // the error_type member as JSON
        std::string user_message;
        std::string technical_message;
        std::string code;
        bool retry;
        // Held as dumped JSON so that null and a number are told apart; a token 403 answers null.
        std::string retry_after;  // JSON
        Actions actions;
    };
    // Worked boundaries: with no status, token_exchange_failed acts as 500. 599 still counts as
    // SERVER_ERROR, while 600 falls to UNKNOWN_HTTP_ERROR with a 30 second delay. Among network
    // keywords, "timeout after DNS lookup" gives the time-out code. "DNS connect failed" gives the
    // connect code. "timed out" and "TIMEOUT" match neither and fall to NETWORK_ERROR.
    const Case cases[] = {
        {args("invalid_auth_code", "bad code"), R"("InvalidAuthCode")", "認証に失敗しました。再度お試しください。",
         "Invalid authorization code: bad code", "INVALID_AUTH_CODE", true, "5",
         {"ブラウザでログインを完了してください", "問題が続く場合は、ブラウザのキャッシュをクリアしてください"}},
        // No status is 500 wherever a branch needs one.
        {args("token_exchange_failed", "boom"), R"("TokenExchangeFailed")",
         "サーバーで一時的な問題が発生しています。しばらく待ってから再試行してください。",
         "Token exchange failed with status 500: boom", "SERVER_ERROR", true, "60", kWait},
        {args("token_exchange_failed", "x", 400), R"("TokenExchangeFailed")", "認証情報が無効です。再度ログインしてください。",
         "Token exchange failed with status 400: x", "INVALID_REQUEST", true, "5", kWait},
        {args("token_exchange_failed", "x", 401), R"("TokenExchangeFailed")", "認証に失敗しました。設定を確認してください。",
         "Token exchange failed with status 401: x", "UNAUTHORIZED", true, "10", kWait},
        {args("token_exchange_failed", "x", 403), R"("TokenExchangeFailed")",
         "アクセスが拒否されました。アプリケーションの権限を確認してください。", "Token exchange failed with status 403: x",
         "FORBIDDEN", false, "null", kAdmin},
        {args("token_exchange_failed", "x", 429), R"("TokenExchangeFailed")",
         "リクエストが多すぎます。しばらく待ってから再試行してください。", "Token exchange failed with status 429: x",
         "RATE_LIMIT", true, "300", kWait},
        {args("token_exchange_failed", "x", 599), R"("TokenExchangeFailed")",
         "サーバーで一時的な問題が発生しています。しばらく待ってから再試行してください。",
         "Token exchange failed with status 599: x", "SERVER_ERROR", true, "60", kWait},
        {args("token_exchange_failed", "x", 600), R"("TokenExchangeFailed")", "認証処理中にエラーが発生しました。",
         "Token exchange failed with status 600: x", "UNKNOWN_HTTP_ERROR", true, "30", kWait},
        // api_error with 403: no retry, yet a delay.
        {args("api_error", "Drive: denied", 403), R"({"ApiError":"Drive"})",
         "APIへのアクセス権限がありません。設定を確認してください。", "Drive API error 403: Drive: denied", "API_ERROR_403",
         false, "60", kAdmin},
        // The name ends at the first colon; the whole details follow.
        {args("api_error", "Google: quota: exceeded", 429), R"({"ApiError":"Google"})",
         "APIの利用制限に達しました。しばらく待ってから再試行してください。",
         "Google API error 429: Google: quota: exceeded", "API_ERROR_429", true, "300", kWait},
        {args("api_error", "People API"), R"({"ApiError":"People API"})", "Google APIで一時的な問題が発生しています。",
         "People API API error 500: People API", "API_ERROR_500", true, "60", kWait},
        {args("api_error", "People：x", 401), R"({"ApiError":"People：x"})",  // a full-width colon is no colon
         "認証の有効期限が切れました。再度ログインしてください。", "People：x API error 401: People：x", "API_ERROR_401", true,
         "60", kWait},
        {args("api_error", "Drive:", 404), R"({"ApiError":"Drive"})", "要求されたリソースが見つかりません。",
         "Drive API error 404: Drive:", "API_ERROR_404", true, "60", kWait},
        {args("api_error", ":x", 400), R"({"ApiError":""})", "APIエラーが発生しました。", " API error 400: :x",
         "API_ERROR_400", true, "60", kWait},
        // Keywords: time-out before connect before DNS, case-sensitive.
        {args("network_error", "timeout after DNS lookup"), R"({"NetworkError":"timeout after DNS lookup"})",
         "接続がタイムアウトしました。ネットワーク接続を確認してください。", "Network error: timeout after DNS lookup",
         "NETWORK_TIMEOUT", true, "30", kNetwork},
        {args("network_error", "サーバーがタイムアウト"), R"({"NetworkError":"サーバーがタイムアウト"})",
         "接続がタイムアウトしました。ネットワーク接続を確認してください。", "Network error: サーバーがタイムアウト",
         "NETWORK_TIMEOUT", true, "30", kNetwork},
        {args("network_error", "DNS connect failed"), R"({"NetworkError":"DNS connect failed"})",
         "ネットワークに接続できません。インターネット接続を確認してください。", "Network error: DNS connect failed",
         "NETWORK_CONNECT_FAILED", true, "30", kNetwork},
        {args("network_error", "接続が切れました"), R"({"NetworkError":"接続が切れました"})",
         "ネットワークに接続できません。インターネット接続を確認してください。", "Network error: 接続が切れました",
         "NETWORK_CONNECT_FAILED", true, "30", kNetwork},
        {args("network_error", "dns error: no such host"), R"({"NetworkError":"dns error: no such host"})",
         "DNS解決に失敗しました。ネットワーク設定を確認してください。", "Network error: dns error: no such host",
         "DNS_RESOLUTION_FAILED", true, "30", kNetwork},
        {args("network_error", "operation timed out"), R"({"NetworkError":"operation timed out"})",
         "ネットワークエラーが発生しました。接続を確認してください。", "Network error: operation timed out", "NETWORK_ERROR",
         true, "30", kNetwork},
        {args("network_error", "TIMEOUT"), R"({"NetworkError":"TIMEOUT"})",
         "ネットワークエラーが発生しました。接続を確認してください。", "Network error: TIMEOUT", "NETWORK_ERROR", true, "30",
         kNetwork},
        {args("security_violation", "state mismatch"), R"("SecurityViolation")",
         "セキュリティ上の問題が検出されました。再度ログインしてください。", "Security violation detected: state mismatch",
         "SECURITY_VIOLATION", true, "60",
         {"ブラウザのキャッシュとクッキーをクリアしてください", "問題が続く場合は、システム管理者に連絡してください"}},
        // Byte for byte: case and spaces matter.
        {args("User_Cancelled", "x"), R"({"UnknownError":"User_Cancelled"})", "予期しないエラーが発生しました。",
         "Unknown error type 'User_Cancelled': x", "UNKNOWN_ERROR", true, "30", {"再試行してください"}},
        {args("user_cancelled ", "x"), R"({"UnknownError":"user_cancelled "})", "予期しないエラーが発生しました。",
         "Unknown error type 'user_cancelled ': x", "UNKNOWN_ERROR", true, "30", {"再試行してください"}},
        // The page gets its details back as they came.
        {args("network_error", "code=4/0Ab\nBearer ya29.x"), R"({"NetworkError":"code=4/0Ab\nBearer ya29.x"})",
         "ネットワークエラーが発生しました。接続を確認してください。", "Network error: code=4/0Ab\nBearer ya29.x",
         "NETWORK_ERROR", true, "30", kNetwork},
    };
    // Silences the diagnostic line each call writes; its content is checked in the next test.
    StdoutCapture out;
    StdoutCapture err(2);
    // ASSERT stops at the first rejected case, since parsing a rejection's text as an answer would
    // be meaningless.
    for (const auto& c : cases) {
        const Reply reply = call(c.args);
        ASSERT_TRUE(reply.ok) << c.args << ": " << reply;
        // Parsed with the ordered value so that dump() reproduces members in the order the reply
        // gave them.
        const auto v = json::OrderedValue::parse(reply.text);
        EXPECT_EQ(v["error_type"].dump(), c.kind) << c.args;
        EXPECT_EQ(v["user_message"].get<std::string>(), c.user_message) << c.args;
        EXPECT_EQ(v["technical_message"].get<std::string>(), c.technical_message) << c.args;
        EXPECT_EQ(v["error_code"].get<std::string>(), c.code) << c.args;
        EXPECT_EQ(v["retry_possible"].get<bool>(), c.retry) << c.args;
        EXPECT_EQ(v["retry_after_seconds"].dump(), c.retry_after) << c.args;
        EXPECT_EQ(v["suggested_actions"].get<Actions>(), c.actions) << c.args;
    }
}

// Each kind shown writes exactly one line, ending in a newline. ApiError and SecurityViolation
// write to the stream marked 2, with WARN and ERROR. NetworkError writes to stream 1 with INFO.
// The other cases shown write to stream 1 with DEBUG. Kinds that carry a name show it in
// parentheses in quoted form.
TEST(HandleAuthError, WritesOneLineWithThePrefixAndStreamOfItsKind) {
    struct Case {
        std::string args;
        // 1 means the line is expected in the default capture, and 2 means the capture built with
        // 2.
        int fd;
        std::string line;
    };
    const Case cases[] = {
        {args("user_cancelled", "x"), 1,
         "DEBUG: 認証エラー - タイプ: UserCancelled, メッセージ: ログインがキャンセルされました。, 技術詳細: User "
         "cancelled OAuth authentication"},
        {args("invalid_auth_code", "x"), 1,
         "DEBUG: 認証エラー - タイプ: InvalidAuthCode, メッセージ: 認証に失敗しました。再度お試しください。, 技術詳細: "
         "Invalid authorization code: x"},
        {args("token_exchange_failed", "x", 401), 1,
         "DEBUG: 認証エラー - タイプ: TokenExchangeFailed, メッセージ: 認証に失敗しました。設定を確認してください。, "
         "技術詳細: Token exchange failed with status 401: x"},
        {args("api_error", "Drive: x", 404), 2,
         "WARN: 認証エラー - タイプ: ApiError(\"Drive\"), メッセージ: 要求されたリソースが見つかりません。, 技術詳細: "
         "Drive API error 404: Drive: x"},
        {args("network_error", "x"), 1,
         "INFO: 認証エラー - タイプ: NetworkError(\"x\"), メッセージ: ネットワークエラーが発生しました。接続を確認して"
         "ください。, 技術詳細: Network error: x"},
        {args("security_violation", "x"), 2,
         "ERROR: 認証エラー - タイプ: SecurityViolation, メッセージ: セキュリティ上の問題が検出されました。再度ログイン"
         "してください。, 技術詳細: Security violation detected: x"},
        {args("other", "x"), 1,
         "DEBUG: 認証エラー - タイプ: UnknownError(\"other\"), メッセージ: 予期しないエラーが発生しました。, 技術詳細: "
         "Unknown error type 'other': x"},
    };
    // The captures live in an inner block so each case sees only its own output; the text is
    // copied out before they are destroyed.
    for (const auto& c : cases) {
        std::string out_text, err_text;
        {
            StdoutCapture out;
            StdoutCapture err(2);
            EXPECT_TRUE(call(c.args).ok) << c.args;
            out_text = out.text();
            err_text = err.text();
        }
        // The line must appear on its own stream, and the other stream must stay empty, so a line
        // that goes to both streams fails.
        EXPECT_EQ(c.fd == 1 ? out_text : err_text, c.line + "\n") << c.args;
        EXPECT_EQ(c.fd == 1 ? err_text : out_text, "") << c.args;
    }
}

TEST(HandleAuthError, TheLineCannotBeSplitAndCarriesNoCredential) {
    struct Case {
        std::string args;
        int fd;
        std::string line;
    };
    // Worked lengths: "4/0AbCd" is 7 bytes and "ya29.secret" is 11. In the third case, "1//r" is 4
    // and "ya29.a" is 6. Each value ends at the next &, space, tab or comma. error_code=7 is left
    // as it came.
    const Case cases[] = {
        // The kind's text in the debug quoting, the rest with its controls escaped.
        {args("api_error", "Dri\"ve\\\t: a\nERROR: forged\x1b[2K"), 2,
         "WARN: 認証エラー - タイプ: ApiError(\"Dri\\\"ve\\\\\\t\"), メッセージ: Google APIで一時的な問題が発生しています。"
         ", 技術詳細: Dri\"ve\\\\t API error 500: Dri\"ve\\\\t: a\\nERROR: forged\\u{1b}[2K"},
        // A code or token quoted in the details shows as its length only.
        {args("security_violation", "GET /callback?code=4/0AbCd&state=s1 Authorization: Bearer ya29.secret"), 2,
         "ERROR: 認証エラー - タイプ: SecurityViolation, メッセージ: セキュリティ上の問題が検出されました。再度ログイン"
         "してください。, 技術詳細: Security violation detected: GET /callback?code=(長さ: 7)&state=s1 Authorization: "
         "Bearer (長さ: 11)"},
        {args("network_error", "refresh_token=1//r\taccess_token=ya29.a,error_code=7"), 1,
         "INFO: 認証エラー - タイプ: NetworkError(\"refresh_token=(長さ: 4)\\taccess_token=(長さ: 6),error_code=7\"), "
         "メッセージ: ネットワークエラーが発生しました。接続を確認してください。, 技術詳細: Network error: "
         "refresh_token=(長さ: 4)\\taccess_token=(長さ: 6),error_code=7"},
    };
    for (const auto& c : cases) {
        std::string out_text, err_text;
        {
            StdoutCapture out;
            StdoutCapture err(2);
            EXPECT_TRUE(call(c.args).ok) << c.args;
            out_text = out.text();
            err_text = err.text();
        }
        // Only the expected stream is checked here; which stream stays empty is covered by the
        // previous test.
        EXPECT_EQ(c.fd == 1 ? out_text : err_text, c.line + "\n") << c.args;
    }
}

// The status is read as an unsigned 16-bit number. 70000 is out of range and a quoted "500" has
// the wrong type; both are rejected before the command runs, with the bridge's message naming the
// argument.
TEST(HandleAuthError, TheBridgeReadsTheStatusAsAnOptionalU16) {
    const std::string prefix = "invalid args `statusCode` for command `handle_auth_error`: ";
    EXPECT_EQ(call(R"({"errorType":"token_exchange_failed","errorDetails":"x","statusCode":70000})"),
              rejection(prefix + "invalid value: integer `70000`, expected u16"));
    EXPECT_EQ(call(R"({"errorType":"token_exchange_failed","errorDetails":"x","statusCode":"500"})"),
              rejection(prefix + "invalid type: string \"500\", expected u16"));

    // Captures the DEBUG line the accepted calls write to stdout.
    StdoutCapture out;
    const Reply null_status = call(R"({"errorType":"token_exchange_failed","errorDetails":"x","statusCode":null})");
    ASSERT_TRUE(null_status.ok) << null_status;
    // A null status must produce exactly the same reply as leaving statusCode out.
    EXPECT_EQ(null_status, call(args("token_exchange_failed", "x")));
    // Like an absent status, null is treated as 500 and gives SERVER_ERROR.
    EXPECT_EQ(json::Value::parse(null_status.text)["error_code"], "SERVER_ERROR");
    // 65535, the largest u16, is accepted; it then falls past 599 into the unknown-status branch.
    EXPECT_EQ(call(args("token_exchange_failed", "x", 65535)).ok, true);
}

}  // namespace
