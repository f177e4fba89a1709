// Native message dialogs, shown on the main thread with no owner window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace wendrel::shell {

class DialogPlugin : public Plugin {
public:
    static constexpr std::string_view kName = "dialog";
    std::string_view name() const override { return kName; }

    enum class Kind { Info, Warning, Error };
    struct Message {
        std::string title;
        std::string text;
        Kind kind = Kind::Info;
    };

    // Shows the dialog; `done` gets true for OK (or Enter), false for any other
    // way of closing it. Any thread; `done` runs on the main thread.
    void show(Message message, std::function<void(bool)> done);
    // Waits for the answer. Worker threads only: the main thread must keep running.
    bool blocking_show(Message message);
};

}  // namespace wendrel::shell
