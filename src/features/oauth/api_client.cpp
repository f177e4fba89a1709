/*
 * Works out the two service base URLs once per process. The compiled-in defaults, checked at
 * compile time to be https addresses ending in /prod, are replaced by AUTH_API_URL and
 * RECORD_API_URL when those are set. Before that lookup, the nearest `.env` in the current folder
 * or above is found, read only if its owner and permissions pass, parsed line by line, and its
 * entries not already in the real environment are installed as the environment overlay. api_urls
 * runs this once under call_once and keeps the result in a cell that is never freed; test hooks
 * rebuild the cell and count the loads.
 */
#include "features/oauth/api_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "shared/log.h"
#include "shared/text.h"

#if !defined(WENDREL_DEFAULT_AUTH_API_URL) || !defined(WENDREL_DEFAULT_RECORD_API_URL)
#error "the default base URLs are build settings (see CMakeLists.txt)"
#endif

namespace wendrel::features::oauth {
namespace {

// The log target for this file's warnings.
constexpr std::string_view kTarget = "tidewell_lib::features::oauth::api_client";

constexpr std::string_view kDefaultAuthApiUrl = WENDREL_DEFAULT_AUTH_API_URL;
constexpr std::string_view kDefaultRecordApiUrl = WENDREL_DEFAULT_RECORD_API_URL;
// A build setting that breaks these rules stops compilation rather than failing at run time.
static_assert(kDefaultAuthApiUrl.starts_with("https://") && kDefaultAuthApiUrl.ends_with("/prod"),
              "WENDREL_DEFAULT_AUTH_API_URL must be an https address ending in /prod");
static_assert(kDefaultRecordApiUrl.starts_with("https://") &&
                  kDefaultRecordApiUrl.ends_with("/prod"),
              "WENDREL_DEFAULT_RECORD_API_URL must be an https address ending in /prod");

// --- `.env` lines ------------------------------------------------------------

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A name starts with a letter or underscore; later characters may also be digits or '.', so "a.b"
// is a name and "1A" is not.
constexpr bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}
std::string_view trim(std::string_view s) {
    s = trim_start(s);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view tail) {
    // "'x' # note" passes; "'x'y" fails.
    tail = trim_start(tail);
    return tail.empty() || tail.front() == '#';
}

// Skip is a blank or comment line, Entry a parsed pair, and Bad stops the whole parse.
enum class LineKind { Skip, Entry, Bad };

LineKind parse_line(std::string_view line, DotenvEntry& out) {
    std::string_view rest = trim_start(line);
    if (rest.empty() || rest.front() == '#') return LineKind::Skip;

    // "export NAME=..."; but "export = 1" names a variable "export".
    constexpr std::string_view kExport = "export";
    // A blank must follow "export" and a name must follow the blanks; otherwise the line is read
    // with "export" itself as the name, as in "export = 1".
    if (rest.starts_with(kExport) && rest.size() > kExport.size() && is_blank(rest[kExport.size()])) {
        const std::string_view after = trim_start(rest.substr(kExport.size()));
        if (!after.empty() && is_name_start(after.front())) rest = after;
    }

    if (rest.empty() || !is_name_start(rest.front())) return LineKind::Bad;
    std::size_t name_end = 1;
    while (name_end < rest.size() && is_name_char(rest[name_end])) ++name_end;
    std::string name(rest.substr(0, name_end));

    rest = trim_start(rest.substr(name_end));
    // Blanks may surround '=', so "A = 1" parses, but "A 1" has no '=' and is Bad.
    if (rest.empty() || rest.front() != '=') return LineKind::Bad;
    rest.remove_prefix(1);
    const std::string_view value_part = trim_start(rest);

    std::string value;
    if (!value_part.empty() && value_part.front() == '\'') {
        // Single quotes take the text literally up to the next quote with no escapes, so "'it''s'"
        // closes early and its leftover "'s'" makes the line Bad.
        const std::size_t close = value_part.find('\'', 1);
        if (close == std::string_view::npos) return LineKind::Bad;
        value.assign(value_part.substr(1, close - 1));
        if (!only_comment_left(value_part.substr(close + 1))) return LineKind::Bad;
    } else if (!value_part.empty() && value_part.front() == '"') {
        // Double quotes accept only the escapes \n, \t, \" and \\; any other escape, a trailing
        // backslash or a missing closing quote is Bad.
        std::size_t i = 1;
        bool closed = false;
        while (i < value_part.size()) {
            const char c = value_part[i++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c != '\\') {
                value.push_back(c);
                continue;
            }
            if (i == value_part.size()) return LineKind::Bad;
            switch (value_part[i++]) {
                case 'n': value.push_back('\n'); break;
                case 't': value.push_back('\t'); break;
                case '"': value.push_back('"'); break;
                case '\\': value.push_back('\\'); break;
                default: return LineKind::Bad;
            }
        }
        if (!closed || !only_comment_left(value_part.substr(i))) return LineKind::Bad;
    } else {
        // "#" right after "=" is part of the value; after a blank it starts a comment.
        std::size_t cut = rest.size();
        // Index 0 is the byte right after '=': "A=#c" gives "#c", "A= #c" gives an empty value,
        // and "A=b #c" gives "b".
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] == '#' && is_blank(rest[i - 1])) {
                cut = i;
                break;
            }
        }
        value.assign(trim(rest.substr(0, cut)));
    }

    // The environment cannot hold a NUL.
    if (value.find('\0') != std::string::npos) return LineKind::Bad;
    // name_end stays within rest, so name is never empty.
    out = DotenvEntry{std::move(name), std::move(value)};
    return LineKind::Entry;
}

