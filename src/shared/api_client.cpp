/*
 * A client for JSON services over HTTPS. It joins the base URL and the endpoint, builds and checks
 * header lines, sends through http::async_perform in an attempt loop, and turns every outcome
 * other than a 2xx JSON reply into an HttpFailure text. ApiClient holds only a base URL and
 * Options; each request copies both into a Settings value inside the coroutine. Log lines show
 * URLs without their login, header names without values, and JSON with credential members replaced
 * by their length.
 */
#include "shared/api_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>

#include "shared/log.h"
#include "shared/text.h"

namespace wendrel::shared {
namespace {

constexpr std::string_view kTarget = "tidewell_lib::shared::api_client";
constexpr std::string_view kUserAgent = "wendrel-desktop/1.0";

// Used only in the start-of-request log line; the final return covers values outside the enum.
std::string_view method_name(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get: return "Get";
        case HttpMethod::Post: return "Post";
        case HttpMethod::Put: return "Put";
        case HttpMethod::Delete: return "Delete";
    }
    return "Get";
}

// --- logging helpers ------------------------------------------------------------

void render(std::string& out, const json::Value& v, std::size_t depth) {
    // Renders a value as nested Null, Bool(..), Number(..), String(..), Array [..] and Object {..}
    // forms. Nesting beyond json::kMaxDepth becomes "...", so a deeply nested reply cannot recurse
    // without bound.
    if (depth > json::kMaxDepth) {
        out += "...";
        return;
    }
    switch (v.type()) {
        case json::Value::value_t::null: out += "Null"; return;
        case json::Value::value_t::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned:
        case json::Value::value_t::number_float:
            out += "Number(";
            out += v.dump();
            out += ')';
            return;
        case json::Value::value_t::string:
            out += "String(";
            text::append_debug_quoted(out, v.get_ref<const std::string&>());
            out += ')';
            return;
        case json::Value::value_t::array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                render(out, e, depth + 1);
            }
            out += ']';
            return;
        }
        case json::Value::value_t::object: {
            out += "Object {";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                text::append_debug_quoted(out, it.key());
                out += ": ";
                if (json::is_credential_member(it.key())) {
                    // A credential member shows only its size: a string's length, otherwise the
                    // length of its compact dump, e.g. a 40-character token logs as <redacted,
                    // length 40>.
                    const std::size_t len = it->is_string() ? it->get_ref<const std::string&>().size()
                                                            : json::dump_compact(*it).size();
                    out += "<redacted, length ";
                    out += std::to_string(len);
                    out += '>';
                } else {
                    render(out, *it, depth + 1);
                }
            }
            out += '}';
            return;
        }
        default: out += "Binary"; return;  // never produced by parsing
    }
}

// Only names are logged, never values, because the Authorization value carries the bearer token.
std::string header_names(const Headers& headers) {
    std::string out = "[";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) out += ", ";
        text::append_debug_quoted(out, headers[i].first);
    }
    out += ']';
    return out;
}

// --- request building ---------------------------------------------------------------

