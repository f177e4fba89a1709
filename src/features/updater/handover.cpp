/*
 * Replaces the running program's file on disk with new bytes. running_executable finds that file
 * through /proc/self/exe. replace_executable writes the bytes to a temporary file in the same
 * directory through the injectable FileOps, makes it executable, syncs it and renames it over the
 * target; the TempFile guard removes the temporary on every earlier failure. exit_after_handover
 * then ends the process.
 */
#include "features/updater/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace wendrel::features::updater {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Closes the descriptor and removes the half-made file unless released.
class TempFile {
public:
    // Owns both the descriptor and the path filled in by make_temp.
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        const int rc = ::close(fd_);
        // The descriptor is marked closed even if close fails, so the destructor never closes it a
        // second time.
        fd_ = -1;
        return rc;
    }
    // Called after the rename, when the file already lives under the target name, so the
    // destructor must not unlink the temporary path.
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

}  // namespace

FileOps system_file_ops() {
    return {
        [](char* path_template) { return ::mkostemp(path_template, O_CLOEXEC); },
        [](int fd, const void* data, std::size_t size) { return static_cast<long>(::write(fd, data, size)); },
        [](const char* from, const char* to) { return ::rename(from, to); },
    };
}

std::expected<std::filesystem::path, std::string> running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("実行ファイルの場所を特定できません: " + ec.message());
    // The kernel marks an executable that was removed or replaced under us.
    if (path.native().ends_with(" (deleted)"))
        return std::unexpected("実行ファイルが既に置き換えられています: " + path.string());
    return path;
}

std::expected<void, std::string> replace_executable(std::string_view bytes, const std::filesystem::path& target,
                                                    const FileOps& ops) {
    // Keeping the temporary file in the target's directory keeps the rename on one filesystem; an
    // empty parent means the current directory.
    const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
    std::string name = (dir / ".wendrel-update-XXXXXX").string();
    // mkostemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> templ(name.begin(), name.end());
    templ.push_back('\0');
    const int fd = ops.make_temp(templ.data());
    if (fd < 0) {
        // errno is saved at once, before later calls can overwrite it.
        const int err = errno;
        return std::unexpected("インストール先に書き込めません: " + dir.string() + ": " + errno_text(err));
    }
    TempFile file(fd, templ.data());

    if (::fchmod(file.fd(), 0755) != 0) {
        const int err = errno;
        return std::unexpected("更新ファイルの権限を設定できません: " + file.path() + ": " + errno_text(err));
    }
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const long n = ops.write(file.fd(), at, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is reported as EIO instead of looping forever.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            return std::unexpected("更新ファイルを書き込めません: " + file.path() + ": " + errno_text(err));
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so the target name never points at unwritten bytes; if
    // fsync fails, the guard still closes the descriptor.
    if (::fsync(file.fd()) != 0 || file.close() != 0) {
        const int err = errno;
        return std::unexpected("更新ファイルを保存できません: " + file.path() + ": " + errno_text(err));
    }

    // rename swaps the name in one step, and this running process keeps the old file it already
    // opened.
    if (ops.rename(file.path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        return std::unexpected("実行ファイルを置き換えられません: " + target.string() + ": " + errno_text(err));
    }
    file.keep();
    // Makes the rename itself durable; it has already happened, so a failure
    // here changes nothing for this run.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// _exit skips destructors and atexit handlers, so stdio buffers are flushed by hand first; the
// exit status is always 0.
void exit_after_handover() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace wendrel::features::updater
