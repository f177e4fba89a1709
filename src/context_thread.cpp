/*
 * Runs a context builder on a new thread whose stack size is set through the attributes, then
 * joins it, so the caller blocks until the build ends. The Job on the caller's stack carries the
 * builder in and brings the context, or the caught exception text, back out.
 */
#include "context_thread.h"

#include <cstring>
#include <exception>
#include <optional>

namespace wendrel {
namespace {

struct Job {
    std::function<shell::Context()> build;
    std::optional<shell::Context> result;
    std::string failure;
};

void* thread_main(void* arg) {
    auto* job = static_cast<Job*>(arg);
    pthread_setname_np(pthread_self(), "gen-context");
    try {
        job->result = job->build();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

}  // namespace

std::expected<shell::Context, std::string> build_context_on_thread(std::function<shell::Context()> build,
                                                                   std::size_t stack_size, ThreadStarter start) {
    Job job{std::move(build), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread{};
    if (rc == 0) rc = start ? start(&thread, &attr, thread_main, &job) : pthread_create(&thread, &attr, thread_main, &job);
    pthread_attr_destroy(&attr);
    // pthread functions return the error number instead of setting errno, hence strerror(rc); a
    // rejected stack size stops before any thread starts.
    if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.result)
        return std::unexpected("the generated application context failed during its creation: " + job.failure);
    return std::move(*job.result);
}

}  // namespace wendrel