bool token_char(unsigned char c) {
    // The HTTP token characters: letters, digits and the 15 listed symbols.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    // An empty name is rejected because it is not a token.
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// libcurl sends header lines verbatim: a CR or LF here would add headers of
// the caller's choosing.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab, printable ASCII and bytes from 0x80 up pass; other control bytes and DEL fail.
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

bool iequals(std::string_view a, std::string_view b) {
    // ASCII-only case folding; the four-iterator std::equal also requires equal lengths.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The header lines to send, or the build failure's text (values never quoted).
std::expected<std::vector<std::string>, std::string> header_lines(const Headers& headers, bool has_body) {
    std::vector<std::string> lines;
    // One spare slot for a Content-Type line that may be appended.
    lines.reserve(headers.size() + 1);
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
        // The first bad header ends the build. The text names the header for a bad value but never
        // includes the value itself.
        if (!valid_header_name(name)) return std::unexpected("builder error: invalid HTTP header name");
        if (!valid_header_value(value)) {
            return std::unexpected("builder error: invalid HTTP header value for " + name);
        }
        if (iequals(name, "Content-Type")) has_content_type = true;
        // "Name:" alone would tell libcurl to drop the header; ";" sends it empty.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // Added only when a body is sent and no header has that name in any letter case;
    // bearer_headers always supplies one.
    if (has_body && !has_content_type) lines.emplace_back("Content-Type: application/json");
    return lines;
}

// --- reply body ---------------------------------------------------------------------

std::expected<json::Value, std::string> parse_body(const std::string& text) {
    constexpr std::string_view kPrefix = "error decoding response body: ";
    // An empty body is an error, so a 2xx reply with no content fails here.
    if (text.empty()) return std::unexpected(std::string(kPrefix) + "empty body");
    auto parsed = json::parse_outside(text);
    if (!parsed) return std::unexpected(std::string(kPrefix) + parsed.error());
    return parsed;
}

// An extra log line for some transport failure kinds; Build and Other get none.
std::optional<std::string_view> kind_line(http::FailureKind kind) {
    switch (kind) {
        case http::FailureKind::Timeout: return "タイムアウトエラー";
        case http::FailureKind::Connect: return "接続エラー - サーバーに接続できません";
        case http::FailureKind::Send: return "リクエスト構築エラー";
        case http::FailureKind::Body: return "レスポンスボディエラー";
        case http::FailureKind::Decode: return "デコードエラー";
        case http::FailureKind::Build:
        case http::FailureKind::Other: break;
    }
    return std::nullopt;
}

// Passed by value into run_request so the coroutine frame owns its own copy.
struct Settings {
    std::string base_url;
    ApiClient::Options options;
};

// Runs up to max_retries + 1 attempts. A 2xx reply ends the loop, while 401, 403 and other 4xx
// replies return at once without retrying. Any other status and every transport failure are kept
// in last and retried after a pause. After the loop, the winning reply's body must parse as JSON.
boost::asio::awaitable<HttpResult> run_request(Settings s, HttpMethod method, std::string endpoint, Headers headers,
                                               std::optional<json::Value> body) {
    // Cancellation is looked at by hand; no exception leaves this routine.
    co_await boost::asio::this_coro::throw_if_cancelled(false);

    // The full URL is sent as is; only its logged form loses the login.
    const std::string url = join_url(s.base_url, endpoint);
    log::info(kTarget, "APIリクエスト開始: " + std::string(method_name(method)) + " " + without_userinfo(url));
    // Read once, so the level cannot change within one request.
    const bool debug = log::enabled(log::Level::Debug, kTarget);
    if (debug) log::debug(kTarget, "リクエストヘッダー: " + header_names(headers));
    if (body && debug) log::debug(kTarget, "リクエストボディ: " + debug_redacted(*body));

    // Built and serialised once, then reused by every attempt. A build error becomes a Build
    // failure on each attempt without sending anything.
    auto lines = header_lines(headers, body.has_value());
    std::optional<std::string> serialised;
    if (body) serialised = json::dump_compact(*body);

    // With the default max_retries of 0 this is a single attempt.
    const std::uint32_t attempts = s.options.max_retries + 1;
    // Holds the most recent failure; it is returned once the attempts run out.
    HttpFailure last;
    std::optional<http::Response> success;
    for (std::uint32_t n = 0; n < attempts; ++n) {
        if (debug) {
            log::debug(kTarget, "HTTPリクエスト試行 " + std::to_string(n + 1) + "/" + std::to_string(attempts));
        }
        std::optional<http::TransportError> failure;
        if (!lines) {
            failure = http::TransportError{http::FailureKind::Build, lines.error()};
        } else {
            http::Request req;
            req.method = std::string(wire_method(method));
            req.url = url;
            req.header_lines = *lines;
            req.body = serialised;
            req.timeout = s.options.timeout;
            req.user_agent = std::string(kUserAgent);
            auto result = co_await http::async_perform(std::move(req), boost::asio::use_awaitable);
            if (result) {
                const int status = result->status;
                if (debug) log::debug(kTarget, "HTTPレスポンス受信: status=" + status_with_reason(status));
                if (status >= 200 && status <= 299) {
                    success = std::move(*result);
                    break;
                }
                // Authentication and authorisation failures carry fixed texts and their status,
                // and are never retried.
                if (status == 401) {
                    log::error(kTarget, "認証エラー: 401 Unauthorized");
                    co_return std::unexpected(HttpFailure{"認証に失敗しました。トークンが無効です", status});
                }
                if (status == 403) {
                    log::error(kTarget, "認可エラー: 403 Forbidden");
                    co_return std::unexpected(HttpFailure{"アクセスが拒否されました", status});
                }
                if (status >= 400 && status <= 499) {
                    std::string text = "クライアントエラー: " + status_with_reason(status);
                    log::error(kTarget, text);
                    co_return std::unexpected(HttpFailure{std::move(text), status});
                }
                // Every status that is not 2xx or 4xx, including 1xx and 3xx, is treated as a
                // server error and retried.
                std::string text = "サーバーエラー: " + status_with_reason(status);
                log::warn(kTarget, text + " - リトライします");
                last = HttpFailure{std::move(text), status};
            } else {
                failure = std::move(result.error());
            }
        }
        if (failure) {
            std::string text = "リクエストエラー: " + failure->text;
            log::error(kTarget, text);
            if (auto line = kind_line(failure->kind)) log::error(kTarget, *line);
            // A transport failure carries no status, so callers can tell it apart from a reply.
            last = HttpFailure{std::move(text), std::nullopt};
        }
        // Checked after each failed attempt; a cancelled request stops retrying and returns the
        // last failure.
        const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
        if (cancelled != boost::asio::cancellation_type::none) break;
        if (n + 1 < attempts) {
            // The pause grows linearly: with retry_delay 1000 ms the pauses are 1000, 2000, 3000
            // ms, and so on.
            const auto pause = s.options.retry_delay * (n + 1);
            log::info(kTarget, std::to_string(pause.count()) + "ms後にリトライします");
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
            auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            // A wait ended with an error, such as cancellation, also stops the loop.
            if (ec) break;
        }
    }

    if (!success) {
        log::error(kTarget, "全てのリトライが失敗しました: " + last.text);
        co_return std::unexpected(std::move(last));
    }

    log::info(kTarget, "APIレスポンス受信: status=" + std::to_string(success->status));
    // A body read error reported by the transport takes precedence over parsing the text.
    std::expected<json::Value, std::string> parsed =
        success->body_error ? std::expected<json::Value, std::string>(std::unexpect, *success->body_error)
                            : parse_body(success->body);
    if (!parsed) {
        std::string text = "レスポンスの解析に失敗しました: " + parsed.error();
        log::error(kTarget, text);
        co_return std::unexpected(HttpFailure{std::move(text), std::nullopt});
    }
    if (debug) log::debug(kTarget, "レスポンスボディ: " + debug_redacted(*parsed));
    co_return HttpReply{success->status, std::move(*parsed)};
}

// Authorization comes first, then Content-Type, so header_lines never adds a second Content-Type.
Headers bearer_headers(std::string_view token) {
    return Headers{{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};
}

std::expected<ApiClient::Options, std::string> checked(std::string_view base_url) {
    if (!base_url.starts_with("https://")) return std::unexpected("APIサーバーのURLはHTTPS必須です");
    if (auto started = http::ensure_started(); !started) {
        return std::unexpected("HTTPクライアントの作成に失敗しました: " + started.error());
    }
    // Default Options: 30 s timeout, no retries, 1 s delay.
    return ApiClient::Options{};
}

}  // namespace

// Any reply status, including 4xx and 5xx, counts as a result; only a transport failure yields its
// text.
boost::asio::awaitable<std::expected<int, std::string>> status_of_get(std::string url,
                                                                      std::chrono::milliseconds timeout,
                                                                      std::string user_agent) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    http::Request req;
    req.method = "GET";
    req.url = std::move(url);
    req.timeout = timeout;
    req.user_agent = std::move(user_agent);
    req.read_body = false;
    auto result = co_await http::async_perform(std::move(req), boost::asio::use_awaitable);
    if (!result) co_return std::unexpected(std::move(result.error().text));
    co_return result->status;
}

std::string join_url(std::string_view base, std::string_view endpoint) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
    std::string url(base);
    url += '/';
    url += endpoint;
    return url;
}

