/*
 * Reply channels for page commands, the application handle's forwarding to AppCore, and the
 * builder that gathers plugins and hooks into an App. Each ReplyChannel answers once: the atomic
 * answered flag lets the first of answer_value, answer_error or the destructor deliver, and every
 * later call returns false. Builder::build checks the context and starts each plugin before the
 * window system, then moves everything into one shared AppCore.
 */
#include "shell/app.h"

#include <nlohmann/json.hpp>

#include "shell/app_core.h"

namespace wendrel::shell {

ReplyChannel::~ReplyChannel() {
    // A command dropped without a reply still gets an error answer, so its caller always receives
    // one.
    if (!answered.load()) answer_error("the command ended without an answer");
}

bool ReplyChannel::answer_value(std::string json_text) {
    if (answered.exchange(true)) return false;
    deliver(true, std::move(json_text));
    return true;
}

bool ReplyChannel::answer_error(std::string_view message) {
    if (answered.exchange(true)) return false;
    // The message becomes a compact JSON string literal with non-ASCII text kept as is, and the
    // replace handler turns invalid UTF-8 bytes into U+FFFD instead of throwing.
    deliver(false, nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return true;
}

void Resolver::resolve(std::string json_text) { channel_->answer_value(std::move(json_text)); }
void Resolver::reject(std::string message) { channel_->answer_error(message); }

const Context& AppHandle::context() const { return core_->context; }

Plugin* AppHandle::find_plugin(std::string_view name) const {
    // Linear search by name; the first plugin whose name matches wins.
    for (const auto& p : core_->plugins)
        if (p->name() == name) return p.get();
    return nullptr;
}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
    gtk::emit(core_, std::string(event), std::move(payload_json));
}

void AppHandle::exit() const { gtk::exit(core_); }

void App::run() { gtk::run(core_); }

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::options(RunOptions options) {
    options_ = options;
    return *this;
}

std::expected<App, std::string> Builder::build(Context context) && {
    if (context.windows.empty()) return std::unexpected("the application context has no window");
    if (!context.assets) return std::unexpected("the application context has no embedded files");
    for (auto& p : plugins_) {
        // A plugin without a section, or a context whose plugins value is not an object, gets a
        // null JSON value.
        auto section = context.plugins.is_object() && context.plugins.contains(p->name())
                           ? context.plugins.at(std::string(p->name()))
                           : nlohmann::json();
        // The first plugin that fails stops the build, and the plugins after it are not
        // initialised.
        if (auto ok = p->initialize(section); !ok)
            return std::unexpected("failed to initialise plugin `" + std::string(p->name()) + "`: " + ok.error());
    }
    // This check runs after the plugins, so an error in a plugin's settings is reported even
    // without a display.
    if (!gtk::init_window_system()) return std::unexpected("failed to initialise the window system: no display");
    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    core->plugins = std::move(plugins_);
    core->setup = std::move(setup_);
    core->handler = std::move(handler_);
    core->options = options_;
    return App(std::move(core));
}

}  // namespace wendrel::shell
