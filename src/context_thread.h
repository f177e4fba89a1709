// Builds the application context on a thread of its own with a large stack.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include <pthread.h>

#include "shell/context.h"

namespace wendrel {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Starts a thread; returns 0 or an errno value (pthread_create's contract).
using ThreadStarter = std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>;

// The built context, or the fatal message to print before ending with 101.
std::expected<shell::Context, std::string> build_context_on_thread(
    std::function<shell::Context()> build, std::size_t stack_size = kContextStackSize,
    ThreadStarter start = nullptr);

}  // namespace wendrel
