// The desktop shell: configured through a builder, then run on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/invoke.h"

namespace wendrel::shell {

using SetupHook = std::function<std::expected<void, std::string>(AppHandle)>;
// Takes one call of the page; returns false to decline it, in which case the
// shell answers "Command {name} not found".
using CommandHandler = std::function<bool(Invoke)>;

struct RunOptions {
    bool automation = false;  // let WebDriver drive the window (test builds only)
};

class App {
public:
    AppHandle handle() const { return AppHandle(core_); }
    // Opens the windows and runs the event loop; the process ends inside it.
    [[noreturn]] void run();

private:
    friend class Builder;
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    std::shared_ptr<AppCore> core_;
};

class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin> p);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& options(RunOptions options);

    // Initialises each plugin from its settings section and the window system.
    std::expected<App, std::string> build(Context context) &&;

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
    RunOptions options_;
};

}  // namespace wendrel::shell
