// The loopback listener of one sign-in attempt: plain HTTP on 127.0.0.1, a
// port drawn from 8000 to 9000, the routes GET / and GET /callback, and the
// one-slot channel that carries the attempt's CallbackResult to the task
// that waits for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "features/oauth/callback_validator.h"

namespace wendrel::features::oauth {

inline constexpr std::string_view kServerTarget = "tidewell_lib::features::oauth::server";
inline constexpr std::uint16_t kFirstPort = 8000;
inline constexpr std::uint16_t kLastPort = 9000;
inline constexpr int kBindTries = 10;
inline constexpr std::chrono::milliseconds kStopWait{5000};

namespace detail {
struct ResultChannel;
struct StopChannel;
struct TaskEnd;
}  // namespace detail

// The route's end of the result channel: one send at most. Dropped unsent, it
// closes the channel, so the receiver learns that nothing will come.
class ResultSender {
public:
    explicit ResultSender(std::shared_ptr<detail::ResultChannel> channel);
    ResultSender(ResultSender&&) noexcept = default;
    ResultSender& operator=(ResultSender&&) = delete;
    ~ResultSender();

    // False when the receiving side is gone.
    bool send(CallbackResult result);

private:
    std::shared_ptr<detail::ResultChannel> channel_;
    bool sent_ = false;
};

// The waiting task's end. Dropping it makes a later send fail.
class ResultReceiver {
public:
    explicit ResultReceiver(std::shared_ptr<detail::ResultChannel> channel);
    ResultReceiver(ResultReceiver&&) noexcept = default;
    ResultReceiver& operator=(ResultReceiver&&) = delete;
    ~ResultReceiver();

    enum class Failure { Closed, TimedOut };
    // The one result, or why there is none: every sender gone, or `wait` passed.
    boost::asio::awaitable<std::expected<CallbackResult, Failure>> receive(std::chrono::milliseconds wait);

private:
    std::shared_ptr<detail::ResultChannel> channel_;
};

// Fires the listener's stop once; dropped unfired, it stops the listener too.
class StopSender {
public:
    explicit StopSender(std::shared_ptr<detail::StopChannel> channel);
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&&) = delete;
    ~StopSender();

    void fire();

private:
    std::shared_ptr<detail::StopChannel> channel_;
};

// The serve task's end, as its starter sees it.
class ServeTask {
public:
    explicit ServeTask(std::shared_ptr<detail::TaskEnd> end) : end_(std::move(end)) {}

    // nullopt when `wait` passed; otherwise how it ended: the failure's text,
    // or nullopt inside for a normal end.
    boost::asio::awaitable<std::optional<std::optional<std::string>>> wait_for_end(std::chrono::milliseconds wait);

private:
    std::shared_ptr<detail::TaskEnd> end_;
};

// What the routes of one listener share: the validator and the result
// channel's sending end, which the first callback takes out.
struct RouteState {
    std::shared_ptr<CallbackValidator> validator;
    struct SenderSlot {
        std::mutex mutex;
        std::optional<ResultSender> sender;
    };
    std::shared_ptr<SenderSlot> result_sender;
};

// One listener, owned by the sign-in command and then by its completion task.
struct CallbackServer {
    std::optional<StopSender> shutdown_sender;
    std::optional<ResultReceiver> result_receiver;
    std::optional<ServeTask> serve_task;
    std::shared_ptr<CallbackValidator> validator;
    std::uint16_t port = 0;
};

struct ServerOptions {
    // Where the tries draw their port; empty: uniformly from 8000 to 9000
    // with the kernel's random generator.
    std::function<std::uint16_t()> draw_port;
    CallbackValidator::Clock clock = time::now;
    // How long one connection may take to send its request.
    std::chrono::milliseconds request_timeout{10000};
};

// Up to ten tries, each with a freshly drawn port and fresh objects. Fails
// with "10回の試行後もサーバーの起動に失敗しました".
std::expected<CallbackServer, std::string> start_callback_server(ServerOptions options = {});

// Fires the stop and waits up to `wait` for the serve task; fails with
// "サーバー停止がタイムアウトしました" (the task is then left running).
boost::asio::awaitable<std::expected<void, std::string>> stop_callback_server(CallbackServer server,
                                                                            std::chrono::milliseconds wait = kStopWait);

// The listener's answer to one request; hands at most one CallbackResult to
// the attempt's task. Apart from that, a pure function of the request.
using Request = boost::beast::http::request<boost::beast::http::empty_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
Response answer_request(const Request& request, RouteState& state);
// The limits the listener reads a request with: a head no larger than a
// browser's and no body.
void limit_request_parser(boost::beast::http::request_parser<boost::beast::http::empty_body>& parser);

// A fresh route state with a new validator and result channel, and the
// receiving end of that channel.
std::pair<RouteState, ResultReceiver> make_route_state(CallbackValidator::Clock clock = time::now);

// The pages the browser gets back from /callback.
std::string_view callback_success_page();
std::string_view callback_error_page();

}  // namespace wendrel::features::oauth
