#include "test_hooks.h"

#ifdef WENDREL_TEST_HOOKS
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/json.h"
#include "shell/plugins/dialog.h"
#include "shared/runtime.h"

namespace wendrel::test_hooks {
namespace {

const nlohmann::ordered_json* json_body(const shell::Invoke& invoke) {
    return std::get_if<nlohmann::ordered_json>(&invoke.message.body);
}

boost::asio::awaitable<void> wait_forever(shell::Resolver resolver) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    resolver.resolve("null");
}

// The dialog blocks its worker thread until the user answers.
boost::asio::awaitable<void> ask(shell::AppHandle app, std::string text, shell::Resolver resolver) {
    auto* dialog = app.plugin<shell::DialogPlugin>();
    bool ok = dialog->blocking_show({"テスト確認", std::move(text), shell::DialogPlugin::Kind::Info});
    resolver.resolve(ok ? "true" : "false");
    co_return;
}

std::string describe_args(std::string_view name, const std::vector<bridge::ArgValue>& args) {
    json::Writer w;
    w.begin_object().key("command").string(name).key("args").begin_array();
    for (const auto& a : args) bridge::write_arg(w, a);
    w.end_array().end_object();
    return w.take();
}

}  // namespace

void route_echo_commands(bridge::Dispatcher& dispatcher) {
    const char* mode = std::getenv("WENDREL_TEST_ECHO_COMMANDS");
    if (!mode || std::string_view(mode) != "all") return;
    for (const auto& command : bridge::kCommands) {
        dispatcher.set(command.name, [name = command.name](std::vector<bridge::ArgValue> args)
                                      -> boost::asio::awaitable<bridge::Answer> {
            co_return describe_args(name, args);
        });
    }
}

bool handle(shell::Invoke& invoke) {
    const auto& cmd = invoke.message.cmd;
    if (!cmd.starts_with("__test_")) return false;
    static const nlohmann::ordered_json kNoArgs = nlohmann::ordered_json::object();
    const auto* found = json_body(invoke);
    const auto& args = found && found->is_object() ? *found : kNoArgs;
    auto text = [&](const char* key, const char* fallback) {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    if (cmd == "__test_echo") {
        // Answers with the arguments as received: member order and numbers intact.
        invoke.resolver.resolve(found ? found->dump() : "null");
    } else if (cmd == "__test_fail") {
        invoke.resolver.reject(text("message", "failed"));
    } else if (cmd == "__test_emit") {
        auto payload = args.find("payload");
        invoke.message.app.emit(text("event", "test"), payload != args.end() ? payload->dump() : "null");
        invoke.resolver.resolve("null");
    } else if (cmd == "__test_wait") {
        shared::spawn(wait_forever(std::move(invoke.resolver)));
    } else if (cmd == "__test_dialog") {
        shared::spawn(ask(invoke.message.app, text("text", ""), std::move(invoke.resolver)));
    } else if (cmd == "__test_drop") {
        // Taken, then dropped without an answer.
    } else {
        return false;
    }
    return true;
}

std::function<shell::Context()> context_builder(std::function<shell::Context()> real) {
    if (std::getenv("WENDREL_TEST_FAIL_CONTEXT"))
        return []() -> shell::Context { throw std::runtime_error("failure requested by the test"); };
    return real;
}

}  // namespace wendrel::test_hooks
#endif
