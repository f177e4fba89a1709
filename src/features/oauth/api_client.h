// The base URLs of the record service and the authentication service, fixed
// for the whole run by the first caller, from the environment and an optional
// `.env` file found from the working folder upwards.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/env.h"

namespace wendrel::features::oauth {

struct ApiUrls {
    std::string auth_api_url;
    std::string record_api_url;

    bool operator==(const ApiUrls&) const = default;
};

// The process-wide pair. The first call loads `.env` into the overlay of
// env::env_var and builds the pair; every later call returns it without locking.
const ApiUrls& api_urls();

// The built-in addresses (build settings).
ApiUrls default_api_urls();

// Each member from its variable, taken as is (even empty), else its default.
ApiUrls build_api_urls(const env::EnvLookup& lookup);

// --- `.env` ------------------------------------------------------------------
//
// One entry per line; a line ends at "\n" and a "\r" before it is dropped.
// Blank lines and lines whose first non-blank character is "#" are skipped.
//   [export ] NAME = VALUE        NAME: [A-Za-z_][A-Za-z0-9_.]*
// Blanks (space, tab) around "=" are allowed. VALUE is one of
//   unquoted       trimmed; a "#" after a blank starts a comment
//   'single'       literal up to the next "'"
//   "double"       escapes \n \t \" \\ only; must close on the same line
// and a quoted value may be followed by blanks and a comment only.
// Anything else (or a line that is not UTF-8, or a NUL) stops reading there.

struct DotenvEntry {
    std::string name;
    std::string value;

    bool operator==(const DotenvEntry&) const = default;
};

struct DotenvParse {
    std::vector<DotenvEntry> entries;          // in file order, duplicates kept
    std::optional<std::size_t> stopped_at_line;  // 1-based; nullopt: read to the end
};

DotenvParse parse_dotenv(std::string_view text);

enum class EntryKind { Missing, Folder, RegularFile, Other };
// What lies at a path (following symbolic links), or why that is unknown.
using EntryProbe =
    std::function<std::expected<EntryKind, std::error_code>(const std::filesystem::path&)>;

// The first `.env` that is a regular file, looking in `start` (an absolute
// folder) and then each parent. A missing entry or a folder named `.env` moves
// on; anything else (another kind of file, a failed look) ends with none.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start,
                                                 const EntryProbe& probe);

// The overlay from the `.env` found from `start` (nullopt: no working folder).
// A file not owned by this user or root, or writable by group or others, is
// ignored with a warning. Names `real_env` already holds are left out, and
// within the file the first entry of a name wins. Every other failure ends
// the loading quietly, keeping what came before.
env::EnvOverlay load_dotenv(const std::optional<std::filesystem::path>& start,
                            const env::EnvLookup& real_env);

#ifdef WENDREL_TEST_HOOKS
// Back to "never asked": the next api_urls() loads again. No caller may be in flight.
void reset_api_urls_for_tests();
// How many times the pair has been built since the last reset.
int api_urls_loads_for_tests();
#endif

}  // namespace wendrel::features::oauth
