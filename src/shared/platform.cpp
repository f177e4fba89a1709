#include "shared/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace wendrel::platform {

namespace fs = std::filesystem;

#ifndef WENDREL_TEST_HOOKS
enum class Fault { None, ReadOpen, WriteBeforeRename };
#endif

namespace {

std::string error_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

#ifdef WENDREL_TEST_HOOKS
std::mutex g_folders_mutex;
std::optional<KnownFolders> g_folders;
std::atomic<Fault> g_fault{Fault::None};
std::atomic<int> g_fault_errno{0};

// The injected error number when `where` is armed, else 0.
int injected(Fault where) {
    return g_fault.load(std::memory_order_acquire) == where ? g_fault_errno.load(std::memory_order_acquire) : 0;
}
#else
constexpr int injected(Fault) { return 0; }
#endif

// An absolute path from the environment; relative ones are ignored, as the
// XDG rules say.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || *v != '/') return std::nullopt;
    return fs::path(v);
}

std::optional<fs::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
    return fs::path(pw.pw_dir);
}

std::optional<fs::path> xdg_dir(const char* variable, const char* below_home) {
    if (auto dir = absolute_env(variable)) return dir;
    if (auto home = home_dir()) return *home / below_home;
    return std::nullopt;
}

// write() until everything is out; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// The temp files of `file`'s atomic writes are this plus six characters.
std::string temp_prefix(const fs::path& file) { return "." + file.filename().string() + ".tmp-"; }

// Makes a rename in `dir` durable; file systems that cannot sync a folder
// (EINVAL) are not an error.
int sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (::fsync(fd) != 0 && errno != EINVAL) err = errno;
    ::close(fd);
    return err;
}

}  // namespace

std::optional<fs::path> local_data_dir() {
#ifdef WENDREL_TEST_HOOKS
    {
        std::lock_guard lock(g_folders_mutex);
        if (g_folders) return g_folders->local_data;
    }
#endif
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> roaming_data_dir() {
#ifdef WENDREL_TEST_HOOKS
    {
        std::lock_guard lock(g_folders_mutex);
        if (g_folders) return g_folders->roaming_data;
    }
#endif
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<void, std::string> create_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        // Parents too get 0700: they are per-user data folders when we are the
        // one making them.
        fs::path partial;
        for (const fs::path& part : dir) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(error_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(error_text(ENOTDIR));
    // Someone else's folder could be read or swapped under us.
    if (st.st_uid != ::geteuid()) return std::unexpected("the folder belongs to another user");
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(error_text(errno));
    return {};
}

std::expected<std::string, ReadError> read_file(const fs::path& file) {
    if (const int e = injected(Fault::ReadOpen)) return std::unexpected(ReadError{error_text(e), e == ENOENT});
    // Non-blocking, so a FIFO put in the file's place cannot hold us (and
    // whatever lock the caller has) until someone writes to it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        // ENOTDIR: a part of the path is a file, so this file cannot exist either.
        return std::unexpected(ReadError{error_text(e), e == ENOENT || e == ENOTDIR});
    }
    const auto fail = [fd](std::string text) {
        ::close(fd);
        return std::unexpected(ReadError{std::move(text), false});
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    std::string out;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_text(errno));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<void, std::string> write_file_atomically(const fs::path& file, std::string_view bytes, mode_t mode) {
    const fs::path dir = folder_of(file);
    // Unique per call, so concurrent writers (threads or processes) never
    // share a temp file; hidden, so folder listings do not show leftovers.
    std::string templ = temp_template(file);
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(error_text(errno));

    const auto fail = [&](int e, bool open) -> std::expected<void, std::string> {
        if (open) ::close(fd);
        ::unlink(templ.c_str());
        return std::unexpected(error_text(e));
    };
    if (::fchmod(fd, mode) != 0) return fail(errno, true);
    if (!write_all(fd, bytes)) return fail(errno, true);
    if (::fsync(fd) != 0) return fail(errno, true);
    if (::close(fd) != 0) return fail(errno, false);
    if (const int e = injected(Fault::WriteBeforeRename)) return fail(e, false);
    if (::rename(templ.c_str(), file.c_str()) != 0) return fail(errno, false);
    if (const int e = sync_dir(dir)) return std::unexpected(error_text(e));
    return {};
}

std::string temp_template(const fs::path& file) {
    return (folder_of(file) / temp_prefix(file)).string() + "XXXXXX";
}

void remove_stale_temp_files(const fs::path& file) {
    const std::string prefix = temp_prefix(file);
    std::error_code ec;
    for (fs::directory_iterator it(folder_of(file), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // mkostemp's six letters and digits, nothing more.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        const bool six = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                     [](unsigned char c) { return std::isalnum(c) != 0; });
        if (six) ::unlink(it->path().c_str());
    }
}

std::expected<ExclusiveLock, std::string> ExclusiveLock::acquire(const fs::path& path) {
    std::error_code ec;
    const bool folder = fs::is_directory(fs::symlink_status(path, ec));
    const int fd = folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(error_text(errno));
    ExclusiveLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(error_text(errno));
    if (!folder && !S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(error_text(errno));
    }
    return lock;
}

ExclusiveLock::~ExclusiveLock() {
    if (fd_ >= 0) ::close(fd_);
}

#ifdef WENDREL_TEST_HOOKS
void set_known_folders_for_tests(std::optional<KnownFolders> folders) {
    std::lock_guard lock(g_folders_mutex);
    g_folders = std::move(folders);
}

void inject_fault_for_tests(Fault where, int error_number) {
    g_fault_errno.store(error_number, std::memory_order_release);
    g_fault.store(where, std::memory_order_release);
}
#endif

}  // namespace wendrel::platform
