/*
 * Creates a uniquely named folder under /tmp for one test, writes files into it by relative path,
 * and deletes the whole tree when the object is destroyed. If a plain removal fails, the
 * destructor first gives the owner full permissions again. read_file returns a file's bytes
 * unchanged.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace wendrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string templ = "/tmp/wendrel-test-XXXXXX";
    // mkdtemp fills in the six X's in place, so templ becomes the real path; on failure the
    // constructor throws rather than keep an empty path.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    // Most removals succeed at once; the permission repair below runs only after an error.
    if (!ec) return;
    // A test may have taken permissions away to provoke an error; give them
    // back so the folder can still go.
    ec.clear();
    // The top folder is repaired first, because the walk below cannot enter it otherwise.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors go into ec and end the walk instead of throwing, because a throwing destructor would
    // terminate the process.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, std::string_view content) const {
    const fs::path file = path_ / relative;
    // Missing parent folders are made first, so "a/b/x.json" works in an empty folder.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // The stream state is checked after close, so a failed final flush is caught too.
    if (!out) throw std::runtime_error("TempDir: cannot write " + file.string());
    return file;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file gives an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace wendrel::testing
