// Registered for completeness; it offers the page no command.
#pragma once

#include "shell/app_handle.h"

namespace wendrel::shell {

class StorePlugin : public Plugin {
public:
    static constexpr std::string_view kName = "store";
    std::string_view name() const override { return kName; }
};

}  // namespace wendrel::shell
