// A cheap, copyable reference to the running application, usable from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/context.h"

namespace wendrel::shell {

struct AppCore;

// What every plugin is: a name (also the key of its settings in the context
// and the prefix of its commands) and a start-up step that reads those settings.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual std::expected<void, std::string> initialize(const nlohmann::json& settings) {
        (void)settings;
        return {};
    }
};

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    explicit operator bool() const { return core_ != nullptr; }
    const Context& context() const;
    const std::string& package_version() const { return context().version; }

    Plugin* find_plugin(std::string_view name) const;
    template <class P>
    P* plugin() const {
        return dynamic_cast<P*>(find_plugin(P::kName));
    }

    // Sends an event to every page that listens to it. Any thread.
    // `payload_json` is the payload already written as JSON.
    void emit(std::string_view event, std::string payload_json) const;

    // Closes every window; the process then ends with status 0.
    void exit() const;

private:
    std::shared_ptr<AppCore> core_;
};

}  // namespace wendrel::shell