// --- the `.env` file ---------------------------------------------------------

std::expected<EntryKind, std::error_code> probe_entry(const std::filesystem::path& p) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one.
    if (::stat(p.c_str(), &st) != 0) {
        const int err = errno;
        // Only ENOENT means absent; any other error, such as access denied, is returned and ends
        // the search.
        if (err == ENOENT) return EntryKind::Missing;
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (S_ISREG(st.st_mode)) return EntryKind::RegularFile;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    return EntryKind::Other;
}

// Owns one descriptor and closes it on destruction; copying is deleted so it is closed only once,
// and a negative value from a failed open is never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file's text, when it is safe to take settings from. Checked on the open
// descriptor, so a file swapped in after the search is checked too. A `.env`
// another user can write could point the sign-in at their own server.
std::optional<std::string> read_trusted_dotenv(const std::filesystem::path& file) {
    // Non-blocking: a FIFO swapped in since the search must not hang the first caller.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // Root or the effective user must own the file, and no group or other write bit may be set:
    // mode 0644 passes, 0664 fails.
    const bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
    const bool shared_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISREG(st.st_mode) || !owner_ok || shared_write) {
        log::warn(kTarget, "⚠️ .envファイルを無視しました（所有者または権限が安全ではありません）",
                  {{"path", file.string()}});
        return std::nullopt;
    }

    std::string text;
    char buf[16 * 1024];
    for (;;) {
        // Reads to end of file in 16 KiB pieces; an interrupted read is retried, and any other
        // read error discards the whole text.
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// --- the process-wide pair ---------------------------------------------------

struct Cell {
    std::once_flag once;
    ApiUrls urls;
};

// Never destroyed: worker threads may still read the pair while the process exits.
Cell& cell() {
    // Built on first use under the language's thread-safe static initialisation.
    static Cell* const c = new Cell;
    return *c;
}

// Counts runs of init_api_urls; under call_once that is one per cell lifetime.
std::atomic<int> g_loads{0};

ApiUrls init_api_urls() {
    g_loads.fetch_add(1, std::memory_order_relaxed);
    std::error_code ec;
    // Without a current folder no `.env` is searched for, leaving only the real environment and
    // the defaults.
    std::optional<std::filesystem::path> start = std::filesystem::current_path(ec);
    if (ec) start.reset();
    // The overlay is installed before build_api_urls so its env_var lookups see `.env` values; the
    // real lookup lets real variables win over file entries.
    env::install_env_overlay(load_dotenv(start, env::real_env_var));
    return build_api_urls(env::env_var);
}

}  // namespace

