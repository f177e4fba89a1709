/*
 * Checks the build-time application context and the helper that builds a context on a thread of
 * its own. The first test reads the generated identity, the single window, the plugin settings,
 * the asset table and the icon, and passes the updater settings through UpdaterPlugin::initialize.
 * The other two confirm that the helper's thread gets at least kContextStackSize of stack, and
 * that a builder that throws, or a thread that cannot start, comes back as an error string instead
 * of a context.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "context_thread.h"
#include "generated_context.h"
#include "shell/plugins/updater.h"

using namespace wendrel;

TEST(GeneratedContext, HoldsIdentityWindowAndPluginSettings) {
    auto ctx = build_generated_context();
    EXPECT_EQ(ctx.product_name, "wendrel");
    EXPECT_EQ(ctx.version, "0.1.19");
    EXPECT_EQ(ctx.identifier, "com.corvaneth.wendrel");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "ウェンドレル");
    EXPECT_EQ(w.width, 1920.0);
    EXPECT_EQ(w.height, 1080.0);
    EXPECT_EQ(w.background, (std::array<std::uint8_t, 4>{249, 250, 251, 255}));
    ASSERT_TRUE(ctx.plugins.contains("updater"));
    EXPECT_EQ(ctx.plugins.size(), 1u);
    EXPECT_EQ(ctx.plugins["updater"]["windows"]["installMode"], "passive");

    shell::UpdaterPlugin updater;
    ASSERT_TRUE(updater.initialize(ctx.plugins["updater"]));
    EXPECT_EQ(updater.settings().install_mode, "passive");

    ASSERT_NE(ctx.assets, nullptr);
    EXPECT_NE(ctx.assets->find("/index.html"), nullptr);
    EXPECT_EQ(ctx.default_icon.width, 256);
    // 262144 equals 256 × 256 × 4: one RGBA quad per pixel, for 256 rows of 256 pixels.
    EXPECT_EQ(ctx.default_icon.rgba.size(), 262144u);
}

TEST(ContextThread, RunsOnALargeStack) {
    std::size_t seen = 0;
    auto ctx = build_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
        return shell::Context{};
    });
    ASSERT_TRUE(ctx);
    EXPECT_GE(seen, kContextStackSize);
}

TEST(ContextThread, FailuresBecomeFatalMessages) {
    auto thrown = build_context_on_thread([]() -> shell::Context { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "the generated application context failed during its creation: boom");

    // The third argument stands in for thread creation and returns EAGAIN. The error text
    // therefore ends with the system's message for that code.
    auto no_thread = build_context_on_thread([] { return shell::Context{}; }, kContextStackSize,
                                             [](auto...) { return EAGAIN; });
    ASSERT_FALSE(no_thread);
    EXPECT_EQ(no_thread.error(), "unable to create thread with 8MiB stack: Resource temporarily unavailable");
}
