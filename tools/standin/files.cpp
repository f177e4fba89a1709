/*
 * POSIX helpers for the state folder: a whole-file replace that survives a kill at any point, a
 * whole-file read that tells a missing file apart from other failures, and creation of a 0700
 * folder. Errors are text naming the step, the path and strerror. Fd closes its descriptor on
 * every return, including early error returns.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace wendrel::standin {
namespace {

namespace fs = std::filesystem;

// Callers pass errno straight from the failing call, before anything else can change it.
std::string failure(std::string_view step, const fs::path& path, int error) {
    return std::string(step) + " " + path.string() + ": " + std::strerror(error);
}

// Closes on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The part file lives in the target's folder, so the rename stays on one file system and replaces
// the target in one step.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    // Dot-named and fixed: a leftover from a killed run is simply written over.
    const fs::path part = path.parent_path() / ("." + path.filename().string() + ".part");
    {
        Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
        if (out.fd < 0) return std::unexpected(failure("cannot create", part, errno));
        // An older part file keeps its mode through O_CREAT; this one must not be wider.
        if (::fchmod(out.fd, mode) != 0) return std::unexpected(failure("cannot set the mode of", part, errno));
        // write may accept fewer bytes than asked, so the loop resumes at done; EINTR retries, and
        // a zero-byte write counts as failure.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(failure("cannot write", part, errno));
            done += static_cast<std::size_t>(n);
        }
        // Synced before the rename so the new name never points at unwritten data; the enclosing
        // scope closes the part file before it is renamed.
        if (::fsync(out.fd) != 0) return std::unexpected(failure("cannot sync", part, errno));
    }
    if (::rename(part.c_str(), path.c_str()) != 0) return std::unexpected(failure("cannot rename onto", path, errno));
    // The rename itself lasts only once the folder is synced.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) return std::unexpected(failure("cannot sync", folder, errno));
    return {};
}

// Only ENOENT means absent; an empty file gives a present, empty string.
std::expected<std::optional<std::string>, std::string> read_if_present(const fs::path& path) {
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(failure("cannot open", path, errno));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(failure("cannot read", path, errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
    std::error_code ec;
    // An existing folder is accepted as it is; its mode is not changed.
    if (fs::is_directory(dir, ec)) return {};
    // A bare name has no parent to create; parents are made with the default mode, and only the
    // last folder gets 0700.
    if (dir.has_parent_path() && !dir.parent_path().empty()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected("cannot create " + dir.parent_path().string() + ": " + ec.message());
    }
    // EEXIST is tolerated, and the check below then rejects a non-folder of that name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure("cannot create", dir, errno));
    if (!fs::is_directory(dir, ec)) return std::unexpected("not a folder: " + dir.string());
    return {};
}

}  // namespace wendrel::standin
