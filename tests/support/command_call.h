// One command call as the page makes it: through a dispatcher, with the
// arguments as JSON text, waiting for the one answer or rejection.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "bridge/dispatcher.h"
#include "shared/json.h"
#include "shell/invoke.h"

namespace wendrel::testing {

struct Reply {
    bool ok = false;
    std::string text;  // the answer's JSON, or the rejection's text
    bool operator==(const Reply&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << (r.ok ? "answer " : "rejection ") << r.text;
}

inline Reply answer(std::string json) { return {true, std::move(json)}; }
inline Reply rejection(std::string text) { return {false, std::move(text)}; }

// "<not dispatched>" when the dispatcher declines the name, "<no answer>"
// when nothing comes within `wait`.
inline Reply call_command(const bridge::Dispatcher& dispatcher, const std::string& cmd, std::string_view args = "{}",
                          std::chrono::seconds wait = std::chrono::seconds{20}) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto reply = promise->get_future();
    auto channel = std::make_shared<shell::ReplyChannel>([promise](bool ok, std::string text) {
        if (!ok) text = json::Value::parse(text).get<std::string>();
        promise->set_value({ok, std::move(text)});
    });
    shell::Invoke invoke{shell::InvokeMessage{cmd, json::OrderedValue::parse(args), {}, "main"}, shell::Resolver(channel),
                         std::nullopt};
    if (!dispatcher.dispatch(std::move(invoke))) return rejection("<not dispatched>");
    if (reply.wait_for(wait) != std::future_status::ready) return rejection("<no answer>");
    return reply.get();
}

}  // namespace wendrel::testing
