// Opens web addresses in the system's browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace wendrel::shell {

class OpenerPlugin : public Plugin {
public:
    static constexpr std::string_view kName = "opener";
    std::string_view name() const override { return kName; }

    // Only http and https addresses are handed over. Any thread.
    std::expected<void, std::string> open_url(std::string_view url);
};

}  // namespace wendrel::shell
