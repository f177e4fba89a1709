// The process-wide HTTPS transport: one thread drives every transfer through a
// libcurl multi handle, and each outcome is posted back to the executor of
// whoever awaits it, so no runtime worker sits blocked on the network.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/runtime.h"

namespace wendrel::shared {

#ifdef WENDREL_TEST_HOOKS
// Test builds only: an extra CA (PEM) trusted by every later transfer; empty
// goes back to the system roots alone. Without a call, WENDREL_TEST_CA_FILE is
// read once at first use.
void set_test_trust(std::string ca_pem);
// Test builds only: CURLOPT_CONNECT_TO entries ("host:port:connect-host:connect-port")
// so fixed host names reach loopback fakes. Without a call,
// WENDREL_TEST_CONNECT_TO (comma-separated) is read once at first use.
void set_test_connect_to(std::vector<std::string> entries);
#endif

namespace http {

// How a transfer failed before a final reply head arrived.
enum class FailureKind { Timeout, Connect, Send, Body, Decode, Build, Other };

struct Request {
    std::string method;  // "GET", "POST", "PUT", "DELETE", "HEAD" (the head only)
    std::string url;
    std::vector<std::string> header_lines;  // "Name: value", already checked
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{30000};  // whole transfer, head and body
    std::string user_agent;
    // false: stop once the head is in, whatever the status.
    bool read_body = true;
    // Also read the body of a reply outside 2xx (a peer's own error text).
    bool read_error_body = false;
    // Streams a 2xx body: each chunk goes here (on the engine thread, with the
    // stated total length when the reply has one) instead of into `body`, so
    // no size limit applies; false stops the transfer.
    std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> on_body_chunk;
    // Zero leaves libcurl's default. Slower than `low_speed_bytes` per second
    // for `low_speed_time` ends the transfer, for downloads too long for `timeout`.
    std::chrono::milliseconds connect_timeout{0};
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Follows up to 10 redirects (https only); the reply is the last head's.
    // Off: a 3xx is the reply.
    bool follow_redirects = false;
};

// A final reply head arrived. The body is read only for 2xx, or for any
// status with `read_error_body` (and only when asked); `body_error` says why
// a wanted body could not be read whole.
struct Response {
    int status = 0;
    std::string body;
    std::optional<std::string> body_error;
};

struct TransportError {
    FailureKind kind = FailureKind::Other;
    std::string text;  // worded like an ordinary HTTP client's error
};

using Result = std::expected<Response, TransportError>;

// Largest 2xx body kept in memory.
inline constexpr std::size_t kMaxBody = 16u * 1024u * 1024u;

// Starts the engine on first call; the reason when it cannot run.
std::expected<void, std::string> ensure_started();

namespace detail {

struct Transfer;
using Done = std::move_only_function<void(Result)>;

// Builds the transfer; a request that cannot be built completes at submit.
std::shared_ptr<Transfer> prepare(Request request, Done done);
void submit(const std::shared_ptr<Transfer>& t);
// Safe from any thread, also after completion.
void cancel(const std::shared_ptr<Transfer>& t);

boost::asio::any_io_executor fallback_executor();

}  // namespace detail

// Performs one request. Completes with void(Result) on the handler's executor.
// A cancellation signal (terminal/partial/total) abandons the transfer.
template <class CompletionToken>
auto async_perform(Request request, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(Result)>(
        [](auto handler, Request request) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto work = boost::asio::make_work_guard(
                boost::asio::get_associated_executor(handler, detail::fallback_executor()));
            auto t = detail::prepare(
                std::move(request),
                [h = std::move(handler), work = std::move(work), slot](Result r) mutable {
                    auto ex = work.get_executor();
                    boost::asio::post(ex, [h = std::move(h), r = std::move(r), slot]() mutable {
                        if (slot.is_connected()) slot.clear();
                        std::move(h)(std::move(r));
                    });
                    work.reset();
                });
            // Before submitting, so a fast completion cannot race the assignment.
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<detail::Transfer>(t)](boost::asio::cancellation_type type) {
                    if (type == boost::asio::cancellation_type::none) return;
                    if (auto strong = weak.lock()) detail::cancel(strong);
                });
            }
            detail::submit(t);
        },
        token, std::move(request));
}

}  // namespace http
}  // namespace wendrel::shared