std::string_view wire_method(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
    }
    // Covers values outside the enum.
    return "GET";
}

std::string without_userinfo(std::string_view url) {
    // curl's own reading of the URL, with the flags its easy interface uses,
    // so that what is logged is where it connects ("https:///user:pw@host"
    // has a login to curl, although the authority looks empty).
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    const std::string text(url);
    if (handle && curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                               CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        bool login = false;
        for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
            char* value = nullptr;
            // Any user, password or options part counts as a login. Each part is then cleared
            // whether or not it was present.
            if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK) login = true;
            curl_free(value);
            curl_url_set(handle.get(), part, nullptr, 0);
        }
        // Unchanged when there is no login, so ordinary URLs log as written.
        if (!login) return text;
        char* rebuilt = nullptr;
        // Rebuilt by curl from the remaining parts, so its normalised form can differ from the
        // input.
        if (curl_url_get(handle.get(), CURLUPART_URL, &rebuilt, 0) == CURLUE_OK) {
            std::string out(rebuilt);
            curl_free(rebuilt);
            return out;
        }
    }
    // Not a URL to curl, so nothing connects to it; still show no login:
    // drop everything between the scheme and the last "@" (a password may
    // hold "/", "?" or "#", so the authority's end cannot be trusted here).
    const auto colon = url.find(':');
    // Fallback scheme test: a letter followed by letters, digits, "+", "-" or ".".
    const auto scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
    const bool has_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                            std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                                return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                            });
    // Without a valid scheme, the cut starts at position 0, so everything before the last "@" is
    // dropped.
    const auto start = has_scheme ? url.find_first_not_of('/', colon + 1) : 0;
    const auto at = url.rfind('@');
    // Left unchanged when there is no "@", when nothing follows the scheme, or when the last "@"
    // lies before the authority starts.
    if (start == std::string_view::npos || at == std::string_view::npos || at < start) return text;
    return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

