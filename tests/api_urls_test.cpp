/*
 * Tests how the two API addresses are loaded: parsing `.env` text line by line, searching upward
 * from a folder for the nearest regular `.env` file, and merging its entries under the real
 * environment into an overlay. It also covers building the address pair from a lookup with
 * defaults, and the process-wide one-time load. The helpers build a throwaway folder tree, switch
 * the working folder, capture log lines and turn a map into a lookup, so each case runs against
 * fixed inputs. Table-driven tests run each case under SCOPED_TRACE so a failure names its label.
 * The process-wide tests exist only with WENDREL_TEST_HOOKS and reset the shared state around each
 * test, because the first api_urls call fixes the pair for the rest of the process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "features/oauth/api_client.h"
#include "shared/env.h"
#include "shared/log.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace env = wendrel::env;
namespace wlog = wendrel::log;
using namespace wendrel::features::oauth;
using wendrel::testing::ScopedEnv;

// --- helpers -----------------------------------------------------------------

class TempTree {
public:
    // mkdtemp fills in the XXXXXX of the buffer in place, so pattern must be a writable buffer and
    // afterwards holds the created path; on failure the constructor throws, so no case runs
    // against a missing root.
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "wendrel-env-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Canonical, so paths compare equal to what the search builds from getcwd.
        root_ = fs::canonical(pattern);
    }
    // Uses the error_code overload so a failed cleanup cannot throw out of a destructor.
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Copies are deleted because two copies would both remove the same tree when destroyed.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& root() const { return root_; }
    // Creates the folder and any parents, then returns it; an empty rel gives the root itself, and
    // calling it on a folder that already exists is harmless.
    fs::path dir(const std::string& rel) const {
        fs::path p = rel.empty() ? root_ : root_ / rel;
        fs::create_directories(p);
        return p;
    }
    // Mode set explicitly so the umask of whoever runs the tests does not matter.
    fs::path write(const std::string& rel, std::string_view text, mode_t mode = 0644) const {
        const fs::path p = root_ / rel;
        // Parents are created first so nested paths such as "a/.env" can be written directly.
        fs::create_directories(p.parent_path());
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before chmod runs; trunc lets a later write fully replace the old contents.
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(),
                                                                   static_cast<std::streamsize>(text.size()));
        ::chmod(p.c_str(), mode);
        return p;
    }

private:
    fs::path root_;
};

class ScopedCwd {
public:
    // Saves the current folder before changing it and restores it on destruction, ignoring errors;
    // the working folder is process-wide, so it stays changed for the whole scope.
    explicit ScopedCwd(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
    ~ScopedCwd() {
        std::error_code ec;
        fs::current_path(saved_, ec);
    }

private:
    fs::path saved_;
};

// Sets (or unsets, with nullopt) a variable of the real environment for one test.
std::mutex g_log_mutex;
// Lines received from the log sink, guarded by g_log_mutex so that calls from several threads do
// not race.
std::vector<std::string> g_log_lines;

// Drops at most one trailing newline so tests can match whole lines with ends_with.
void capture(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::lock_guard lock(g_log_mutex);
    g_log_lines.emplace_back(line);
}

class LogCapture {
public:
    // Resets the logger, drops lines from earlier cases, then installs capture at trace level so
    // messages of every level reach lines(); the destructor resets again so later tests stop
    // writing here.
    LogCapture() {
        wlog::reset_for_tests();
        g_log_lines.clear();
        wlog::install(wlog::parse_filter("trace"), false, capture);
    }
    ~LogCapture() { wlog::reset_for_tests(); }
    // Returns a copy taken under the lock, so callers never read the shared vector directly.
    std::vector<std::string> lines() const {
        std::lock_guard lock(g_log_mutex);
        return g_log_lines;
    }
};

// The map is moved into the lambda, so the lookup owns its data and stays valid after this call
// returns. An absent name yields nullopt, while a name mapped to "" yields an empty string; the
// loading tests rely on that difference.
env::EnvLookup lookup_in(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        const auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

using Entries = std::vector<DotenvEntry>;

// --- the `.env` grammar ------------------------------------------------------

struct ParseCase {
    const char* label;
    std::string text;
    Entries entries;
    // 1-based number of the first rejected line, or nullopt when every line was accepted; for
    // example "A=1\nB=2\nnot an entry" stops at 3.
    std::optional<std::size_t> stopped_at_line;
};

// Every accepted form must parse to the end with no stop line. For example, in "A=x\r\r\n" only
// the CR just before the LF is dropped, so the value keeps one CR.
TEST(ParseDotenv, AcceptedForms) {
    const std::vector<ParseCase> cases = {
        {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, std::nullopt},
        {"CRLF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, std::nullopt},
        {"only the last CR is dropped", "A=x\r\r\n", {{"A", "x\r"}}, std::nullopt},
        {"no final newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, std::nullopt},
        {"blank and comment lines", "\n  # note\n\t\n#A=0\nA=1\n", {{"A", "1"}}, std::nullopt},
        {"export prefix", "export A=1\nexport \t B=2\n", {{"A", "1"}, {"B", "2"}}, std::nullopt},
        {"a variable named export", "export = 3\nexport.x=4\n", {{"export", "3"}, {"export.x", "4"}},
         std::nullopt},
        {"blanks around =", "A = 1\nB\t=\t2  \n", {{"A", "1"}, {"B", "2"}}, std::nullopt},
        {"names", "a.b_C9=1\n_X=2\n", {{"a.b_C9", "1"}, {"_X", "2"}}, std::nullopt},
        {"empty values", "A=\nB=   \nC=''\nD=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}},
         std::nullopt},
        {"unquoted comments", "A=1 # note\nB=x#y\nC=#z\nD= # only a comment\nE=a\t#tab\n",
         {{"A", "1"}, {"B", "x#y"}, {"C", "#z"}, {"D", ""}, {"E", "a"}}, std::nullopt},
        {"inner quotes stay in unquoted values", "A=it's \"ok\"\n", {{"A", "it's \"ok\""}}, std::nullopt},
        {"single quotes are literal", "A='  a \\n \"b\" # c '\n", {{"A", "  a \\n \"b\" # c "}},
         std::nullopt},
        {"double-quote escapes", R"(A="x\ny\t\"q\" \\ #z")", {{"A", "x\ny\t\"q\" \\ #z"}}, std::nullopt},
        {"comment after quotes", "A='v' # c\nB=\"w\"\t#c\nC='u'   \n", {{"A", "v"}, {"B", "w"}, {"C", "u"}},
         std::nullopt},
        {"duplicates kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}, std::nullopt},
        {"UTF-8 values", "A=日本語 ✓\n", {{"A", "日本語 ✓"}}, std::nullopt},
        {"URL values are untouched", "AUTH_API_URL=https://h.example:8443/p?a=b&c=d\n",
         {{"AUTH_API_URL", "https://h.example:8443/p?a=b&c=d"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const DotenvParse got = parse_dotenv(c.text);
        EXPECT_EQ(got.entries, c.entries);
        EXPECT_EQ(got.stopped_at_line, c.stopped_at_line);
    }
}

TEST(ParseDotenv, StopsAtTheFirstBadLineKeepingEarlierEntries) {
    const std::vector<ParseCase> cases = {
        {"third line is not an entry", "A=1\nB=2\nnot an entry\nC=3\n", {{"A", "1"}, {"B", "2"}}, 3},
        {"no =", "A=1\nB\nC=3\n", {{"A", "1"}}, 2},
        {"name starts with a digit", "9X=1\n", {}, 1},
        {"name with a dash", "A-B=1\n", {}, 1},
        {"no name", "=1\n", {}, 1},
        {"export without a name", "export \n", {}, 1},
        {"unterminated single quote", "A='x\nB=2'\n", {}, 1},
        {"unterminated double quote", "A=\"x\nB=2\"\n", {}, 1},
        {"trailing backslash in double quotes", "A=\"x\\\n", {}, 1},
        {"unknown escape", R"(A="\q")", {}, 1},
        {"text after a closing quote", "A='x' y\n", {}, 1},
        {"not UTF-8", "A=1\nB=\xff\nC=3\n", {{"A", "1"}}, 2},
        {"overlong UTF-8", "A=\xC0\xAF\n", {}, 1},
        {"UTF-8 surrogate", "A=\xED\xA0\x80\n", {}, 1},
        {"truncated UTF-8 at the end", "A=1\nB=\xE6\x97", {{"A", "1"}}, 2},
        {"NUL in a value", std::string("A=1\nB=x\0y\n", 11), {{"A", "1"}}, 2},
        {"NUL in quotes", std::string("A='\0'\n", 6), {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const DotenvParse got = parse_dotenv(c.text);
        EXPECT_EQ(got.entries, c.entries);
        EXPECT_EQ(got.stopped_at_line, c.stopped_at_line);
    }
}

// --- the upward search -------------------------------------------------------

TEST(FindDotenv, WalksUpToTheNearestRegularFile) {
    // files, folders and fifos are created under the root; expected is relative to the root.
    struct Case {
        const char* label;
        std::vector<std::string> files;    // relative paths of regular files
        std::vector<std::string> folders;  // relative paths of folders
        std::vector<std::string> fifos;
        std::optional<std::string> expected;  // relative path; nullopt: none
    };
    const std::vector<Case> cases = {
        {"in the start folder", {"a/b/.env"}, {}, {}, "a/b/.env"},
        {"in a parent", {"a/.env"}, {}, {}, "a/.env"},
        {"in the grandparent", {".env"}, {}, {}, ".env"},
        {"the nearest wins", {".env", "a/b/.env"}, {}, {}, "a/b/.env"},
        {"a folder named .env is passed over", {"a/.env"}, {"a/b/.env"}, {}, "a/.env"},
        {"a fifo named .env ends the search", {".env"}, {}, {"a/b/.env"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempTree tree;
        // Every case starts the search at a/b, two levels below the root.
        const fs::path start = tree.dir("a/b");
        for (const auto& f : c.files) tree.write(f, "X=1\n");
        for (const auto& d : c.folders) tree.dir(d);
        // A fifo named .env is neither missing nor a folder, so the search ends there with no
        // result, even though the root holds a regular .env.
        for (const auto& f : c.fifos) ASSERT_EQ(::mkfifo((tree.root() / f).c_str(), 0600), 0);

        const auto found = find_dotenv(start);
        if (c.expected) {
            // This comparison works because TempTree's root is canonical, matching the paths the
            // search builds.
            EXPECT_EQ(found, tree.root() / *c.expected);
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

// Drives find_dotenv through an injected look function that records each path asked about; any
// path not in answers reports Missing. A failed look ends the search without trying the parent.
// The walk stops after "/.env", and a trailing slash on the start still looks at each folder once.
TEST(FindDotenv, FailedLookEndsTheSearchAndTheRootEndsTheWalk) {
    using Answer = std::expected<EntryKind, std::error_code>;
    const Answer denied = std::unexpected(std::make_error_code(std::errc::permission_denied));
    struct Case {
        const char* label;
        fs::path start;
        std::map<fs::path, Answer> answers;  // anything else is missing
        std::optional<fs::path> expected;
        std::vector<fs::path> looked_at;
    };
    const std::vector<Case> cases = {
        {"nothing up to the root", "/w/x", {}, std::nullopt, {"/w/x/.env", "/w/.env", "/.env"}},
        {"found at the root", "/w/x", {{"/.env", EntryKind::RegularFile}}, fs::path("/.env"),
         {"/w/x/.env", "/w/.env", "/.env"}},
        {"access denied stops before the parent's file",
         "/w/x",
         {{"/w/.env", denied}, {"/.env", EntryKind::RegularFile}},
         std::nullopt,
         {"/w/x/.env", "/w/.env"}},
        {"trailing slash looks once per folder", "/w/x/", {}, std::nullopt,
         {"/w/x/.env", "/w/.env", "/.env"}},
        {"starting at the root", "/", {{"/.env", EntryKind::Folder}}, std::nullopt, {"/.env"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<fs::path> looked_at;
        // The lambda captures looked_at by reference, so the vector keeps the exact order of the
        // search's questions.
        const auto found = find_dotenv(c.start, [&](const fs::path& p) -> Answer {
            looked_at.push_back(p);
            const auto it = c.answers.find(p);
            return it == c.answers.end() ? Answer(EntryKind::Missing) : it->second;
        });
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(looked_at, c.looked_at);
    }
}

// --- loading into the overlay ------------------------------------------------

TEST(LoadDotenv, RealVariablesAndEarlierEntriesWin) {
    // real stands for the process environment: any name in it, even with an empty value, is left
    // out of the overlay. Of repeated names, the first entry wins, unlike the parser, which keeps
    // both.
    struct Case {
        const char* label;
        std::string text;
        std::map<std::string, std::string> real;
        env::EnvOverlay expected;
    };
    const std::vector<Case> cases = {
        {"the environment wins over the file",
         "AUTH_API_URL=https://file/a\nRECORD_API_URL=https://file/r\n",
         {{"AUTH_API_URL", "https://env/a"}},
         {{"RECORD_API_URL", "https://file/r"}}},
        {"a variable set to empty still wins", "RECORD_API_URL=https://file/r\n", {{"RECORD_API_URL", ""}}, {}},
        {"the first entry of a name wins", "A=1\nA=2\nB=3\n", {}, {{"A", "1"}, {"B", "3"}}},
        {"a bad third line keeps the first two", "A=1\nB=2\nC 3\nD=4\n", {}, {{"A", "1"}, {"B", "2"}}},
        {"text that is not UTF-8 stops there", "A=1\n\x80\nB=2\n", {}, {{"A", "1"}}},
        {"an empty file", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempTree tree;
        tree.write(".env", c.text);
        // Writes .env at the root and loads from there, with the real environment replaced by the
        // case's map.
        EXPECT_EQ(load_dotenv(tree.root(), lookup_in(c.real)), c.expected);
    }
}

TEST(LoadDotenv, WithoutAWorkingFolderNothingIsLoaded) {
    // With no working folder given, nothing is searched and the overlay is empty.
    EXPECT_TRUE(load_dotenv(std::nullopt, lookup_in({})).empty());
}

TEST(LoadDotenv, FileOthersCouldHaveWrittenIsIgnoredWithAWarning) {
    // chown to another user needs root, so without it the owner case is skipped with a note on
    // stdout.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* label;
        mode_t mode;
        std::optional<uid_t> owner;  // nullopt: whoever runs the test
        bool used;
    };
    const std::vector<Case> cases = {
        {"private", 0600, std::nullopt, true},
        {"readable by all", 0644, std::nullopt, true},
        {"read-only", 0400, std::nullopt, true},
        {"group-writable", 0664, std::nullopt, false},
        {"group-writable only", 0620, std::nullopt, false},
        {"writable by others", 0646, std::nullopt, false},
        {"owned by another user", 0644, 4242, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.owner && !root) {
            std::cout << "[ note     ] '" << c.label << "' needs root to chown, left out\n";
            continue;
        }
        TempTree tree;
        // A safe file further up must not be taken instead: the search has ended.
        tree.write(".env", "AUTH_API_URL=https://parent/a\n");
        // The file under test is written with the case's mode; chmod inside write makes the mode
        // exact regardless of umask.
        const fs::path file = tree.write("a/.env", "AUTH_API_URL=https://secret-value/a\n", c.mode);
        if (c.owner) {
            // A gid of -1 leaves the group unchanged, so only the owner differs.
            ASSERT_EQ(::chown(file.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
        }

        // Capture starts after the files are written, so only messages from loading are counted.
        LogCapture log;
        const env::EnvOverlay overlay = load_dotenv(tree.dir("a"), lookup_in({}));
        const auto lines = log.lines();
        if (c.used) {
            EXPECT_EQ(overlay, (env::EnvOverlay{{"AUTH_API_URL", "https://secret-value/a"}}));
            // A file that is used must produce no log line at all.
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_TRUE(overlay.empty());
            // Exactly one warning is expected; ASSERT keeps lines[0] from being read when nothing
            // was logged. The warning names the path but must not contain the value from the file.
            ASSERT_EQ(lines.size(), 1u);
            const std::string expected_tail =
                " WARN tidewell_lib::features::oauth::api_client: "
                "⚠️ .envファイルを無視しました（所有者または権限が安全ではありません） path=" +
                file.string();
            EXPECT_TRUE(lines[0].ends_with(expected_tail)) << lines[0];
            EXPECT_EQ(lines[0].find("secret-value"), std::string::npos);
        }
    }
}

// --- building the pair -------------------------------------------------------

TEST(BuildApiUrls, EachMemberFromItsVariableElseTheDefault) {
    // Defaults are fetched once so each case can state which member falls back to them.
    const ApiUrls defaults = default_api_urls();
    struct Case {
        const char* label;
        std::map<std::string, std::string> vars;
        ApiUrls expected;
    };
    // A variable set to "" gives an empty member instead of the default, and values are passed
    // through without trimming.
    const std::vector<Case> cases = {
        {"nothing set", {}, defaults},
        {"both set",
         {{"AUTH_API_URL", "https://a.test/prod"}, {"RECORD_API_URL", "https://r.test/prod"}},
         {"https://a.test/prod", "https://r.test/prod"}},
        {"record set to empty", {{"RECORD_API_URL", ""}}, {defaults.auth_api_url, ""}},
        {"taken as is, not trimmed or checked",
         {{"AUTH_API_URL", " http://a.test/ "}},
         {" http://a.test/ ", defaults.record_api_url}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(build_api_urls(lookup_in(c.vars)), c.expected);
    }
}

TEST(BuildApiUrls, DefaultsAreHttpsAddressesEndingInProd) {
    // Only the shape of both defaults is checked, not their exact values.
    for (const std::string& url : {default_api_urls().auth_api_url, default_api_urls().record_api_url}) {
        EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_TRUE(url.ends_with("/prod")) << url;
    }
}

// A value that is not UTF-8 counts as unset, while an empty value stays "". A name containing '='
// and an empty name both give nullopt.
TEST(RealEnvVar, ValueThatIsNotUtf8CountsAsUnset) {
    const ScopedEnv bad("WENDREL_TEST_NOT_UTF8", std::string("\xff\xfe"));
    const ScopedEnv good("WENDREL_TEST_UTF8", std::string("日本"));
    const ScopedEnv empty("WENDREL_TEST_EMPTY", std::string());
    EXPECT_EQ(env::real_env_var("WENDREL_TEST_NOT_UTF8"), std::nullopt);
    EXPECT_EQ(env::real_env_var("WENDREL_TEST_UTF8"), "日本");
    EXPECT_EQ(env::real_env_var("WENDREL_TEST_EMPTY"), "");
    EXPECT_EQ(env::real_env_var("WENDREL_TEST_UTF8=x"), std::nullopt);
    EXPECT_EQ(env::real_env_var(""), std::nullopt);
}

#ifdef WENDREL_TEST_HOOKS

// --- the process-wide state --------------------------------------------------

class ProcessWide : public ::testing::Test {
protected:
    // Resetting before and after means each test starts with no overlay and zero loads, and leaves
    // none behind.
    void SetUp() override { reset_api_urls_for_tests(); }
    void TearDown() override { reset_api_urls_for_tests(); }
};

// env_var asks the real environment first and the overlay second. A real value that is not UTF-8
// counts as unset, so the overlay's "file" shows through for WENDREL_TEST_BAD.
TEST_F(ProcessWide, EnvVarReadsTheRealEnvironmentThenTheOverlay) {
    const ScopedEnv real("WENDREL_TEST_BOTH", std::string("real"));
    const ScopedEnv bad("WENDREL_TEST_BAD", std::string("\xff"));
    const ScopedEnv unset("WENDREL_TEST_FILE_ONLY", std::nullopt);

    EXPECT_EQ(env::env_var("WENDREL_TEST_FILE_ONLY"), std::nullopt);
    ASSERT_TRUE(env::install_env_overlay({{"WENDREL_TEST_BOTH", "file"},
                                          {"WENDREL_TEST_BAD", "file"},
                                          {"WENDREL_TEST_FILE_ONLY", "file"}}));
    // Only the first install succeeds; the second returns false and leaves the first overlay in
    // place.
    EXPECT_FALSE(env::install_env_overlay({{"WENDREL_TEST_FILE_ONLY", "second"}}));

    EXPECT_EQ(env::env_var("WENDREL_TEST_BOTH"), "real");
    EXPECT_EQ(env::env_var("WENDREL_TEST_BAD"), "file");
    EXPECT_EQ(env::env_var("WENDREL_TEST_FILE_ONLY"), "file");
    EXPECT_EQ(env::env_var("WENDREL_TEST_NOWHERE"), std::nullopt);
}

// Twenty threads released together by a latch must cause exactly one load and all get the same
// object. The auth address comes from the real environment and the record address from the file,
// because RECORD_API_URL is unset. The load installs the whole file as the overlay, not just the
// two URL names.
TEST_F(ProcessWide, TwentyFirstCallersLoadOnceAndLaterEditsChangeNothing) {
    TempTree tree;
    const fs::path dotenv = tree.write(
        "a/.env",
        "AUTH_API_URL=https://file.test/auth\nRECORD_API_URL=https://file.test/records\n"
        "WENDREL_TEST_PROXY=http://proxy.test:3128\n");
    // Starting in a/b, the search finds a/.env one level up.
    const ScopedCwd cwd(tree.dir("a/b"));
    const ScopedEnv auth("AUTH_API_URL", std::string("https://env.test/auth"));
    const ScopedEnv record("RECORD_API_URL", std::nullopt);
    const ScopedEnv proxy("WENDREL_TEST_PROXY", std::nullopt);

    // Nothing is read before the first request for the pair.
    EXPECT_EQ(env::env_var("WENDREL_TEST_PROXY"), std::nullopt);
    // Before the first api_urls call nothing has been loaded, so names found only in the file are
    // invisible.
    EXPECT_EQ(api_urls_loads_for_tests(), 0);

    constexpr int kThreads = 20;
    std::latch go(kThreads);
    // seen is sized up front so each thread writes only its own slot without a lock; the joins
    // make the writes visible before they are read.
    std::vector<const ApiUrls*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            seen[i] = &api_urls();
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(api_urls_loads_for_tests(), 1);
    EXPECT_EQ(std::set<const ApiUrls*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(*seen[0], (ApiUrls{"https://env.test/auth", "https://file.test/records"}));
    EXPECT_EQ(env::env_var("WENDREL_TEST_PROXY"), "http://proxy.test:3128");

    // Edits after the first use wait for the next start.
    tree.write("a/.env", "RECORD_API_URL=https://edited.test/records\nWENDREL_TEST_LATE=1\n");
    // After the first load, neither a rewritten file nor a new real variable changes the cached
    // pair. The address, the values and the load count stay the same, and no new overlay entries
    // appear.
    const ScopedEnv late_record("RECORD_API_URL", std::string("https://late.test/records"));
    EXPECT_EQ(&api_urls(), seen[0]);
    EXPECT_EQ(api_urls(), (ApiUrls{"https://env.test/auth", "https://file.test/records"}));
    EXPECT_EQ(env::env_var("WENDREL_TEST_LATE"), std::nullopt);
    EXPECT_EQ(api_urls_loads_for_tests(), 1);
}

#else

// Without the hooks this test reports a skip, so the missing coverage shows in the results.
TEST(ProcessWide, NeedsTestHooks) { GTEST_SKIP() << "built without WENDREL_TEST_HOOKS"; }

#endif

}  // namespace
