/*
 * Starts the process: it installs logging, registers the shell plugins, the setup hook and the
 * command handler, builds the context and runs the window event loop. Commands from the page go
 * through invoke_handler_entry, then to a dispatcher built once from each feature's registrations,
 * and, in test builds, to test hooks first. Any start-up failure ends the process through fatal.
 */
#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "bridge/dispatcher.h"
#include "context_thread.h"
#include "features/category/commands.h"
#include "features/config/commands.h"
#include "features/oauth/commands.h"
#include "features/record/commands.h"
#include "features/updater/update_check.h"
#include "generated_context.h"
#include "shared/log.h"
#include "shell/gtk/glib_log.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/store.h"
#include "shell/plugins/updater.h"
#include "shared/runtime.h"
#include "test_hooks.h"

namespace wendrel {
namespace {

// _exit skips atexit handlers and static destructors, so both streams are flushed by hand first;
// the exit status is always 101.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(101);
}

}  // namespace

boost::asio::awaitable<void> startup_update_task(shell::AppHandle app) {
    co_await features::updater::run_update_check(std::move(app));
}

std::expected<void, std::string> setup_hook(shell::AppHandle app) {
    // Returns success at once without waiting for the update check.
    shared::spawn(startup_update_task(app));
    return {};
}

namespace {

// The readers of the record arguments that have one.
bridge::RecordReaders record_readers() {
    bridge::RecordReaders readers;
    readers.user_config = features::config::user_config_reader();
    features::oauth::add_record_readers(readers);
    return readers;
}

// The commands with a body. Built once; read-only afterwards.
const bridge::Dispatcher& commands() {
    // A function-local static is initialised once even under concurrent first calls; the readers
    // must exist before any feature registers commands.
    static const bridge::Dispatcher dispatcher = [] {
        bridge::Dispatcher d(record_readers());
        features::config::register_commands(d);
        features::record::register_commands(d);
        features::category::register_commands(d);
        features::oauth::register_commands(d);
#ifdef WENDREL_TEST_HOOKS
        test_hooks::route_echo_commands(d);
#endif
        return d;
    }();
    return dispatcher;
}

}  // namespace

bool invoke_handler(shell::Invoke invoke) { return commands().dispatch(std::move(invoke)); }

bool invoke_handler_entry(shell::Invoke invoke) {
#ifdef WENDREL_TEST_HOOKS
    // Test hooks see every call first and end it by returning true.
    if (test_hooks::handle(invoke)) return true;
#endif
    return invoke_handler(std::move(invoke));
}

void run() {
    // The log sink is installed before anything else logs, and a second sink is refused.
    if (!log::install_from_env()) fatal("unable to install the log sink: one is already installed");
    shell::forward_glib_log();
    log::info("tidewell_lib", "Tidewell アプリケーション起動");

    shell::Builder builder;
    builder.plugin(std::make_unique<shell::UpdaterPlugin>())
        .plugin(std::make_unique<shell::DialogPlugin>())
        .plugin(std::make_unique<shell::StorePlugin>())
        .plugin(std::make_unique<shell::OpenerPlugin>())
        .setup(setup_hook)
        .invoke_handler(invoke_handler_entry);

#ifdef WENDREL_TEST_HOOKS
    auto context = build_context_on_thread(test_hooks::context_builder(build_generated_context));
#else
    auto context = build_context_on_thread(build_generated_context);
#endif
    // A failed context build stops start-up before any window exists.
    if (!context) fatal(context.error());

    auto app = std::move(builder).build(std::move(*context));
    if (!app) fatal("running the application failed: " + app.error());
    app->run();
}

}  // namespace wendrel
