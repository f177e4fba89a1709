// Environment variables as the app sees them: the real process environment
// first, then the entries of a `.env` file kept in a private overlay.
// The overlay exists because setenv while other threads call getenv is a
// data race; nothing in this process writes the real environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::env {

// Finds a variable's value by name; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Name -> value, as read from `.env`.
using EnvOverlay = std::map<std::string, std::string, std::less<>>;


// The real environment only. A value that is not valid UTF-8 counts as unset.
std::optional<std::string> real_env_var(std::string_view name);

// The real environment, then the `.env` overlay once it has been installed.
std::optional<std::string> env_var(std::string_view name);

// Publishes the overlay for env_var. Only the first call takes effect
// (false afterwards); readers never lock.
bool install_env_overlay(EnvOverlay overlay);

#ifdef WENDREL_TEST_HOOKS
// Forgets the installed overlay. Only with no reader in flight.
void reset_env_overlay_for_tests();
#endif

}  // namespace wendrel::env
