// The one frame every record-service command runs around its request: base
// URL, client, service token, request, reply read into the command's record.
// The commands differ only in the flags and texts of `Frame` and in how a
// failed request ends them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "shared/api_client.h"
#include "shared/json.h"

namespace wendrel::features::record {

inline constexpr std::string_view kRecordTarget = "tidewell_lib::features::record::commands";
inline constexpr std::string_view kCategoryTarget = "tidewell_lib::features::category::commands";

inline constexpr std::string_view kTokenKey = "api_jwt_token";

struct Frame {
    std::string_view target;
    // "使用するAPI URL" and "APIクライアント作成成功" lines.
    bool log_url_and_client = false;
    // An empty token fails the call instead of going out.
    bool refuse_empty_token = false;
    bool log_token_length = false;
    // Whether the token looks like a JWT (three dot-separated pieces).
    bool log_token_shape = false;

    shared::HttpMethod method = shared::HttpMethod::Get;
    std::string endpoint;           // relative to the base URL
    std::optional<json::Value> body;  // POST and PUT
    bool log_body = false;

    std::string_view request_failure_log;  // ERROR prefix before the failure text
    std::string_view reply_log;            // INFO prefix before the status
    bool log_reply_body = false;
    // The parse failure text carries the body (debug form, credentials redacted).
    bool parse_text_with_body = false;
};

// Why the exchange ended without a reply.
struct Stop {
    std::string text;
    bool request_failed = false;  // false: before anything was sent
};

// Steps from the base URL to the request: the 2xx JSON reply, or why not.
// `frame` must live until the awaitable is done (await it at once).
boost::asio::awaitable<std::expected<shared::HttpReply, Stop>> exchange(const Frame& frame);

// The parse failure text for `reader_message`, logged at ERROR.
std::string parse_failure(const Frame& frame, const shared::HttpReply& reply, std::string_view reader_message);

// One command's whole call after its start log and argument check.
template <class R>
struct Call {
    Frame frame;
    std::expected<R, std::string> (*read)(const json::Value&) = nullptr;
    // How a failed request ends the call; empty: the call fails with the text.
    std::function<R(std::string failure)> failure_reply;
    // Runs on a read record before it is answered (log lines).
    std::function<void(const R&)> on_read;
};

#pragma GCC diagnostic push
// g++ 12 takes asio's aligned frame allocation and its matching delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class R>
boost::asio::awaitable<std::expected<R, std::string>> run(Call<R> call) {
    auto reply = co_await exchange(call.frame);
    if (!reply) {
        if (reply.error().request_failed && call.failure_reply) co_return call.failure_reply(std::move(reply.error().text));
        co_return std::unexpected(std::move(reply.error().text));
    }
    auto read = call.read(reply->body);
    if (!read) co_return std::unexpected(parse_failure(call.frame, *reply, read.error()));
    if (call.on_read) call.on_read(*read);
    co_return std::move(*read);
}
#pragma GCC diagnostic pop

}  // namespace wendrel::features::record
