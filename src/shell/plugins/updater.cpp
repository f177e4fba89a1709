#include "shell/plugins/updater.h"

#ifdef WENDREL_TEST_HOOKS
#include <cstdlib>
#endif

namespace wendrel::shell {
namespace {

std::expected<void, std::string> read_settings(const nlohmann::json& settings, UpdaterSettings& out) {
    if (settings.is_null()) return {};
    if (!settings.is_object()) return std::unexpected("updater settings must be an object");
    if (auto it = settings.find("endpoints"); it != settings.end()) {
        if (!it->is_array()) return std::unexpected("updater endpoints must be a list");
        for (const auto& e : *it) {
            if (!e.is_string()) return std::unexpected("updater endpoints must be texts");
            out.endpoints.push_back(e.get<std::string>());
        }
    }
    if (auto it = settings.find("pubkey"); it != settings.end()) {
        if (!it->is_string()) return std::unexpected("updater pubkey must be a text");
        out.pubkey = it->get<std::string>();
    }
    if (auto it = settings.find("windows"); it != settings.end() && it->is_object()) {
        if (auto m = it->find("installMode"); m != it->end() && m->is_string())
            out.install_mode = m->get<std::string>();
    }
    return {};
}

#ifdef WENDREL_TEST_HOOKS
// Test builds only: the window tests point the app at a loopback feed signed
// with a key made for the run.
void apply_test_overrides(UpdaterSettings& settings) {
    if (const char* endpoint = std::getenv("WENDREL_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint)
        settings.endpoints = {endpoint};
    if (const char* pubkey = std::getenv("WENDREL_TEST_UPDATE_PUBKEY"); pubkey && *pubkey)
        settings.pubkey = pubkey;
}
#endif

}  // namespace

std::expected<void, std::string> UpdaterPlugin::initialize(const nlohmann::json& settings) {
    auto read = read_settings(settings, settings_);
#ifdef WENDREL_TEST_HOOKS
    if (read) apply_test_overrides(settings_);
#endif
    return read;
}

}  // namespace wendrel::shell
