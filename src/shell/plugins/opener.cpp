#include "shell/plugins/opener.h"

#include <cstdlib>
#include <future>
#include <memory>

#include <gio/gio.h>

#include "shell/gtk/main_thread.h"
#include "shell/page_policy.h"

namespace wendrel::shell {
namespace {

std::expected<void, std::string> launch(const std::string& url) {
#ifdef WENDREL_TEST_HOOKS
    // Tests stand in for the browser with a program of their own.
    if (const char* fake = std::getenv("WENDREL_TEST_OPENER"); fake && *fake) {
        const char* argv[] = {fake, url.c_str(), nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                           nullptr, &error)) {
            std::string text = error->message;
            g_error_free(error);
            return std::unexpected(text);
        }
        return {};
    }
#endif
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no handler for the address";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> OpenerPlugin::open_url(std::string_view url) {
    if (!opener_allows(url)) return std::unexpected("only http and https addresses can be opened");
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    run_on_main([done, url = std::string(url)] { done->set_value(launch(url)); });
    return result.get();
}

}  // namespace wendrel::shell
