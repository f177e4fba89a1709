// Google sign-in against the fake authentication service over loopback TLS,
// with a stand-in for the browser: the loopback listener (routes, limits,
// ports, stop), the start command, the completion task and its events, and
// the web-view exchange. The secure store lives in a temp folder per test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/oauth/api_client.h"
#include "features/oauth/server.h"
#include "features/oauth/sign_in.h"
#include "shared/json.h"
#include "shared/platform.h"
#include "shared/secure_storage.h"
#include "shared/text.h"
#include "store_fixture.h"
#include "support/fake_auth_service.h"
#include "support/fake_browser.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel::features::oauth;
namespace support = wendrel::testing;
namespace json = wendrel::json;
namespace platform = wendrel::platform;
using support::AuthRoute;
using support::Consent;
using support::FakeAuthService;
using support::FakeReply;
using support::LogCapture;
using support::run_task;
using support::ScopedEnv;
using wendrel::shared::SecureStorage;

// Pointer to the one fake service, set by ServiceEnvironment::SetUp before any test runs and
// cleared in TearDown. service() dereferences it without a check, so it is usable only between
// those two calls.
support::FakeAuthService* g_service = nullptr;
FakeAuthService& service() { return *g_service; }

// One fake service for the whole binary: the base URLs are fixed once per process.
class ServiceEnvironment : public ::testing::Environment {
public:
    // The order matters. Loopback HTTPS is arranged before the service exists. AUTH_API_URL is
    // pointed at the service's base URL, and only then is reset_api_urls_for_tests called, so what
    // it resets comes from this service.
    void SetUp() override {
        support::use_loopback_https();
        g_service = new FakeAuthService;
        ::setenv("AUTH_API_URL", g_service->base_url().c_str(), 1);
        reset_api_urls_for_tests();
    }
    void TearDown() override {
        delete g_service;
        g_service = nullptr;
    }
};
// Registering during static initialisation hands the environment to gtest, which owns and deletes
// it. The returned pointer is kept only so that the call runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// --- plain sockets, for what a browser never sends ---------------------------------

