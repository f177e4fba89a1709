#include "features/oauth/server.h"

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <list>
#include <system_error>

#include "shared/log.h"
#include "shared/runtime.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using ErrorCode = boost::system::error_code;

namespace detail {
struct ResultChannel {
    explicit ResultChannel(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(ErrorCode, CallbackResult)> channel;
};
struct StopChannel {
    explicit StopChannel(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(ErrorCode)> channel;
};
struct TaskEnd {
    explicit TaskEnd(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    // An empty text for a normal end, else the failure's.
    asio::experimental::concurrent_channel<void(ErrorCode, std::string)> channel;
};
}  // namespace detail

namespace {

constexpr std::string_view kTarget = kServerTarget;
// A browser's GET fits easily; anything larger or slower is not a browser.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

constexpr std::string_view kInfoPage =
    "<html><body><h1>OAuth callback server is running</h1>"
    "<p>このサーバーはOAuth認証のコールバックを待機しています。</p></body></html>";

// Both pages carry nothing of the request, so nothing can be reflected.
#define WENDREL_CALLBACK_PAGE(TITLE, ICON_CLASS, ICON, LINE1, LINE2, FROM, TO, DELAY)                        \
    "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"UTF-8\">\n"                                \
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>" TITLE "</title>\n"  \
    "<style>\n"                                                                                              \
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; display: flex; " \
    "justify-content: center; align-items: center; min-height: 100vh; margin: 0; "                           \
    "background: linear-gradient(135deg, " FROM " 0%, " TO " 100%); color: white; }\n"                        \
    ".container { text-align: center; padding: 2rem; background: rgba(255, 255, 255, 0.1); "                 \
    "border-radius: 10px; backdrop-filter: blur(10px); }\n"                                                  \
    "." ICON_CLASS " { font-size: 4rem; margin-bottom: 1rem; }\n"                                            \
    "h1 { margin: 0 0 1rem 0; font-size: 2rem; }\n"                                                          \
    "p { margin: 0; font-size: 1.1rem; opacity: 0.9; }\n"                                                    \
    "</style>\n</head>\n<body>\n<div class=\"container\">\n<div class=\"" ICON_CLASS "\">" ICON "</div>\n"   \
    "<h1>" TITLE "</h1>\n<p>" LINE1 "<br>" LINE2 "</p>\n</div>\n"                                             \
    "<script>\nsetTimeout(() => {\n  try {\n    window.close();\n  } catch (e) {\n"                            \
    "    console.log('ウィンドウを自動で閉じることができませんでした');\n  }\n}, " DELAY ");\n</script>\n"       \
    "</body>\n</html>\n"

constexpr std::string_view kSuccessPage =
    WENDREL_CALLBACK_PAGE("認証完了", "success-icon", "✅", "認証が正常に完了しました。",
                          "このウィンドウを閉じてアプリに戻ってください。", "#667eea", "#764ba2", "3000");
constexpr std::string_view kErrorPage =
    WENDREL_CALLBACK_PAGE("認証エラー", "error-icon", "❌", "認証中にエラーが発生しました。",
                          "このウィンドウを閉じてアプリに戻り、再度お試しください。", "#ff6b6b", "#ee5a24", "5000");
#undef WENDREL_CALLBACK_PAGE

// Uniform over the range: 32-bit draws above the largest multiple of the
// range's size are drawn again.
std::uint16_t random_port() {
    constexpr std::uint32_t span = kLastPort - kFirstPort + 1;
    constexpr std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() -
                                    std::numeric_limits<std::uint32_t>::max() % span;
    for (;;) {
        std::uint32_t v = 0;
        if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
            if (errno == EINTR) continue;
            std::terminate();  // the kernel always has random bytes once booted
        }
        if (v < limit) return static_cast<std::uint16_t>(kFirstPort + v % span);
    }
}

Response make_response(const Request& request, http::status status, std::string_view type, std::string_view body) {
    Response res{status, request.version()};
    if (!type.empty()) res.set(http::field::content_type, type);
    res.body() = std::string(body);
    return res;
}

std::string or_none(const std::optional<std::string>& v) { return v ? *v : "なし"; }

std::string_view handle_oauth_callback(const CallbackQuery& query, RouteState& state) {
    log::info(kTarget, "コールバックを受信しました: code=" +
                           (query.code ? std::to_string(query.code->size()) : std::string("なし")) +
                           ", state=" + or_none(query.state) + ", error=" + or_none(query.error));
    const auto outcome = state.validator->validate_callback(query);
    CallbackResult result = CallbackValidator::result_of(query, outcome);
    const bool success = result.success;
    const std::optional<CallbackValidationError> kind = result.error_kind;
    const std::string message = result.error_message.value_or("不明なエラー");
    // Anyone on this machine can reach the port: only a callback that names a
    // state of this attempt may end it, and only the first such one reaches
    // its task. A stray gets its page while the attempt waits on.
    if (outcome || outcome.error().for_this_attempt) {
        std::lock_guard lock(state.result_sender->mutex);
        if (auto sender = std::exchange(state.result_sender->sender, std::nullopt)) {
            if (!sender->send(std::move(result))) log::error(kTarget, "コールバック結果の送信に失敗しました: SendError { .. }");
        }
    }
    if (success) {
        log::info(kTarget, "認証コードを正常に受信しました");
        return kSuccessPage;
    }
    log::warn(kTarget, "コールバック検証エラー: Some(" + std::string(name_of(*kind)) + ") - " + message);
    return kErrorPage;
}

// The connections one listener holds, oldest first. A browser needs a few;
// at the cap the oldest that has not sent a whole request yet goes, so idle
// sockets can neither use up the process's descriptors nor keep the
// browser's callback out.
class Connections {
public:
    static constexpr std::size_t kMax = 32;

    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
        boost::beast::tcp_stream stream;  // used on its own strand only
        bool whole = false;               // under the set's mutex
    };

