// The one client for the maker's two services over HTTPS: URL join, request
// log lines, attempt loop, and every outcome other than a 2xx JSON reply
// turned into one Japanese error text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/http_engine.h"
#include "shared/json.h"

namespace wendrel::shared {

enum class HttpMethod { Get, Post, Put, Delete };

// Ordered (name, value) pairs; a later pair never replaces an earlier one.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;  // 200-299
    json::Value body;
};

struct HttpFailure {
    std::string text;
    // The reply status when a status caused the failure (so a caller can tell a 404).
    std::optional<int> status;
};

using HttpResult = std::expected<HttpReply, HttpFailure>;

class ApiClient {
public:
    struct Options {
        std::chrono::milliseconds timeout{30000};
        std::uint32_t max_retries = 0;
        std::chrono::milliseconds retry_delay{1000};
    };

    // "APIサーバーのURLはHTTPS必須です" unless the URL begins with "https://".
    static std::expected<ApiClient, std::string> create(std::string base_url);
#ifdef WENDREL_TEST_HOOKS
    static std::expected<ApiClient, std::string> create_for_test(std::string base_url, Options options);
#endif

    const std::string& base_url() const { return base_url_; }
    std::chrono::milliseconds retry_delay() const { return options_.retry_delay; }
    std::uint32_t max_retries() const { return options_.max_retries; }

    // The returned awaitable owns copies of everything it needs; the client
    // and the arguments may go away before it is awaited.
    boost::asio::awaitable<HttpResult> send_request(HttpMethod method, std::string_view endpoint,
                                                    Headers headers,
                                                    std::optional<json::Value> body) const;

    // Authorization "Bearer <token>" then Content-Type "application/json".
    boost::asio::awaitable<HttpResult> get_with_auth(std::string_view endpoint, std::string_view token) const;
    boost::asio::awaitable<HttpResult> post_json(std::string_view endpoint, std::string_view token,
                                                 json::Value body) const;
    boost::asio::awaitable<HttpResult> put_json(std::string_view endpoint, std::string_view token,
                                                json::Value body) const;
    boost::asio::awaitable<HttpResult> delete_with_auth(std::string_view endpoint, std::string_view token) const;

    // A plain GET of a full URL with this client's transport settings: no log
    // lines, one attempt, body not read. The reply status, or the transport's text.
    boost::asio::awaitable<std::expected<int, std::string>> health_get(std::string url) const;

private:
    ApiClient(std::string base_url, Options options) : base_url_(std::move(base_url)), options_(options) {}

    std::string base_url_;
    Options options_;
};

// A plain GET of a full URL: no log lines, one attempt, body not read. The
// reply status, or the transport's text.
boost::asio::awaitable<std::expected<int, std::string>> status_of_get(std::string url,
                                                                      std::chrono::milliseconds timeout,
                                                                      std::string user_agent);

// Base without trailing "/", one "/", endpoint without leading "/"; nothing escaped.
std::string join_url(std::string_view base, std::string_view endpoint);
// "GET", "POST", "PUT", "DELETE".
std::string_view wire_method(HttpMethod method);
// The URL without the login (user, password, options) that libcurl would
// send, for log and output lines: a base URL may come from a file. A URL
// with no login comes back as written.
std::string without_userinfo(std::string_view url);
// "404 Not Found"; codes without a standard phrase get "<unknown status code>".
std::string status_with_reason(int status);
// The debug form of a JSON value with credential members shown as their length only.
std::string debug_redacted(const json::Value& v);

}  // namespace wendrel::shared
