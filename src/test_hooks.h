// Test-build-only commands and failures that let the window tests reach the
// shell's transport before any real command exists behind it.
#pragma once

#ifdef WENDREL_TEST_HOOKS
#include <functional>

#include "shell/invoke.h"
#include "shell/context.h"

namespace wendrel::test_hooks {

// Takes the "__test_*" commands; false (invoke untouched) for any other.
bool handle(shell::Invoke& invoke);

// The context builder to use: the real one, or one that fails when asked to.
std::function<shell::Context()> context_builder(std::function<shell::Context()> real);

}  // namespace wendrel::test_hooks
#endif
