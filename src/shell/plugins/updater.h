// Settings of the self-update: where the feed is, which key signs packages,
// how the installer is started. Empty endpoint or key: updating is off.
// The updater made from them lives in features/updater/updater.h.
#pragma once

#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace wendrel::shell {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string install_mode;
};

class UpdaterPlugin : public Plugin {
public:
    static constexpr std::string_view kName = "updater";
    std::string_view name() const override { return kName; }
    std::expected<void, std::string> initialize(const nlohmann::json& settings) override;

    const UpdaterSettings& settings() const { return settings_; }

private:
    UpdaterSettings settings_;
};

}  // namespace wendrel::shell
