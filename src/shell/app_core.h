// Internal: what the application handle points to.
#pragma once

#include <memory>
#include <vector>

#include "shell/app.h"

namespace wendrel::shell {

namespace gtk {
struct Native;
}

struct AppCore {
    Context context;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    CommandHandler handler;
    RunOptions options;
    gtk::Native* native = nullptr;  // main thread only; lives until the process ends
};

namespace gtk {
// Window system start-up; false without a display.
bool init_window_system();
[[noreturn]] void run(const std::shared_ptr<AppCore>& core);
void emit(const std::shared_ptr<AppCore>& core, std::string event, std::string payload_json);
void exit(const std::shared_ptr<AppCore>& core);
}  // namespace gtk

}  // namespace wendrel::shell
