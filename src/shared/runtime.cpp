#include "shared/runtime.h"

#include <algorithm>
#include <thread>

#include "shared/log.h"

namespace wendrel::shared {

boost::asio::thread_pool& runtime() {
    // Long waits (a sign-in callback, a dialog answer) may hold a worker, so
    // keep enough of them that other commands are never starved.
    static auto* pool = new boost::asio::thread_pool(
        std::max<unsigned>(8, std::thread::hardware_concurrency() * 2));
    return *pool;
}

void report_task_failure(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error("wendrel::shared::runtime", "task ended with an exception", {{"what", e.what()}});
    } catch (...) {
        log::error("wendrel::shared::runtime", "task ended with an exception");
    }
}

}  // namespace wendrel::shared