// Lines split on '\n' with one trailing '\r' dropped, numbered from 1. The first Bad line stops
// parsing and is recorded, keeping the entries before it: "A=1\nbad\nB=2" yields only A with
// stopped_at_line 2.
DotenvParse parse_dotenv(std::string_view text) {
    DotenvParse result;
    // A byte-order mark some editors write would otherwise spoil the first name.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);

        DotenvEntry entry;
        // A line that is not valid UTF-8 counts as Bad without being parsed.
        const LineKind kind = text::is_valid_utf8(line) ? parse_line(line, entry) : LineKind::Bad;
        if (kind == LineKind::Bad) {
            result.stopped_at_line = number;
            break;
        }
        // Duplicate names are all kept in file order.
        if (kind == LineKind::Entry) result.entries.push_back(std::move(entry));
    }
    return result;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    return find_dotenv(start, probe_entry);
}

// Walks from start toward the root, so "/a/b" probes /a/b/.env, /a/.env and /.env; a folder named
// .env is passed over, while a special file or a probe error ends the search empty-handed.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start,
                                                 const EntryProbe& probe) {
    std::filesystem::path dir = start;
    // "/a/b/" would otherwise be looked at twice.
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    for (;;) {
        std::filesystem::path candidate = dir / ".env";
        const auto kind = probe(candidate);
        if (!kind) return std::nullopt;
        switch (*kind) {
            case EntryKind::RegularFile: return candidate;
            case EntryKind::Other: return std::nullopt;
            case EntryKind::Missing:
            case EntryKind::Folder: break;
        }
        std::filesystem::path parent = dir.parent_path();
        // The root is its own parent, and a relative path runs out to an empty parent; either ends
        // the walk.
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

env::EnvOverlay load_dotenv(const std::optional<std::filesystem::path>& start,
                            const env::EnvLookup& real_env) {
    env::EnvOverlay overlay;
    // Every failure along the way gives an empty overlay, never an error.
    if (!start) return overlay;
    const auto file = find_dotenv(*start);
    if (!file) return overlay;
    const auto text = read_trusted_dotenv(*file);
    if (!text) return overlay;
    for (DotenvEntry& entry : parse_dotenv(*text).entries) {
        // Real variables win, and try_emplace keeps the first of duplicate names.
        if (real_env(entry.name)) continue;
        overlay.try_emplace(std::move(entry.name), std::move(entry.value));
    }
    return overlay;
}

ApiUrls default_api_urls() {
    return ApiUrls{std::string(kDefaultAuthApiUrl), std::string(kDefaultRecordApiUrl)};
}

ApiUrls build_api_urls(const env::EnvLookup& lookup) {
    ApiUrls urls = default_api_urls();
    // A variable the lookup reports replaces its default outright.
    if (auto value = lookup("RECORD_API_URL")) urls.record_api_url = std::move(*value);
    if (auto value = lookup("AUTH_API_URL")) urls.auth_api_url = std::move(*value);
    return urls;
}

const ApiUrls& api_urls() {
    Cell& c = cell();
    // Concurrent first callers wait for the single initialisation; if it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(c.once, [&c] { c.urls = init_api_urls(); });
    return c.urls;
}

#ifdef WENDREL_TEST_HOOKS
// Rebuilds the cell in place with a fresh once_flag, so the next api_urls loads again; no other
// thread may be inside api_urls meanwhile, and references it returned earlier now see the empty
// rebuilt pair.
void reset_api_urls_for_tests() {
    Cell& c = cell();
    std::destroy_at(&c);
    std::construct_at(&c);
    env::reset_env_overlay_for_tests();
    g_loads.store(0, std::memory_order_relaxed);
}

// Lets tests check how many times the pair was actually loaded.
int api_urls_loads_for_tests() { return g_loads.load(std::memory_order_relaxed); }
#endif

}  // namespace wendrel::features::oauth
