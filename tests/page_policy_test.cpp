#include <gtest/gtest.h>

#include "shell/page_policy.h"

using namespace wendrel::shell;

TEST(PagePolicy, NavigationStaysOnOurPages) {
    struct Case {
        const char* uri;
        Navigation expected;
    } cases[] = {
        {"app://localhost/index.html", Navigation::Allow},
        {"app://localhost/history?x=1", Navigation::Allow},
        {"app://localhost", Navigation::Allow},
        {"app://localhost.evil.example/", Navigation::Deny},
        {"app://localhost:8080/", Navigation::Deny},
        {"app://other/index.html", Navigation::Deny},
        {"https://accounts.google.com/o/oauth2/auth?x=1", Navigation::OpenExternally},
        {"HTTP://example.com/", Navigation::OpenExternally},
        {"http:///nohost", Navigation::Deny},
        {"https://exa mple.com/", Navigation::Deny},
        {"file:///etc/passwd", Navigation::Deny},
        {"javascript:alert(1)", Navigation::Deny},
        {"data:text/html,<p>x</p>", Navigation::Deny},
        {"about:blank", Navigation::Deny},
        {"mailto:someone@example.com", Navigation::Deny},
        {"", Navigation::Deny},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.uri), c.expected) << c.uri;
}

TEST(PagePolicy, PluginCommandsAreRecognised) {
    EXPECT_TRUE(is_plugin_command("plugin:dialog|message"));
    EXPECT_TRUE(is_plugin_command("plugin:store|get"));
    EXPECT_FALSE(is_plugin_command("record"));
    EXPECT_FALSE(is_plugin_command("Plugin:dialog|message"));
}