int connect_to(const char* address, int port) {
    // Opens a blocking IPv4 TCP connection to a dotted address. It returns the descriptor, which
    // the caller must close, or -1 when connect fails; in that case the socket is closed first.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes, or nullopt when it is still
// open after `wait`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds wait) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The time left is recomputed on every pass, so poll never waits past the overall
        // deadline. Once the deadline has passed the result is nullopt, even if bytes are pending.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A poll time-out or an interrupted poll returns to the deadline check without reading
        // anything.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of 0 (orderly close) or an error returns what was gathered so far. An empty
        // string therefore means the peer closed without replying, which differs from nullopt
        // (still open).
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends raw bytes in one write and waits for the peer to close. Nullopt means either the connect
// failed or the connection stayed open past `wait`. It is used for requests a browser never makes,
// such as POST or an oversized head.
std::optional<std::string> exchange(int port, const std::string& bytes, std::chrono::milliseconds wait = 5s) {
    const int fd = connect_to("127.0.0.1", port);
    if (fd < 0) return std::nullopt;
    (void)!::write(fd, bytes.data(), bytes.size());
    auto reply = read_until_closed(fd, wait);
    ::close(fd);
    return reply;
}

// A port nothing listens on right now.
int free_port() {
    // Binding to port 0 lets the kernel pick an unused loopback port, and getsockname reads it
    // back before the socket closes. The port is known to be free only at that moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A listening socket that keeps its port taken while it lives.
class TakenPort {
public:
    // Binds to a kernel-chosen loopback port and listens on it, so any later bind to that port
    // fails with EADDRINUSE until the destructor closes the socket. port_ is read back with
    // getsockname.
    TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 1);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    // The listening descriptor that holds the port; the destructor closes it.
    int fd_;
    std::uint16_t port_ = 0;
};

// No listener holds the port (connections that were served may linger on it).
bool can_listen_on(std::uint16_t port) {
    // SO_REUSEADDR lets bind succeed past connections left in TIME_WAIT by served requests. Only a
    // live listener on the port makes it fail. The probe socket is closed before returning.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// Waits until `done` holds, up to `wait`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait = 5s) {
    // Checks `done` before the deadline, so a condition already true returns at once without
    // sleeping. Otherwise it polls every 10 ms and gives up once the deadline has passed.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string url_of(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// --- the listener ----------------------------------------------------------------

class ListenerTest : public ::testing::Test {
protected:
    // Runs stop_callback_server to completion and ignores its result. Tests that care about the
    // result call it themselves.
    void stop(CallbackServer server) { (void)run_task(stop_callback_server(std::move(server))); }
};

TEST_F(ListenerTest, AnswersItsRoutesAndNothingElse) {
    // The listener picks its own port; the test requires it to lie within kFirstPort..kLastPort,
    // bounds included.
    auto server = start_callback_server();
    ASSERT_TRUE(server.has_value()) << server.error();
    const int port = server->port;
    EXPECT_GE(port, kFirstPort);
    EXPECT_LE(port, kLastPort);

    // The bare root and a root with a repeated code parameter get the same status page. The root
    // ignores its query, so the duplicate that /callback refuses is harmless here.
    for (const std::string path : {"/", "/?code=1&code=2"}) {
        const auto info = support::http_get(url_of(port, path));
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_EQ(info->status, 200);
        EXPECT_EQ(info->content_type, "text/html; charset=utf-8");
        EXPECT_EQ(info->body,
                  "<html><body><h1>OAuth callback server is running</h1><p>このサーバーはOAuth認証のコールバックを"
                  "待機しています。</p></body></html>");
    }
    const auto other = support::http_get(url_of(port, "/callback/x"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 404);
    EXPECT_EQ(other->body, "");

    // "co%64e" percent-decodes to "code" (%64 is 'd'). The duplicate check must run after decoding
    // to catch this as a second code field.
    const auto twice = support::http_get(url_of(port, "/callback?state=a&co%64e=1&code=2"));
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->status, 400);
    EXPECT_EQ(twice->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(twice->body, "Failed to deserialize query string: duplicate field `code`");

    // Sent over a raw socket. A POST to the callback path expects 405 rather than 404: the route
    // exists and only the method is refused.
    const auto post = exchange(port, "POST /callback?code=1&state=s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(post.has_value());
    EXPECT_TRUE(post->starts_with("HTTP/1.1 405 ")) << *post;

    // A refused callback gets the error page, which carries nothing of the request.
    const auto refused = support::http_get(url_of(port, "/callback?code=%3Cb%3Ex&state=nope"));
    // The state "nope" was never registered, so the callback is refused. Its code carries
    // percent-encoded markup, and the page must echo neither the code nor the state.
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(refused->body, callback_error_page());
    EXPECT_EQ(refused->body.find("nope"), std::string::npos);
    stop(std::move(*server));
}

TEST_F(ListenerTest, ListensOnlyOn127001) {
    auto server = start_callback_server();
    ASSERT_TRUE(server.has_value());
    const int other = connect_to("127.0.0.2", server->port);
    EXPECT_LT(other, 0) << "reachable on 127.0.0.2";
    if (other >= 0) ::close(other);
    stop(std::move(*server));
}

TEST_F(ListenerTest, TakenPortsAreRetriedTenTimesAtMost) {
    // `taken` holds one port for the whole test; `free` was unused at the moment it was drawn.
    TakenPort taken;
    const auto free = static_cast<std::uint16_t>(free_port());
    struct Case {
        std::vector<std::uint16_t> draws;  // the last repeats
        std::size_t warnings;
        bool starts;
    };
    // In the first case, two draws hit the taken port and the third succeeds: two warnings, then
    // the start line. In the second case every draw is the taken port: ten warnings and the
    // give-up error.
    const Case cases[] = {{{taken.port(), taken.port(), free}, 2, true}, {{taken.port()}, 10, false}};
    for (const Case& c : cases) {
        LogCapture log;
        std::size_t next = 0;
        ServerOptions options;
        // `next++` steps through the draws, and std::min pins the index at the last entry. For
        // draws {t,t,f} the sequence is t,t,f,f,…, and a one-entry list repeats forever.
        options.draw_port = [&] { return c.draws[std::min(next++, c.draws.size() - 1)]; };
        auto server = start_callback_server(options);
        // The taken port appears twice in each warning: once in the attempt message and once
        // inside the bind error text.
        const std::string failed = "WARN ポート" + std::to_string(taken.port()) + "での起動に失敗: ポート" +
                                   std::to_string(taken.port()) + "へのバインドに失敗しました: Address already in use";
        std::vector<std::string> expected(c.warnings, failed);
        if (c.starts) {
            ASSERT_TRUE(server.has_value()) << server.error();
            EXPECT_EQ(server->port, free);
            expected.push_back("INFO コールバックサーバーをポート" + std::to_string(free) + "で起動しました");
        } else {
            ASSERT_FALSE(server.has_value());
            EXPECT_EQ(server.error(), "10回の試行後もサーバーの起動に失敗しました");
        }
        // The server target's events are compared as a whole list, so their count and order both
        // matter.
        EXPECT_EQ(log.events_of(kServerTarget), expected);
        if (server) stop(std::move(*server));
    }
}

TEST_F(ListenerTest, StopsAtOnceAndFreesThePortWhetherStoppedOrDropped) {
    // Both ways of ending are checked: an explicit stop_callback_server, and destroying the
    // CallbackServer without one.
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "stopped");
        LogCapture log;
        auto server = start_callback_server();
        ASSERT_TRUE(server.has_value());
        const auto port = server->port;
        // A connection accepted before the stop is still answered after it.
        const int early = connect_to("127.0.0.1", port);
        ASSERT_GE(early, 0);
        // A successful GET shows the listener is serving before the stop begins.
        ASSERT_TRUE(eventually([&] { return support::http_get(url_of(port, "/")).has_value(); }));

        const auto started = std::chrono::steady_clock::now();
        if (dropped) {
            // Moving into an optional and resetting it destroys the server with no call to
            // stop_callback_server, so only the destructor's path runs.
            std::optional<CallbackServer> held(std::move(*server));
            held.reset();
        } else {
            const auto stopped = run_task(stop_callback_server(std::move(*server)));
            EXPECT_TRUE(stopped.has_value()) << stopped.error();
        }
        // Either path must return within 5 s, even though `early` is still open and idle.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // The port must become bindable again. can_listen_on tolerates the leftover served
        // connections.
        EXPECT_TRUE(eventually([&] { return can_listen_on(port); }));

        const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        (void)!::write(early, get.data(), get.size());
        const auto late = read_until_closed(early, 5s);
        ::close(early);
        ASSERT_TRUE(late.has_value());
        EXPECT_TRUE(late->starts_with("HTTP/1.1 200 ")) << *late;

        // Stopping logs four lines in order: started, stopping, shutdown signal, stopped. Dropping
        // logs only the started and shutdown-signal lines.
        std::vector<std::string> expected = {"INFO コールバックサーバーをポート" + std::to_string(port) + "で起動しました"};
        if (!dropped) expected.push_back("INFO コールバックサーバーを停止しています...");
        expected.push_back("INFO シャットダウンシグナルを受信しました");
        if (!dropped) expected.push_back("INFO サーバーが正常に停止しました");
        // The last lines may be logged after the stop returns, so the test waits for the count
        // before comparing the whole list.
        EXPECT_TRUE(eventually([&] { return log.events_of(kServerTarget).size() >= expected.size(); }));
        EXPECT_EQ(log.events_of(kServerTarget), expected);
    }
}

TEST_F(ListenerTest, RequestsAreReadWithATimeOutAndASizeLimit) {
    ServerOptions options;
    // A 300 ms request time-out keeps the idle and oversized cases below within their 3 s reads.
    options.request_timeout = 300ms;
    auto server = start_callback_server(options);
    ASSERT_TRUE(server.has_value());
    const int port = server->port;

    // A client that sends nothing is let go, unanswered.
    const int idle = connect_to("127.0.0.1", port);
    ASSERT_GE(idle, 0);
    // An idle client is expected to be closed without a byte of reply, which read_until_closed
    // reports as an empty string, not nullopt.
    EXPECT_EQ(read_until_closed(idle, 3s), std::optional<std::string>(""));
    ::close(idle);

    // A head larger than any browser sends is not read to its end.
    const std::string huge = "GET /?" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(exchange(port, huge, 3s), std::optional<std::string>(""));
    // And the listener goes on serving.
    const auto ok = support::http_get(url_of(port, "/"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200);
    stop(std::move(*server));
}

// Closed by the listener: nothing more will come.
bool closed_by_peer(int fd) {
    // Peeks one byte without blocking, leaving any byte in the buffer. A result of 0 means an
    // orderly close. An error other than EAGAIN/EWOULDBLOCK, such as a reset, also counts as
    // closed. Pending data, or nothing yet, counts as open.
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(ListenerTest, IdleConnectionsBeyondThirtyTwoMakeRoomOldestFirst) {
    auto server = start_callback_server();  // 10 s for a request: closures sooner are the cap's
    ASSERT_TRUE(server.has_value());
    // Registers "st" so that the later callback carrying it is accepted.
    server->validator->register_state("st");
    std::vector<int> idle;
    // 100 idle connections against a cap of 32. With the default request time-out, closures within
    // 3 s can only come from the cap: 100 − 32 = 68 are expected to go.
    for (int i = 0; i < 100; ++i) {
        const int fd = connect_to("127.0.0.1", server->port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const auto closed = [&] {
        std::vector<bool> out;
        for (const int fd : idle) out.push_back(closed_by_peer(fd));
        return out;
    };
    // First waits until at least 68 are closed. Then the exact pattern is checked: the first 68
    // opened are closed, and the last 32 are still open.
    ASSERT_TRUE(eventually([&] { return std::ranges::count(closed(), true) >= 68; }, 3s));
    // 68 trues, then resize pads with false up to 100.
    std::vector<bool> expected(68, true);
    expected.resize(100, false);
    EXPECT_EQ(closed(), expected) << "the 68 oldest go, the 32 newest stay";

    // With the 32 still held, the browser's callback gets through.
    const auto answer = support::http_get(url_of(server->port, "/callback?code=c&state=st"));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->body, callback_success_page());
    // std::exchange moves the receiver out of the server and leaves nullopt in its place, so the
    // test owns the receiver from here on.
    auto receiver = std::exchange(server->result_receiver, std::nullopt);
    const auto got = run_task(receiver->receive(1s));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->success);
    for (const int fd : idle) ::close(fd);
    stop(std::move(*server));
}

TEST_F(ListenerTest, OnlyTheFirstCallbackReachesTheWaitingTaskEvenBeforeItWaits) {
    auto server = start_callback_server();
    ASSERT_TRUE(server.has_value());
    // Both callbacks below carry this one registered state; only their codes differ.
    server->validator->register_state("st");
    // Both answered before anyone waits: the first is kept in the channel's slot.
    const auto first = support::http_get(url_of(server->port, "/callback?code=c1&state=st"));
    const auto second = support::http_get(url_of(server->port, "/callback?code=c2&state=st"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, callback_success_page());
    // The second callback with the same state gets the error page, because only the first is
    // handed to the channel.
    EXPECT_EQ(second->body, callback_error_page());

    auto receiver = std::exchange(server->result_receiver, std::nullopt);
    const auto got = run_task(receiver->receive(1s));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->success);
    EXPECT_EQ(got->code, "c1");
    // A second receive on the same receiver times out after 200 ms: nothing was queued behind the
    // first result.
    const auto nothing_more = run_task(receiver->receive(200ms));
    ASSERT_FALSE(nothing_more.has_value());
    EXPECT_EQ(nothing_more.error(), ResultReceiver::Failure::TimedOut);
    stop(std::move(*server));
}

// --- sign-in -----------------------------------------------------------------------

// The application as the sign-in sees it: a browser that opens addresses and
// the page that hears events.
class FakeHost {
public:
    // Joins every visit thread that open_url started, so no browser visit outlives the host or the
    // references it captured.
    ~FakeHost() {
        for (auto& t : visits_) t.join();
    }

    // What the browser does when an address is opened; nothing by default.
    std::function<void(const std::string& url)> browser;
    // When set, open_url still records the address but returns this error and starts no visit.
    std::optional<std::string> open_failure;

    // The SignInHost captures `this`, so it must not outlive the FakeHost. open_url starts one
    // thread per opened address, so a visit can run while the start is still in progress. emit
    // queues events and wakes next_event.
    wendrel::features::oauth::SignInHost host() {
        SignInHost h;
        h.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
            if (open_failure) return std::unexpected(*open_failure);
            // The thread takes copies of `browser` and `url`, so changing `browser` later does not
            // affect a visit already running.
            if (browser) visits_.emplace_back(browser, url);
            return {};
        };
        // Events are queued under the lock, and notify_all wakes any next_event already waiting.
        h.emit = [this](std::string_view event, std::string payload) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), std::move(payload));
            heard_.notify_all();
        };
        return h;
    }

    // The next event, or nothing after `wait`.
    std::optional<std::pair<std::string, std::string>> next_event(std::chrono::milliseconds wait = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and events queued before the call. A false result
        // after `wait` means none arrived.
        if (!heard_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
        auto e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    // Returns a copy taken under the lock, so callers can read it while visit threads are still
    // adding to it.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    std::mutex mutex_;
    std::condition_variable heard_;
    // First-in, first-out queue of (event name, payload) pairs; next_event takes from the front.
    std::deque<std::pair<std::string, std::string>> events_;
    std::vector<std::string> opened_;
    std::vector<std::thread> visits_;
};

using Event = std::pair<std::string, std::string>;

// Builds the expected auth-error event with the same payload builder the sign-in code uses.
Event auth_error(std::string_view error, std::string_view details) {
    return {"auth-error", auth_error_payload(error, details)};
}

// Public, so that the tables' lambdas can arrange a case.
class SignInTest : public support::StoreTest {
public:
    // Each test starts with a reset service and a 3 s callback wait. The table tests reset both
    // again for every case.
    SignInTest() {
        service().reset();
        options_.callback_wait = 3s;
    }

    // A fresh SecureStorage on the fixture's file for each call, so reads see what the code under
    // test has written to disk.
    SecureStorage store() { return SecureStorage(store_file()); }
    // value_or(nullopt) turns a read error into nullopt as well. nullopt therefore means either a
    // missing key or a failed read.
    std::optional<std::string> stored(const char* key) { return store().get_string(key).value_or(std::nullopt); }
    // Parses the raw store file, to inspect how values sit on disk (for example, the enc:v1:
    // prefix).
    json::Value file() { return json::Value::parse(support::slurp(store_file())); }

    // Runs start_google_login to completion with a new host binding and the current options.
    std::expected<LoginResponse, std::string> start() { return run_task(start_google_login(host_.host(), options_)); }

    // The browser visits with this choice once the address is opened.
    void browse(Consent choice) {
        // The choice is captured by value. The visit's result is dropped; tests watch the host's
        // events instead.
        host_.browser = [choice](const std::string& url) { (void)support::visit_consent(url, choice); };
    }

    // The user approves the attempt's consent page: the listener answers the
    // success page and the page hears auth-success.
    void approve_and_expect_signed_in() {
        // Uses the last opened address, the current attempt's, and visits it on the test thread.
        const auto visit = support::visit_consent(host_.opened().back(), Consent::Approve);
        ASSERT_TRUE(visit.has_value()) << visit.error();
        EXPECT_EQ(visit->callback.body, callback_success_page());
        const auto event = host_.next_event(5s);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->first, "auth-success");
    }

    // Copies the recorded service requests whose path matches exactly.
    std::vector<support::FakeRequest> requests_to(std::string_view path) {
        std::vector<support::FakeRequest> out;
        for (auto& r : service().requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    FakeHost host_;
    SignInOptions options_;
};

TEST_F(SignInTest, AWholeSignInStoresTheTokensAndTellsThePage) {
    browse(Consent::Approve);
    LogCapture log;
    support::StdoutCapture out;
    // Consent happens on a visit thread started when the address is opened, so the completion can
    // finish after start returns.
    const auto answer = start();
    ASSERT_TRUE(answer.has_value()) << answer.error();

    // The event arrives after start returns; next_event waits up to its default 10 s.
    const auto event = host_.next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->first, "auth-success");
    EXPECT_EQ(event->second,
              R"({"message":"APIサーバー経由でログインが完了しました","user":{"email":"yamada@example.com",)"
              R"("id":"g-1001","locale":"ja","name":"山田 太郎","picture":"https://example.com/avatar/g-1001.png",)"
              R"("verified_email":true}})");

    // The command answered with the address it opened.
    const std::string state = *stored("oauth_state");
    ASSERT_EQ(host_.opened().size(), 1u);
    // The command's JSON must carry the very address that was handed to open_url.
    EXPECT_EQ(answer->write_json(),
              R"({"success":true,"message":"APIサーバー経由で認証URLが開かれました。ブラウザで認証を完了してください。",)"
              R"("auth_url":")" + host_.opened()[0] + R"("})");

    // The attempt's values, the port the same everywhere.
    const std::string port = *stored("oauth_server_port");
    EXPECT_EQ(stored("oauth_redirect_uri"), "http://127.0.0.1:" + port + "/callback");
    const auto start_requests = requests_to("/prod/auth/google/start");
    ASSERT_EQ(start_requests.size(), 1u);
    EXPECT_EQ(start_requests[0].body, R"({"redirect_uri":"http://127.0.0.1:)" + port + R"(/callback"})");
    // The start request is expected to carry an empty Authorization value, meaning no bearer.
    EXPECT_EQ(start_requests[0].header("Authorization"), "");

    // The exchange: the code with the stored verifier and redirect address, no bearer.
    const auto exchanges = requests_to("/prod/auth/google/callback");
    ASSERT_EQ(exchanges.size(), 1u);
    const json::Value sent = json::Value::parse(exchanges[0].body);
    // The code is read from the sent body because the fake consent chooses it. The whole body is
    // then rebuilt with dump_compact, so key order and formatting must match too.
    const std::string code = sent.at("code");
    const std::string verifier = *stored("oauth_code_verifier");
    EXPECT_EQ(exchanges[0].body, json::dump_compact({{"code", code},
                                                     {"code_verifier", verifier},
                                                     {"redirect_uri", "http://127.0.0.1:" + port + "/callback"},
                                                     {"state", state}}));
    EXPECT_EQ(exchanges[0].header("Authorization"), "");

    // Stored, the credentials protected in the file.
    const std::string token = *stored("api_jwt_token");
    const std::string refresh = *stored("google_refresh_token");
    // A JWT has three dot-separated parts, hence exactly two dots.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    const json::Value f = file();
    // These three values must sit in the file with the enc:v1: prefix. The profile, checked next,
    // is stored as readable JSON.
    for (const char* key : {"api_jwt_token", "google_refresh_token", "oauth_code_verifier"}) {
        EXPECT_TRUE(f.at(key).get<std::string>().starts_with("enc:v1:")) << key;
    }
    EXPECT_EQ(f.at("google_user_profile").at("name"), "山田 太郎");

    // The listener stops when the attempt ends.
    EXPECT_TRUE(eventually([&] { return log.contains("サーバーが正常に停止しました"); }));
    // The port string is parsed back to a number for the bind probe.
    EXPECT_TRUE(eventually([&] { return can_listen_on(static_cast<std::uint16_t>(std::stoi(port))); }));
    // After auth-success, no further event may arrive within 200 ms.
    EXPECT_EQ(host_.next_event(200ms), std::nullopt) << "one event per attempt";

    // No secret reached a log line or standard output.
    const std::string printed = out.text();
    // None of the four secrets may appear in the captured log or on standard output.
    for (const std::string& secret : {code, verifier, token, refresh}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
    }
    // The callback log line gives the code's length instead of the code, while the state is logged
    // as it is.
    EXPECT_TRUE(log.contains("INFO tidewell_lib::features::oauth::server: コールバックを受信しました: code=" +
                             std::to_string(code.size()) + ", state=" + state + ", error=なし"));
}

TEST_F(SignInTest, EveryFailedCompletionSendsOneAuthErrorAndStopsTheListener) {
    struct Case {
        const char* label;
        std::function<void(SignInTest&)> arrange;
        Event expected;
        bool exchanged;
    };
    // Each case arranges the attempt, then names the one expected event and whether the token
    // exchange was requested. Cancelling and timing out never reach the exchange; a 500 reply and
    // a two-part token do.
    const Case cases[] = {
        {"the user cancels", [](SignInTest& t) { t.browse(Consent::Deny); },
         auth_error("認証エラー", "ユーザーによって認証がキャンセルされました"), false},
        {"no callback in time", [](SignInTest& t) { t.options_.callback_wait = 300ms; },
         auth_error("コールバックエラー", "コールバック待機がタイムアウトしました"), false},
        {"the exchange fails",
         [](SignInTest& t) {
             t.browse(Consent::Approve);
             service().script(AuthRoute::Callback, FakeReply{.status = 500, .body = "{}"});
         },
         auth_error("トークン交換エラー", "サーバーエラー: 500 Internal Server Error"), true},
        {"a token that is not a JWT",
         [](SignInTest& t) {
             t.browse(Consent::Approve);
             service().script(AuthRoute::Callback, FakeReply{.body = R"({"access_token":"two.parts"})"});
         },
         auth_error("トークン形式が無効です", "受信したトークンがJWT形式ではありません"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The service, the browser and the wait are reset for every case, because earlier cases'
        // arrange closures change them on the shared fixture.
        service().reset();
        host_.browser = nullptr;
        options_.callback_wait = 3s;
        c.arrange(*this);
        LogCapture log;
        const auto answer = start();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // Exactly one event is compared, in full, with the case's expected one.
        EXPECT_EQ(host_.next_event(), std::optional<Event>(c.expected));
        // A callback request must have been recorded exactly when the case says the exchange
        // happened.
        EXPECT_EQ(requests_to("/prod/auth/google/callback").empty(), !c.exchanged);
        // A failed completion must not leave a stored token.
        EXPECT_EQ(stored("api_jwt_token"), std::nullopt);
        EXPECT_TRUE(eventually([&] { return log.contains("サーバーが正常に停止しました"); }));
    }
}

TEST_F(SignInTest, OnlyACallbackWithThisAttemptsStateEndsTheAttempt) {
    // Far beyond the waits below: an end seen here is never the time-out.
    options_.callback_wait = 60s;
    struct Case {
        const char* label;
        std::string query;  // "{state}" stands for the attempt's state
        std::optional<Event> ends;  // nothing: a stray, the attempt waits on
    };
    // The first seven queries lack this attempt's state: they are strays, get the error page, and
    // the attempt goes on. The last two carry the state and end the attempt with an auth-error and
    // no exchange.
    const Case cases[] = {
        {"an empty query", "", std::nullopt},
        {"no state", "code=c", std::nullopt},
        {"an empty state", "code=c&state=", std::nullopt},
        {"another attempt's state", "code=c&state=earlier-attempt", std::nullopt},
        {"a refusal without state", "error=access_denied", std::nullopt},
        {"a refusal with another state", "error=access_denied&state=earlier-attempt", std::nullopt},
        {"no code without state", "state=", std::nullopt},
        {"the user cancels", "error=access_denied&state={state}",
         auth_error("認証エラー", "ユーザーによって認証がキャンセルされました")},
        {"an empty code with the state", "code=&state={state}", auth_error("認証エラー", "認証コードが含まれていません")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        service().reset();
        LogCapture log;
        ASSERT_TRUE(start().has_value());
        const std::string port = *stored("oauth_server_port");
        std::string query = c.query;
        // Only the first "{state}" is replaced, and 7 is its length. The stored state is
        // percent-encoded so reserved characters survive in the query.
        if (const auto at = query.find("{state}"); at != std::string::npos)
            query.replace(at, 7, wendrel::text::percent_encode(*stored("oauth_state")));
        const auto stray = support::http_get("http://127.0.0.1:" + port + "/callback?" + query);
        ASSERT_TRUE(stray.has_value()) << stray.error();
        EXPECT_EQ(stray->status, 200);
        // Every case gets the error page, including the two that end the attempt.
        EXPECT_EQ(stray->body, callback_error_page());

        if (c.ends) {
            EXPECT_EQ(host_.next_event(5s), c.ends);
        } else {
            // A stray that ended the attempt would emit an event within these 300 ms.
            EXPECT_EQ(host_.next_event(300ms), std::nullopt) << "a stray ended the attempt";
            // The user's approval still finds the listener.
            approve_and_expect_signed_in();
        }
        // Only stray cases go on to an approval, which makes exactly one exchange. Ending cases
        // make none.
        EXPECT_EQ(requests_to("/prod/auth/google/callback").size(), c.ends ? 0u : 1u);
        EXPECT_TRUE(eventually([&] { return log.contains("サーバーが正常に停止しました"); }));
        // No case may log a server error.
        EXPECT_FALSE(log.contains("サーバーエラー"));
    }
}

// Set in the copy of this binary that signs in under a lowered descriptor limit.
constexpr const char* kFloodChild = "WENDREL_SIGN_IN_FLOOD_CHILD";

std::size_t open_descriptors() {
    std::size_t n = 0;
    // Counts open descriptors by listing /proc/self/fd, which is Linux-specific.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Run by FloodedListener below, in a process of its own.
TEST_F(SignInTest, FloodChildSignsInAfterEveryDescriptorWasTaken) {
    // Skipped unless the variable is set, so an ordinary run executes this test only inside
    // FloodedListener's child.
    if (std::getenv(kFloodChild) == nullptr) GTEST_SKIP() << "runs in the child of FloodedListener";
    // The usual desktop limit, scaled down: room for the sign-in and a flood.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Only the soft limit is lowered, to the current count plus 96. The hard limit stays, so
    // nothing here needs privileges.
    limit.rlim_cur = open_descriptors() + 96;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    LogCapture log;
    ASSERT_TRUE(start().has_value());
    const int port = std::stoi(*stored("oauth_server_port"));
    // Idle connections until the process can open no more.
    std::vector<int> flood;
    int failure = 0;
    // Each pass opens and connects one socket. The listener runs in this same process, so every
    // accepted connection uses a second descriptor from the same table. socket is expected to be
    // the call that finally fails, with EMFILE.
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = errno;
            break;
        }
        flood.push_back(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    }
    EXPECT_EQ(failure, EMFILE);
    // More than 32 connections, so the flood also exceeds the idle cap.
    EXPECT_GT(flood.size(), 32u);
    // Long enough for the listener to meet a full table on accepting, again and again.
    std::this_thread::sleep_for(500ms);
    // Every flood connection is closed before the approval, freeing the descriptors again.
    for (const int fd : flood) ::close(fd);

    // The attempt started before the flood must still complete normally.
    approve_and_expect_signed_in();
    EXPECT_FALSE(log.contains("サーバーエラー"));
}

// The listener's accepting meets EMFILE and goes on; the soft limit is
// lowered in a child so that nothing else here runs short.
TEST(FloodedListener, SignsInOnceDescriptorsAreFreeAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker probes memory through a pipe: with no
    // descriptor left it takes sound objects for broken ones. Valgrind finds
    // nothing here; the plain build runs it.
    GTEST_SKIP() << "the sanitizers' own checks need a spare descriptor";
#endif
    // readlink does not NUL-terminate. The zeroed buffer, with one byte held back, keeps the path
    // terminated.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    support::TempDir dir;
    const std::string out = (dir.path() / "child.out").string();
    // The shell that std::system starts inherits this variable, which un-skips the child test.
    ScopedEnv child(kFloodChild, "1");
    // Runs this same binary under a 120 s timeout, filtered to the one child test, with its stdout
    // and stderr sent into `out`.
    const std::string command = "timeout 120 '" + std::string(self) +
                                "' --gtest_filter=SignInTest.FloodChildSignsInAfterEveryDescriptorWasTaken >'" + out +
                                "' 2>&1";
    // system returns a wait status, which is decoded with WIFEXITED and WEXITSTATUS.
    const int rc = std::system(command.c_str());
    const std::string printed = support::slurp(out);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "status " << rc << ":\n" << printed;
    // A skipped child also exits 0. Requiring exactly one passed test shows the child really ran.
    EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
}

TEST_F(SignInTest, StoringWhatTheExchangeBrings) {
    // An older refresh token stays when the reply has none; no profile: user null.
    ASSERT_TRUE(store().set_string("google_refresh_token", "1//older").has_value());
    // The reply has an access token only: no refresh token and no user.
    service().script(AuthRoute::Callback, FakeReply{.body = R"({"access_token":"a.b.c"})"});
    browse(Consent::Approve);
    LogCapture log;
    ASSERT_TRUE(start().has_value());
    // The success payload is built with no user.
    EXPECT_EQ(host_.next_event(), std::optional<Event>({"auth-success", auth_success_payload(std::nullopt)}));
    EXPECT_EQ(stored("api_jwt_token"), "a.b.c");
    EXPECT_EQ(stored("google_refresh_token"), "1//older");
    EXPECT_FALSE(file().contains("google_user_profile"));
    EXPECT_TRUE(log.contains("WARN tidewell_lib::features::oauth::commands: "
                             "ユーザープロフィールが取得できませんでしたが、認証は成功しました"));
}

TEST_F(SignInTest, ATokenThatCannotBeStoredIsAnErrorNotASignIn) {
    std::string address;
    // The browser only records the address, so the consent happens on the test thread after the
    // fault is armed.
    host_.browser = [&](const std::string& url) { address = url; };
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(eventually([&] { return !address.empty(); }));
    // The start's writes are done; the completion's first write fails.
    platform::inject_fault_for_tests(platform::Fault::WriteBeforeRename, EIO);
    ASSERT_TRUE(support::visit_consent(address, Consent::Approve).has_value());
    const auto event = host_.next_event();
    // The fault is cleared straight after the event, so the later reads and the fixture's cleanup
    // run without it.
    platform::inject_fault_for_tests(platform::Fault::None);
    // The details end with the system's text for EIO.
    EXPECT_EQ(event, std::optional<Event>(auth_error("トークン保存エラー", "ストアファイルの書き込みに失敗: Input/output error")));
    EXPECT_EQ(stored("api_jwt_token"), std::nullopt);
    EXPECT_EQ(stored("google_refresh_token"), std::nullopt);
    EXPECT_FALSE(file().contains("google_user_profile"));
    EXPECT_EQ(host_.next_event(300ms), std::nullopt);
}

TEST_F(SignInTest, StartFailuresSayWhereAndLeaveNoListener) {
    struct Case {
        const char* label;
        std::function<void(SignInTest&)> arrange;
        std::string error;
        bool opened;
    };
    // A 500 from the start and a non-https address both fail before anything is opened. A browser
    // that cannot open still records one opened address.
    const Case cases[] = {
        {"the service answers 500",
         [](SignInTest&) { service().script(AuthRoute::Start, FakeReply{.status = 500, .body = "{}"}); },
         "APIサーバー経由の認証開始に失敗しました: サーバーエラー: 500 Internal Server Error", false},
        {"an address that is not https",
         [](SignInTest&) {
             service().script(AuthRoute::Start,
                              FakeReply{.body = R"({"auth_url":"http://evil.example/","state":"s","code_verifier":"v"})"});
         },
         "ブラウザで認証URLを開けませんでした: the sign-in address is not an https address", false},
        {"the browser cannot be opened", [](SignInTest& t) { t.host_.open_failure = "no browser here"; },
         "ブラウザで認証URLを開けませんでした: no browser here", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        service().reset();
        host_.open_failure.reset();
        c.arrange(*this);
        LogCapture log;
        const auto opened_before = host_.opened().size();
        const auto answer = start();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(host_.opened().size(), opened_before + (c.opened ? 1 : 0));
        // In every case the listener has stopped by the time start returns.
        EXPECT_TRUE(log.contains("INFO tidewell_lib::features::oauth::server: サーバーが正常に停止しました"));
        EXPECT_EQ(host_.next_event(100ms), std::nullopt);
    }

    // A base URL the client refuses: the listener is dropped, nothing is asked.
    ScopedEnv http_base("AUTH_API_URL", "http://127.0.0.1:9/prod");
    reset_api_urls_for_tests();
    LogCapture log;
    service().reset();
    const auto answer = start();
    reset_api_urls_for_tests();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "APIサーバーのURLはHTTPS必須です");
    // The refusal happens before any request reaches the service.
    EXPECT_EQ(service().request_count(), 0u);
    // The listener is dropped rather than stopped, so only the shutdown-signal line is waited for.
    EXPECT_TRUE(eventually([&] { return log.contains("シャットダウンシグナルを受信しました"); }));
}

TEST_F(SignInTest, AReplyWithoutAddressOrStateStillStartsButCannotComplete) {
    // The reply has no auth_url and no state, and its code_verifier is a number instead of a
    // string.
    service().script(AuthRoute::Start, FakeReply{.body = R"({"code_verifier":7,"extra":true})"});
    options_.callback_wait = 2s;
    const auto answer = start();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // With no address, the answer has no auth_url and nothing is opened.
    EXPECT_EQ(answer->auth_url, std::nullopt);
    EXPECT_TRUE(host_.opened().empty());
    // Both values are stored as empty strings, not left absent.
    EXPECT_EQ(stored("oauth_state"), "");
    EXPECT_EQ(stored("oauth_code_verifier"), "");
    // The empty state is registered, but an empty state never passes nor
    // names the attempt: the attempt waits out its time.
    const auto port = *stored("oauth_server_port");
    const auto page = support::http_get("http://127.0.0.1:" + port + "/callback?code=c&state=");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->body, callback_error_page());
    // With no valid callback, the attempt ends at its 2 s wait with the time-out error.
    EXPECT_EQ(host_.next_event(), std::optional<Event>(auth_error("コールバックエラー", "コールバック待機がタイムアウトしました")));
}

// --- the web-view exchange ---------------------------------------------------------------

class WebViewExchangeTest : public SignInTest {
protected:
    // What a start would have stored.
    void seed(const std::string& state) {
        // Stores the three values a start would leave. The redirect address matters only as text
        // in the exchange body.
        auto s = store();
        ASSERT_TRUE(s.set_string("oauth_state", state).has_value());
        ASSERT_TRUE(s.set_string("oauth_code_verifier", "verifier-1").has_value());
        ASSERT_TRUE(s.set_string("oauth_redirect_uri", "http://127.0.0.1:8123/callback").has_value());
    }
    std::expected<TokenResponse, std::string> call(std::string code, std::string state) {
        // Runs handle_google_callback to completion with a new host binding.
        return run_task(handle_google_callback(host_.host(), std::move(code), std::move(state)));
    }
};

TEST_F(WebViewExchangeTest, RefusesWithoutTheStartsValuesOrWithAnotherState) {
    // The checks run in order, verifier before redirect address. Neither refusal emits an event.
    EXPECT_EQ(call("c", "s"), std::unexpected(std::string(
                                  "code_verifierが見つかりません。先にstart_google_login_via_apiを呼び出してください。")));
    ASSERT_TRUE(store().set_string("oauth_code_verifier", "v").has_value());
    EXPECT_EQ(call("c", "s"), std::unexpected(std::string(
                                  "redirect_uriが見つかりません。先にstart_google_login_via_apiを呼び出してください。")));
    EXPECT_EQ(host_.next_event(100ms), std::nullopt);

    struct Case {
        std::optional<std::string> stored_state;
        std::string given;
    };
    // An empty stored state vouches for nothing, even for an empty one.
    const Case cases[] = {{std::nullopt, "s"}, {"state-1", "state-2"}, {"", ""}};
    for (const Case& c : cases) {
        // For the missing case, an empty state is seeded and then its key is removed.
        seed(c.stored_state.value_or(""));
        if (!c.stored_state) {
            ASSERT_TRUE(store().remove_key("oauth_state").has_value());
        }
        // Each mismatch returns the error and also emits a security auth-error.
        EXPECT_EQ(call("c", c.given), std::unexpected(std::string("無効なstateパラメータです")));
        EXPECT_EQ(host_.next_event(), std::optional<Event>(auth_error("セキュリティエラー", "無効なstateパラメータです")));
    }
    // No refused call reaches the service.
    EXPECT_EQ(service().request_count(), 0u);
}

TEST_F(WebViewExchangeTest, ExchangesStoresAndAnswersATokenResponse) {
    struct Case {
        const char* label;
        std::optional<FakeReply> reply;  // the exchange's, or the service's own
        std::expected<std::string, std::string> answer;  // the TokenResponse's JSON or the error
        std::optional<Event> event;
    };
    const std::string not_jwt = "受信したトークンがJWT形式ではありません。再ログインしてください。";
    // First case: expires_in −5 comes back as 3600, refresh_token as null, scope as empty, and no
    // event follows. The other two fail, each with a matching auth-error.
    const Case cases[] = {
        {"no profile: no auth-success", FakeReply{.body = R"({"access_token":"h.p.s","expires_in":-5})"},
         R"({"access_token":"h.p.s","refresh_token":null,"expires_in":3600,"token_type":"Bearer","scope":""})",
         std::nullopt},
        {"not a JWT", FakeReply{.body = R"({"access_token":"two.parts","user":null})"}, std::unexpected(not_jwt),
         auth_error("トークン形式が無効です", not_jwt)},
        {"the service fails", FakeReply{.status = 503, .body = "{}"},
         std::unexpected(std::string(
             "APIサーバー経由の認証コールバック処理に失敗しました: サーバーエラー: 503 Service Unavailable")),
         auth_error("APIサーバー経由の認証に失敗しました", "サーバーエラー: 503 Service Unavailable")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seed("state-1");
        // Each case starts without a token. After a success, the stored token must equal the
        // returned access token.
        ASSERT_TRUE(store().remove_key("api_jwt_token").has_value());
        service().reset();
        // All three cases script a reply; nullopt would leave the service's own.
        if (c.reply) service().script(AuthRoute::Callback, *c.reply);
        const auto got = call("code-1", "state-1");
        if (c.answer) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->write_json(), *c.answer);
            EXPECT_EQ(stored("api_jwt_token"), got->access_token);
        } else {
            EXPECT_EQ(got, std::unexpected(c.answer.error()));
            EXPECT_EQ(stored("api_jwt_token"), std::nullopt);
        }
        // Waits 10 s when an event is expected, and only 100 ms to confirm that none comes.
        EXPECT_EQ(host_.next_event(c.event ? 10s : 100ms), c.event);
        const auto sent = requests_to("/prod/auth/google/callback");
        ASSERT_EQ(sent.size(), 1u);
        // Every case sends the seeded verifier and redirect address with the given code and state.
        EXPECT_EQ(sent[0].body, R"({"code":"code-1","code_verifier":"verifier-1",)"
                                R"("redirect_uri":"http://127.0.0.1:8123/callback","state":"state-1"})");
    }
}

TEST(SignInEvents, PayloadsKeepTheirKeyOrderAndAnyText) {
    // The fields hold a quote, a newline and non-ASCII text. The expected output escapes only what
    // JSON needs, and lists the user keys and the error payload keys alphabetically.
    wendrel::shared::UserProfile user{"1", "a\"b@example.com", "名前 \"引用\"\n", std::nullopt, false, std::nullopt};
    EXPECT_EQ(auth_success_payload(user),
              R"({"message":"APIサーバー経由でログインが完了しました","user":{"email":"a\"b@example.com","id":"1",)"
              R"("locale":null,"name":"名前 \"引用\"\n","picture":null,"verified_email":false}})");
    EXPECT_EQ(auth_error_payload("エラー", "詳細 \"x\""), R"({"details":"詳細 \"x\"","error":"エラー"})");
}

}  // namespace
