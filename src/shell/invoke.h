// One call of the page to a native command, as the shell hands it over.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"

namespace wendrel::shell {

// Where one call's answer goes. Shared by the resolver and the shell (which
// answers a declined call itself). Whoever answers first wins; a channel
// released unanswered answers with an error, so the page never waits forever.
struct ReplyChannel {
    using Deliver = std::function<void(bool ok, std::string json_text)>;
    explicit ReplyChannel(Deliver d) : deliver(std::move(d)) {}
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;
    ~ReplyChannel();

    // False when the call was answered already.
    bool answer_value(std::string json_text);
    bool answer_error(std::string_view message);

    Deliver deliver;
    std::atomic<bool> answered{false};
};

// The one-shot answer of a call, usable from any thread.
class Resolver {
public:
    explicit Resolver(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}

    // `json_text` is the result already written as JSON.
    void resolve(std::string json_text);
    // The error value is the text, sent as a JSON string.
    void reject(std::string message);

private:
    std::shared_ptr<ReplyChannel> channel_;
};

using RawBytes = std::vector<unsigned char>;
// Arguments keep the order the page wrote them in.
using InvokeBody = std::variant<nlohmann::ordered_json, RawBytes>;

struct InvokeMessage {
    std::string cmd;  // exactly as the page sent it
    InvokeBody body;
    AppHandle app;             // the calling window's application
    std::string window_label;
};

struct Invoke {
    InvokeMessage message;
    Resolver resolver;
    std::optional<std::vector<std::string>> acl;
};

}  // namespace wendrel::shell
