// Where per-user files live on this platform, and how they are written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace wendrel::platform {

// The per-user local application data folder: $XDG_DATA_HOME when set and
// absolute, else $HOME/.local/share, else the passwd home + /.local/share;
// nullopt when none can be had.
std::optional<std::filesystem::path> local_data_dir();
// The roaming application data folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_data_dir();

// Creates the folder and missing parents; the folder itself gets mode 0700.
// The error is the system's description.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Reads a whole regular file; the error is the system's description ("No such
// file or directory", ...), with `missing` set when the file does not exist
// (also when a folder on its path is a file). Anything else in its place (a
// FIFO, a device) fails at once with "not a regular file" instead of blocking.
struct ReadError {
    std::string text;
    bool missing = false;
};
std::expected<std::string, ReadError> read_file(const std::filesystem::path& file);

// Replaces the file's content so that a crash leaves the old or the new
// content, never a mix: a unique temp file in the same folder, fsync, rename,
// fsync of the folder. The error is the system's description.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                                       mode_t mode = 0600);

// The mkostemp template of a temp file beside `file`, as write_file_atomically
// makes them: "<folder>/.<name>.tmp-XXXXXX".
std::string temp_template(const std::filesystem::path& file);

// Removes what write_file_atomically (or another user of temp_template) left beside `file` when its writer died
// between creating the temp file and renaming it. Only for a caller that
// holds the lock every writer of `file` takes, so no live temp file goes.
void remove_stale_temp_files(const std::filesystem::path& file);

// An exclusive flock(2), held until the object goes: it serialises this
// user's processes (and threads, each with its own lock). A folder is locked
// as it is; any other path is a lock file, created 0600 when missing.
class ExclusiveLock {
public:
    // Waits for the lock. The error is the system's description.
    static std::expected<ExclusiveLock, std::string> acquire(const std::filesystem::path& path);

    ExclusiveLock(ExclusiveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ExclusiveLock& operator=(ExclusiveLock&&) = delete;
    ~ExclusiveLock();

private:
    explicit ExclusiveLock(int fd) : fd_(fd) {}
    int fd_;
};

#ifdef WENDREL_TEST_HOOKS
// Test seams. The folders above come from `folders` instead of the
// environment (a nullopt member: that folder cannot be had); nullopt undoes it.
struct KnownFolders {
    std::optional<std::filesystem::path> local_data;
    std::optional<std::filesystem::path> roaming_data;
};
void set_known_folders_for_tests(std::optional<KnownFolders> folders);

// Makes every later call fail at that step with `error_number` until cleared
// with Fault::None, so that failures root could never see can still be shown.
enum class Fault {
    None,
    ReadOpen,           // read_file: opening the file
    WriteBeforeRename,  // write_file_atomically: temp file written, rename not done
};
void inject_fault_for_tests(Fault where, int error_number = 0);
#endif

}  // namespace wendrel::platform
