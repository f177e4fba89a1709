/*
 * Each accepted call runs as its own task on the shared runtime, and dispatch returns as soon as
 * the task is spawned. The task reads the arguments when the table declares any, runs the body
 * through run_body, which turns any exception into a failure text, and then answers through the
 * resolver once, resolving with JSON text or rejecting with the message. The handler is copied
 * into each task and the readers are held by shared pointer, so a running task never reaches back
 * into the dispatcher.
 */
#include "bridge/dispatcher.h"

#include <exception>
#include <stdexcept>

#include "shared/runtime.h"

namespace wendrel::bridge {
namespace {

void answer(shell::Resolver& resolver, Answer a) {
    if (a) resolver.resolve(std::move(*a));
    else resolver.reject(std::move(a.error()));
}

// A body that throws still answers, with a text; the process goes on.
boost::asio::awaitable<Answer> run_body(const Handler& handler, std::vector<ArgValue> args) {
    std::string failure;
    try {
        co_return co_await handler(std::move(args));
    } catch (const std::exception& e) {
        failure = std::string("internal error: ") + e.what();
    } catch (...) {
        failure = "internal error";
    }
    co_return std::unexpected(std::move(failure));
}

boost::asio::awaitable<void> run_without_args(Handler handler, shell::Resolver resolver) {
    answer(resolver, co_await run_body(handler, {}));
}

boost::asio::awaitable<void> run_with_args(const CommandSpec& command, Handler handler, shell::Invoke invoke,
                                           std::shared_ptr<const RecordReaders> readers) {
    // A failed read rejects with the reader's text and never runs the body; message and acl are
    // dropped before answering on both paths.
    auto args = read_args(command, invoke.message, *readers);
    if (!args) {
        invoke.message = {};
        invoke.acl.reset();
        invoke.resolver.reject(std::move(args.error()));
        co_return;
    }
    auto result = co_await run_body(handler, std::move(*args));
    invoke.message = {};
    invoke.acl.reset();
    answer(invoke.resolver, std::move(result));
}

}  // namespace

void Dispatcher::set(std::string_view name, Handler handler) {
    int i = command_index(name);
    // Only names in the table can be set; a second set for the same name replaces the first.
    if (i < 0) throw std::logic_error("no command named " + std::string(name));
    handlers_[static_cast<std::size_t>(i)] = std::move(handler);
}

bool Dispatcher::routes(std::string_view name) const {
    int i = command_index(name);
    return i >= 0 && handlers_[static_cast<std::size_t>(i)];
}

bool Dispatcher::dispatch(shell::Invoke invoke) const {
    const int i = command_index(invoke.message.cmd);
    if (i < 0 || !handlers_[static_cast<std::size_t>(i)]) return false;
    const CommandSpec& command = kCommands[static_cast<std::size_t>(i)];
    const Handler& handler = handlers_[static_cast<std::size_t>(i)];
    if (command.args.empty()) {
        // The body reads nothing: only the resolver goes along.
        shared::spawn(run_without_args(handler, std::move(invoke.resolver)));
    } else {
        shared::spawn(run_with_args(command, handler, std::move(invoke), readers_));
    }
    return true;
}

}  // namespace wendrel::bridge
