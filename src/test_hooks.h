// Test-build-only commands and failures that let the window tests reach the
// shell's transport before any real command exists behind it.
#pragma once

#ifdef WENDREL_TEST_HOOKS
#include <functional>

#include "bridge/dispatcher.h"
#include "shell/context.h"
#include "shell/invoke.h"

namespace wendrel::test_hooks {

// Takes the "__test_*" commands; false (invoke untouched) for any other.
bool handle(shell::Invoke& invoke);

// With WENDREL_TEST_ECHO_COMMANDS=all, every command answers its read
// arguments instead of running: window tests drive the whole table through
// the bridge, and benchmarks time a trivial command.
void route_echo_commands(bridge::Dispatcher& dispatcher);

// The context builder to use: the real one, or one that fails when asked to.
std::function<shell::Context()> context_builder(std::function<shell::Context()> real);

}  // namespace wendrel::test_hooks
#endif
