// Files of the state folder: whole writes that a kill at any moment leaves
// either old or new, never half, and whole reads.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::standin {

// Written to a temporary file beside `path` with `mode`, synced, renamed over
// it, and the folder synced. The error names the file and the step.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode);

// The whole file; nullopt when there is none. Other failures are errors.
std::expected<std::optional<std::string>, std::string> read_if_present(const std::filesystem::path& path);

// The folder, made 0700 when missing (and its parents as needed).
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir);

}  // namespace wendrel::standin
