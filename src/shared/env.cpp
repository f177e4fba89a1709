#include "shared/env.h"
#include "shared/text.h"

#include <atomic>
#include <cstdlib>

namespace wendrel::env {
namespace {

// Never freed while the process runs: readers hold plain pointers into it
// without locking, possibly on threads that outlive main.
std::atomic<const EnvOverlay*> g_overlay{nullptr};

}  // namespace


std::optional<std::string> real_env_var(std::string_view name) {
    // getenv cannot look up such names; they cannot be set either.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> env_var(std::string_view name) {
    if (auto real = real_env_var(name)) return real;
    const EnvOverlay* overlay = g_overlay.load(std::memory_order_acquire);
    if (overlay == nullptr) return std::nullopt;
    const auto it = overlay->find(name);
    if (it == overlay->end()) return std::nullopt;
    return it->second;
}

bool install_env_overlay(EnvOverlay overlay) {
    auto* fresh = new EnvOverlay(std::move(overlay));
    const EnvOverlay* expected = nullptr;
    if (!g_overlay.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return false;
    }
    return true;
}

#ifdef WENDREL_TEST_HOOKS
void reset_env_overlay_for_tests() {
    delete g_overlay.exchange(nullptr, std::memory_order_acq_rel);
}
#endif

}  // namespace wendrel::env
