/*
 * Runs an httplib server on a background thread, bound to a free loopback port, and records the
 * query part of each GET /callback in a mutex-guarded list. The constructor binds, starts the
 * listen thread, then polls until the server reports running. The destructor stops the server and
 * joins the thread. queries() copies the list under the same lock.
 */
#include "support/callback_listener.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace wendrel::testing {

struct CallbackListener::Impl {
    httplib::Server server;
    std::thread thread;
    // Set by the thread once listen_after_bind returns, so a failed start ends the wait loop
    // early.
    std::atomic<bool> listen_returned{false};
    int port = -1;
    mutable std::mutex mutex;
    std::vector<std::string> queries;
};

CallbackListener::CallbackListener() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->server.set_keep_alive_timeout(1);
    impl->server.Get("/callback", [impl](const httplib::Request& req, httplib::Response& res) {
        const auto q = req.target.find('?');
        {
            std::lock_guard lock(impl->mutex);
            // A target without '?' records an empty string, so each callback adds exactly one
            // entry.
            impl->queries.push_back(q == std::string::npos ? std::string() : req.target.substr(q + 1));
        }
        res.set_content("<!doctype html><title>done</title><p>ログインしました。</p>", "text/html; charset=utf-8");
    });
    // Returns the port the OS picked; zero or negative means the bind failed.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("CallbackListener: bind to 127.0.0.1 failed");
    impl->thread = std::thread([impl] {
        impl->server.listen_after_bind();
        impl->listen_returned = true;
    });
    // stop() does nothing until the loop runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!impl->server.is_running()) {
        if (impl->listen_returned || std::chrono::steady_clock::now() > deadline) {
            impl->server.stop();
            // Joining before the throw matters: destroying a joinable std::thread calls
            // std::terminate.
            impl->thread.join();
            throw std::runtime_error("CallbackListener: server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

CallbackListener::~CallbackListener() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int CallbackListener::port() const { return impl_->port; }

std::string CallbackListener::redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/callback";
}

// Returns a copy, so callers read it without holding the lock.
std::vector<std::string> CallbackListener::queries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queries;
}

}  // namespace wendrel::testing
