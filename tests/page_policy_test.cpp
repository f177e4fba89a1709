/*
 * Checks the shell's page policy: which URIs a page may open in place, hand to the outside browser
 * or neither; which command names count as plugin commands; and how call arguments are read as
 * JSON under a nesting limit.
 */
#include <gtest/gtest.h>

#include <string>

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
    // Each failing row prints its URI, so a broken case can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.uri), c.expected) << c.uri;
}

TEST(PagePolicy, PluginCommandsAreRecognised) {
    EXPECT_TRUE(is_plugin_command("plugin:dialog|message"));
    EXPECT_TRUE(is_plugin_command("plugin:store|get"));
    EXPECT_FALSE(is_plugin_command("record"));
    // The prefix must match exactly in case: a capital P is not a plugin command.
    EXPECT_FALSE(is_plugin_command("Plugin:dialog|message"));
}

TEST(PagePolicy, CallArgumentsAreJsonWithinTheNestingLimit) {
    // Builds an object two levels deep whose member x holds the given number of open brackets,
    // then as many close brackets; nested(2) gives {"config":{"x":[[]]}}.
    const auto nested = [](std::size_t levels) {
        return "{\"config\":{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    // Two object levels, then the arrays: 126 arrays reach the limit of 128.
    EXPECT_TRUE(read_call_arguments(nested(126)).has_value());
    EXPECT_FALSE(read_call_arguments(nested(127)).has_value());
    // A million levels must be refused as input, not read level by level until the stack runs out.
    EXPECT_FALSE(read_call_arguments(nested(1000000)).has_value());
    EXPECT_FALSE(read_call_arguments("{\"a\":").has_value());
    EXPECT_FALSE(read_call_arguments("").has_value());

    // Brackets inside a string don't count toward the limit. The dump keeps the key order b before
    // a and keeps 2.5 as written.
    const auto kept = read_call_arguments(R"({"b":1,"a":{"z":"[[[","y":[1,2.5]}})");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->dump(), R"({"b":1,"a":{"z":"[[[","y":[1,2.5]}})");
}
