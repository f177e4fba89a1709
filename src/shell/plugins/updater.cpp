#include "shell/plugins/updater.h"

namespace wendrel::shell {

std::expected<void, std::string> UpdaterPlugin::initialize(const nlohmann::json& settings) {
    if (settings.is_null()) return {};
    if (!settings.is_object()) return std::unexpected("updater settings must be an object");
    if (auto it = settings.find("endpoints"); it != settings.end()) {
        if (!it->is_array()) return std::unexpected("updater endpoints must be a list");
        for (const auto& e : *it) {
            if (!e.is_string()) return std::unexpected("updater endpoints must be texts");
            settings_.endpoints.push_back(e.get<std::string>());
        }
    }
    if (auto it = settings.find("pubkey"); it != settings.end()) {
        if (!it->is_string()) return std::unexpected("updater pubkey must be a text");
        settings_.pubkey = it->get<std::string>();
    }
    if (auto it = settings.find("windows"); it != settings.end() && it->is_object()) {
        if (auto m = it->find("installMode"); m != it->end() && m->is_string())
            settings_.install_mode = m->get<std::string>();
    }
    return {};
}

}  // namespace wendrel::shell