std::string status_with_reason(int status) {
    struct Entry {
        int code;
        std::string_view phrase;
    };
    static constexpr Entry kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    std::string out = std::to_string(status);
    while (out.size() < 3) out.insert(out.begin(), '0');
    out += ' ';
    // Linear search; the first matching code wins.
    for (const auto& e : kPhrases) {
        if (e.code == status) {
            out += e.phrase;
            return out;
        }
    }
    out += "<unknown status code>";
    return out;
}

std::string debug_redacted(const json::Value& v) {
    std::string out;
    render(out, v, 0);
    return out;
}

// Uses the default Options returned by checked.
std::expected<ApiClient, std::string> ApiClient::create(std::string base_url) {
    auto options = checked(base_url);
    if (!options) return std::unexpected(std::move(options.error()));
    return ApiClient(std::move(base_url), *options);
}

#ifdef WENDREL_TEST_HOOKS
// Runs the same URL and start-up checks, then keeps the caller's options.
std::expected<ApiClient, std::string> ApiClient::create_for_test(std::string base_url, Options options) {
    if (auto checked_options = checked(base_url); !checked_options) {
        return std::unexpected(std::move(checked_options.error()));
    }
    return ApiClient(std::move(base_url), options);
}
#endif

boost::asio::awaitable<HttpResult> ApiClient::send_request(HttpMethod method, std::string_view endpoint,
                                                           Headers headers, std::optional<json::Value> body) const {
    // The awaitable starts nothing until awaited, and by then it owns its copies.
    return run_request(Settings{base_url_, options_}, method, std::string(endpoint), std::move(headers),
                       std::move(body));
}

boost::asio::awaitable<HttpResult> ApiClient::get_with_auth(std::string_view endpoint, std::string_view token) const {
    return send_request(HttpMethod::Get, endpoint, bearer_headers(token), std::nullopt);
}

boost::asio::awaitable<HttpResult> ApiClient::post_json(std::string_view endpoint, std::string_view token,
                                                        json::Value body) const {
    return send_request(HttpMethod::Post, endpoint, bearer_headers(token), std::move(body));
}

boost::asio::awaitable<HttpResult> ApiClient::put_json(std::string_view endpoint, std::string_view token,
                                                       json::Value body) const {
    return send_request(HttpMethod::Put, endpoint, bearer_headers(token), std::move(body));
}

boost::asio::awaitable<HttpResult> ApiClient::delete_with_auth(std::string_view endpoint,
                                                               std::string_view token) const {
    return send_request(HttpMethod::Delete, endpoint, bearer_headers(token), std::nullopt);
}

boost::asio::awaitable<std::expected<int, std::string>> ApiClient::health_get(std::string url) const {
    // Reuses this client's timeout and user agent but not its base URL or retry settings.
    return status_of_get(std::move(url), options_.timeout, std::string(kUserAgent));
}

}  // namespace wendrel::shared
