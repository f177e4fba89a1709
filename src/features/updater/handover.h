// The Linux hand-over: the package is the application's single executable.
// Verified bytes are written to a new file beside the running executable and
// renamed over it, so the install is atomic and the running process keeps
// its old image until it exits.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace wendrel::features::updater {

// The system calls whose failure the tests must be able to cause (they run as
// root, so a read-only folder cannot be made real). Each returns -1 with errno set.
struct FileOps {
    std::function<int(char* path_template)> make_temp;  // mkstemp
    std::function<long(int fd, const void* data, std::size_t size)> write;
    std::function<int(const char* from, const char* to)> rename;
};
FileOps system_file_ops();

// The executable this process runs from (resolved /proc/self/exe).
std::expected<std::filesystem::path, std::string> running_executable();

// Writes `bytes` to a fresh file in `target`'s folder (mode 0755), syncs it,
// and renames it over `target`. Nothing is left behind on failure.
std::expected<void, std::string> replace_executable(std::string_view bytes, const std::filesystem::path& target,
                                                    const FileOps& ops = system_file_ops());

// Flushes what the process has written and ends it with status 0 at once.
[[noreturn]] void exit_after_handover();

}  // namespace wendrel::features::updater
