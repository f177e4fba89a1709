#include "shared/env.h"

#include <atomic>
#include <cstdlib>

namespace wendrel::env {
namespace {

// Never freed while the process runs: readers hold plain pointers into it
// without locking, possibly on threads that outlive main.
std::atomic<const EnvOverlay*> g_overlay{nullptr};

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += extra + 1;
    }
    return true;
}

std::optional<std::string> real_env_var(std::string_view name) {
    // getenv cannot look up such names; they cannot be set either.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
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