    // Takes `c` in; answers the connection to close to make room: an idle
    // one, or `c` itself when every held one is being answered.
    std::shared_ptr<Connection> admit(std::shared_ptr<Connection> c) {
        std::lock_guard lock(mutex_);
        std::shared_ptr<Connection> out;
        if (open_.size() >= kMax) {
            const auto idle = std::ranges::find_if(open_, [](const auto& held) { return !held->whole; });
            if (idle == open_.end()) return c;
            out = std::move(*idle);
            open_.erase(idle);
        }
        open_.push_back(std::move(c));
        return out;
    }

    // After its request was read: false when it was pushed out meanwhile.
    bool mark_whole(const Connection& c) {
        std::lock_guard lock(mutex_);
        const auto held = find(c);
        if (held == open_.end()) return false;
        (*held)->whole = true;
        return true;
    }

    void leave(const Connection& c) {
        std::lock_guard lock(mutex_);
        if (const auto held = find(c); held != open_.end()) open_.erase(held);
    }

private:
    std::list<std::shared_ptr<Connection>>::iterator find(const Connection& c) {
        return std::ranges::find_if(open_, [&](const auto& held) { return held.get() == &c; });
    }

    std::mutex mutex_;
    std::list<std::shared_ptr<Connection>> open_;
};

// Reads one request, answers it and closes: a browser opens a new connection
// for anything else.
asio::awaitable<void> serve_connection(std::shared_ptr<Connections> connections,
                                       std::shared_ptr<Connections::Connection> c, RouteState state,
                                       std::chrono::milliseconds timeout) {
    struct Leave {
        Connections& set;
        const Connections::Connection& c;
        ~Leave() { set.leave(c); }
    } leave{*connections, *c};
    boost::beast::tcp_stream& stream = c->stream;
    stream.expires_after(timeout);
    boost::beast::flat_buffer buffer(kMaxRequestHead);
    http::request_parser<http::empty_body> parser;
    limit_request_parser(parser);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (read_error) co_return;  // not an HTTP request we take, or pushed out: no answer
    if (!connections->mark_whole(*c)) co_return;

    Response res = answer_request(parser.get(), state);
    res.keep_alive(false);
    res.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (!write_error) {
        ErrorCode ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// Out of descriptors or memory: passing, once other connections let go.
bool out_of_resources(const ErrorCode& error) {
    if (error.category() != boost::system::system_category()) return false;
    const int e = error.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Ends with the error that stopped the accepting, or normally when cancelled.
asio::awaitable<std::optional<std::string>> accept_loop(tcp::acceptor& acceptor, RouteState state,
                                                        std::chrono::milliseconds request_timeout) {
    constexpr std::chrono::milliseconds kPause{100};
    auto connections = std::make_shared<Connections>();
    for (;;) {
        // Each connection on its own strand; it outlives the stop if it must.
        auto strand = asio::make_strand(shared::runtime());
        tcp::socket socket(strand);
        auto [error] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) co_return std::nullopt;
        if (out_of_resources(error)) {
            // The connection waits in the backlog; the browser's must not be refused.
            asio::steady_timer pause(acceptor.get_executor(), kPause);
            auto [stopped] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (stopped == asio::error::operation_aborted) co_return std::nullopt;
            continue;
        }
        if (error) co_return error.message();
        auto c = std::make_shared<Connections::Connection>(std::move(socket));
        if (auto out = connections->admit(c)) {
            asio::post(out->stream.get_executor(), [out] { out->stream.close(); });
            if (out == c) continue;
        }
        asio::co_spawn(strand, serve_connection(connections, std::move(c), state, request_timeout), asio::detached);
    }
}

asio::awaitable<void> run_callback_server(tcp::acceptor acceptor, RouteState state,
                                          std::shared_ptr<detail::StopChannel> stop,
                                          std::chrono::milliseconds request_timeout) {
    auto outcome = co_await (stop->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             accept_loop(acceptor, std::move(state), request_timeout));
    if (outcome.index() == 0) {
        // Fired, or its sender dropped: the same for the listener.
        log::info(kTarget, "シャットダウンシグナルを受信しました");
    } else if (const auto& failure = std::get<1>(outcome)) {
        log::error(kTarget, "サーバーエラー: " + *failure);
    }
}

// Binds 127.0.0.1:port; the error is the text of a failed try.
std::expected<tcp::acceptor, std::string> bind_loopback(asio::any_io_executor ex, std::uint16_t port) {
    tcp::acceptor acceptor(std::move(ex));
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    ErrorCode ec;
    // SO_REUSEADDR only: it passes a port in TIME_WAIT but never a live
    // listener, unlike SO_REUSEPORT, which would share the callback.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) return acceptor;
    return std::unexpected("ポート" + std::to_string(port) + "へのバインドに失敗しました: " + ec.message());
}

}  // namespace

// --- channels --------------------------------------------------------------------

ResultSender::ResultSender(std::shared_ptr<detail::ResultChannel> channel) : channel_(std::move(channel)) {}

ResultSender::~ResultSender() {
    if (channel_ && !sent_) channel_->channel.close();
}

bool ResultSender::send(CallbackResult result) {
    sent_ = true;
    // Room for one, and only one send ever: full cannot happen, so false means closed.
    return channel_->channel.try_send(ErrorCode{}, std::move(result));
}

ResultReceiver::ResultReceiver(std::shared_ptr<detail::ResultChannel> channel) : channel_(std::move(channel)) {}

ResultReceiver::~ResultReceiver() {
    if (channel_) channel_->channel.close();
}

asio::awaitable<std::expected<CallbackResult, ResultReceiver::Failure>> ResultReceiver::receive(
    std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto outcome = co_await (channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::unexpected(Failure::TimedOut);
    auto [error, result] = std::move(std::get<0>(outcome));
    if (error) co_return std::unexpected(Failure::Closed);
    co_return std::move(result);
}

StopSender::StopSender(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}

StopSender::~StopSender() {
    if (channel_) channel_->channel.close();
}

void StopSender::fire() {
    if (!channel_) return;
    channel_->channel.try_send(ErrorCode{});
    channel_.reset();
}

asio::awaitable<std::optional<std::optional<std::string>>> ServeTask::wait_for_end(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto outcome = co_await (end_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::nullopt;
    auto [error, failure] = std::move(std::get<0>(outcome));
    if (error) co_return std::optional<std::string>(error.message());
    if (failure.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(failure));
}

// --- the listener ------------------------------------------------------------------

std::string_view callback_success_page() { return kSuccessPage; }
std::string_view callback_error_page() { return kErrorPage; }

std::pair<RouteState, ResultReceiver> make_route_state(CallbackValidator::Clock clock) {
    auto channel = std::make_shared<detail::ResultChannel>(shared::runtime().get_executor());
    RouteState state{std::make_shared<CallbackValidator>(std::move(clock)),
                     std::make_shared<RouteState::SenderSlot>()};
    state.result_sender->sender.emplace(channel);
    return {std::move(state), ResultReceiver(std::move(channel))};
}

void limit_request_parser(http::request_parser<http::empty_body>& parser) {
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
}

Response answer_request(const Request& request, RouteState& state) {
    const std::string_view target = request.target();
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    const bool get = request.method() == http::verb::get;

    if (path != "/" && path != "/callback") return make_response(request, http::status::not_found, {}, {});
    if (!get) {
        Response res = make_response(request, http::status::method_not_allowed, {}, {});
        res.set(http::field::allow, "GET");
        return res;
    }
    if (path == "/") return make_response(request, http::status::ok, "text/html; charset=utf-8", kInfoPage);

    auto parsed = parse_callback_query(query);
    if (!parsed) {
        return make_response(request, http::status::bad_request, "text/plain; charset=utf-8",
                             "Failed to deserialize query string: " + parsed.error());
    }
    return make_response(request, http::status::ok, "text/html; charset=utf-8", handle_oauth_callback(*parsed, state));
}

std::expected<CallbackServer, std::string> start_callback_server(ServerOptions options) {
    const auto draw = options.draw_port ? options.draw_port : std::function<std::uint16_t()>(random_port);
    for (int tries = 0; tries < kBindTries; ++tries) {
        const std::uint16_t port = draw();
        auto [state, receiver] = make_route_state(options.clock);
        auto stop = std::make_shared<detail::StopChannel>(shared::runtime().get_executor());
        // The serve task's socket work runs on one strand, so the stop and the
        // accepting never touch the acceptor at once.
        auto strand = asio::make_strand(shared::runtime());
        auto acceptor = bind_loopback(strand, port);
        if (!acceptor) {
            log::warn(kTarget, "ポート" + std::to_string(port) + "での起動に失敗: " + acceptor.error());
            continue;  // everything of this try goes with it
        }
        auto end = std::make_shared<detail::TaskEnd>(shared::runtime().get_executor());
        CallbackServer server{StopSender(stop), std::move(receiver), ServeTask(end), state.validator, port};
        asio::co_spawn(strand, run_callback_server(std::move(*acceptor), std::move(state), std::move(stop),
                                           options.request_timeout),
                       [end](std::exception_ptr e) {
                           std::string failure;
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& x) {
                                   failure = x.what();
                               } catch (...) {
                                   failure = "unknown failure";
                               }
                               if (failure.empty()) failure = "unknown failure";
                           }
                           end->channel.try_send(ErrorCode{}, std::move(failure));
                       });
        log::info(kTarget, "コールバックサーバーをポート" + std::to_string(port) + "で起動しました");
        return server;
    }
    return std::unexpected(std::to_string(kBindTries) + "回の試行後もサーバーの起動に失敗しました");
}

asio::awaitable<std::expected<void, std::string>> stop_callback_server(CallbackServer server,
                                                                     std::chrono::milliseconds wait) {
    log::info(kTarget, "コールバックサーバーを停止しています...");
    if (server.shutdown_sender) {
        server.shutdown_sender->fire();
        server.shutdown_sender.reset();
    }
    auto task = std::exchange(server.serve_task, std::nullopt);
    if (!task) co_return std::expected<void, std::string>{};
    const auto end = co_await task->wait_for_end(wait);
    if (!end) {
        const std::string text = "サーバー停止がタイムアウトしました";
        log::warn(kTarget, text);
        co_return std::unexpected(text);
    }
    if (*end) log::warn(kTarget, "サーバー停止中にエラーが発生しました: " + **end);
    else log::info(kTarget, "サーバーが正常に停止しました");
    co_return std::expected<void, std::string>{};
}

}  // namespace wendrel::features::oauth
