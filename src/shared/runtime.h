// The shared asynchronous runtime: a pool of worker threads running C++20
// coroutines. Created on first use and never torn down (the process ends
// with _exit while tasks may still be waiting).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <utility>

namespace wendrel::shared {

boost::asio::thread_pool& runtime();

// Logs an exception that escaped a spawned task.
void report_task_failure(std::exception_ptr error) noexcept;

// Starts a task on the runtime; the handle is dropped, the task keeps running.
template <class T>
void spawn(boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(runtime(), std::move(task), [](std::exception_ptr e, auto&&...) {
        if (e) report_task_failure(e);
    });
}

}  // namespace wendrel::shared
