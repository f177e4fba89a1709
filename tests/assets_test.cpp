#include "shell/assets.h"

#include "shared/log.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

const wendrel::shell::AssetTable& wendrel_fixture_assets();

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using wendrel::shell::AssetTable;
using wendrel::shell::EmbeddedFile;

const fs::path fixture_dist = WENDREL_FIXTURE_DIST;

// Must appear verbatim between <script> and </script> in the fixture's index.html.
constexpr std::string_view fixture_inline_script =
    "\n\t\t\tdocument.documentElement.dataset.theme = localStorage.getItem(\"theme\") ?? \"light\";\n\t\t";

const AssetTable& table() { return wendrel_fixture_assets(); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in) << p;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string csp_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Key -> file on disk, for everything under the fixture.
std::map<std::string, fs::path> fixture_files() {
    std::map<std::string, fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(fixture_dist))
        if (!e.is_directory()) out["/" + e.path().lexically_relative(fixture_dist).generic_string()] = e.path();
    return out;
}

// --- the generated fixture table ----------------------------------------------

TEST(EmbeddedTable, EveryFixtureFileIsFoundAndRoundTrips) {
    const auto files = fixture_files();
    ASSERT_EQ(files.size(), table().files.size());
    for (const auto& [key, path] : files) {
        SCOPED_TRACE(key);
        const EmbeddedFile* f = table().find(key);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->path, key);
        const std::string raw = slurp(path);
        EXPECT_EQ(f->raw_size, raw.size());
        auto bytes = wendrel::shell::decompress(*f);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(*bytes, raw);
    }
}

TEST(EmbeddedTable, LayoutMatchesWhatFindRelies) {
    const AssetTable& t = table();
    EXPECT_TRUE(std::ranges::is_sorted(t.files, {}, &EmbeddedFile::path));
    const std::size_t m = t.slots.size();
    EXPECT_EQ(m & (m - 1), 0u) << "slot count must be a power of two";
    EXPECT_GE(m, 2 * t.files.size());
    // Every file sits in exactly the slot its hash names.
    std::size_t used = 0;
    for (std::int32_t s : t.slots) used += s >= 0;
    EXPECT_EQ(used, t.files.size());
    for (std::size_t i = 0; i < t.files.size(); ++i)
        EXPECT_EQ(t.slots[wendrel::shell::asset_hash(t.files[i].path, t.seed) & (m - 1)], static_cast<std::int32_t>(i));
}

TEST(EmbeddedTable, FindMissesNonMembers) {
    const AssetTable& t = table();
    for (std::string_view key : {""sv, "/"sv, "index.html"sv, "/index"sv, "/INDEX.HTML"sv, "/index.html/"sv,
                                 "/index.html\0"sv, "/_app"sv, "/_app/"sv, "/docs"sv})
        EXPECT_EQ(t.find(key), nullptr) << '"' << key << '"';

    // A non-member whose hash lands on an occupied slot: only the full key comparison rejects it.
    const std::size_t mask = t.slots.size() - 1;
    std::string probe;
    for (int i = 0;; ++i) {
        probe = "/probe-" + std::to_string(i);
        if (t.slots[wendrel::shell::asset_hash(probe, t.seed) & mask] >= 0) break;
    }
    EXPECT_EQ(t.find(probe), nullptr) << probe;
}

TEST(EmbeddedTable, EmptyTableFindsNothing) {
    const AssetTable empty{0, {}, {}, {}};
    EXPECT_EQ(empty.find("/index.html"), nullptr);
    EXPECT_EQ(wendrel::shell::resolve_asset(empty, "/"), nullptr);
}

TEST(EmbeddedTable, MimeTypeFollowsExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/_app/immutable/entry/start.abc.js", "text/javascript"},
        {"/_app/immutable/assets/0.css", "text/css"},
        {"/_app/version.json", "application/json"},
        {"/favicon.png", "image/png"},
        {"/robots.txt", "text/plain; charset=utf-8"},
        {"/.nojekyll", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) {
        const EmbeddedFile* f = table().find(path);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(f->mime, mime) << path;
    }
}

// --- request resolution --------------------------------------------------------

TEST(ResolveAsset, FallsBackThroughHtmlIndexAndRoot) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"?x=1", "/index.html"},
        {"/history", "/index.html"},
        {"/history?x=1", "/index.html"},
        {"/nope/x.js", "/index.html"},
        {"/about", "/about.html"},
        {"/about#team", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/favicon.png", "/favicon.png"},
        {"/_app/version.json#frag", "/_app/version.json"},
        {"/_app/version.json?v=2#frag", "/_app/version.json"},
        {"favicon.png", "/favicon.png"},
    };
    for (const auto& [request, served] : cases) {
        const EmbeddedFile* f = wendrel::shell::resolve_asset(table(), request);
        ASSERT_NE(f, nullptr) << '"' << request << '"';
        EXPECT_EQ(f->path, served) << '"' << request << '"';
    }
}

std::vector<std::string> captured_lines;
void capture(std::string_view line) { captured_lines.emplace_back(line); }

TEST(ResolveAsset, LogsEveryMissAtDebug) {
    namespace log = wendrel::log;
    log::reset_for_tests();
    captured_lines.clear();
    ASSERT_TRUE(log::install(log::Filter{{{"wendrel::shell::assets", log::Level::Debug}}}, false, capture));

    wendrel::shell::resolve_asset(table(), "/history?x=1");
    wendrel::shell::resolve_asset(table(), "/docs/");
    const std::vector<std::string> lines = captured_lines;
    log::reset_for_tests();

    const std::vector<std::string> expected_misses = {"/history", "/history.html", "/history/index.html", "/docs/"};
    ASSERT_EQ(lines.size(), expected_misses.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(" DEBUG wendrel::shell::assets: "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("path=" + expected_misses[i] + "\n"), std::string::npos) << lines[i];
    }
}

// --- decompression -------------------------------------------------------------

TEST(Decompress, RejectsDataThatDoesNotMatchTheEntry) {
    const EmbeddedFile* good = table().find("/index.html");
    ASSERT_NE(good, nullptr);
    const std::string_view brotli = good->brotli;
    const struct {
        const char* what;
        EmbeddedFile file;
    } cases[] = {
        {"size recorded too small", {good->path, good->mime, brotli, good->raw_size - 1}},
        {"size recorded too large", {good->path, good->mime, brotli, good->raw_size + 1}},
        {"truncated stream", {good->path, good->mime, brotli.substr(0, brotli.size() / 2), good->raw_size}},
        {"not brotli", {good->path, good->mime, "\xff\xff\xff\xff not brotli at all", good->raw_size}},
        {"empty stream", {good->path, good->mime, "", good->raw_size}},
    };
    for (const auto& c : cases) {
        auto r = wendrel::shell::decompress(c.file);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_NE(r.error().find("/index.html"), std::string::npos) << c.what << ": " << r.error();
    }
}

// --- content security policy ---------------------------------------------------

TEST(ContentSecurityPolicy, AllowsExactlyTheInlineScript) {
    const std::string index = slurp(fixture_dist / "index.html");
    ASSERT_NE(index.find("<script>" + std::string(fixture_inline_script) + "</script>"), std::string::npos)
        << "fixture index.html no longer holds the inline script this test hashes";
    const std::string hash = csp_hash(fixture_inline_script);
    ASSERT_EQ(hash.size(), 53u);

    ASSERT_EQ(table().script_hashes.size(), 1u);
    EXPECT_EQ(table().script_hashes[0], hash);
    EXPECT_EQ(wendrel::shell::content_security_policy(table()),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; "
                  "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
                  "form-action 'none'");
}

TEST(ContentSecurityPolicy, NoHashesLeavesScriptSrcSelfOnly) {
    const AssetTable none{0, {}, {}, {}};
    const std::string csp = wendrel::shell::content_security_policy(none);
    EXPECT_NE(csp.find("; script-src 'self'; style-src"), std::string::npos) << csp;
}

// --- the generator, run on directories made here --------------------------------

class Embedgen : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("wendrel-embedgen-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root);
        fs::create_directories(root);
        dist = root / "dist";
        out = root / "out" / "table.cpp";
    }
    void TearDown() override { fs::remove_all(root); }

    struct Result {
        int status;
        std::string err;
    };
    Result run(const std::vector<std::string>& args) {
        std::string cmd = quote(WENDREL_EMBEDGEN);
        for (const auto& a : args) cmd += " " + quote(a);
        const fs::path err_file = root / "stderr";
        cmd += " 2>" + quote(err_file.string());
        const int raw = std::system(cmd.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(err_file)};
    }
    Result run_default() { return run({"--dist", dist.string(), "--out", out.string(), "--symbol", "t"}); }

    static std::string quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    fs::path root, dist, out;
};

TEST_F(Embedgen, FailsClearlyOnBadInput) {
    spit(root / "no-index" / "docs" / "index.html", "<p>nested index does not count</p>");
    spit(root / "ok" / "index.html", "<p>ok</p>");
    const std::string missing = (root / "missing").string();
    const std::string no_index = (root / "no-index").string();
    const std::string ok = (root / "ok").string();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--dist", missing, "--out", out.string(), "--symbol", "t"}, "is not a directory"},
        {{"--dist", no_index, "--out", out.string(), "--symbol", "t"}, "no index.html"},
        {{"--dist", ok, "--out", out.string()}, "usage"},
        {{"--dist", ok, "--out", out.string(), "--symbol", "1t"}, "identifier"},
        {{"--dist", ok, "--out", out.string(), "--symbol", "t", "--zip"}, "usage"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.message;
    }
}

TEST_F(Embedgen, FindsASeedForAwkwardKeySets) {
    // Both sets defeat an index taken from unmixed FNV-1a low bits: 'a' and 'A'
    // differ only in bit 5 and share a slot of an 8-slot table whatever the seed;
    // the second is a real front-end build for which no seed worked.
    const std::vector<std::vector<std::string>> sets = {
        {"/index.html", "/a.js", "/A.js"},
        {"/_app/immutable/assets/0.DdAOPyf7.css", "/_app/immutable/chunks/BWDDkhgV.js",
         "/_app/immutable/chunks/Bwjccl8f.js", "/_app/immutable/chunks/CsPeltQo.js",
         "/_app/immutable/chunks/DasBcVZD.js", "/_app/immutable/chunks/Ddx20gLt.js",
         "/_app/immutable/chunks/DtgXNJOk.js", "/_app/immutable/chunks/wbPk3Yxo.js",
         "/_app/immutable/entry/app.BX3_z8VF.js", "/_app/immutable/entry/start.RNKdI5B9.js",
         "/_app/immutable/nodes/0.lsxd44Dd.js", "/_app/immutable/nodes/1.CR0qx7OL.js",
         "/_app/immutable/nodes/2.0bGDEoY0.js", "/_app/version.json", "/favicon.png", "/index.html"},
    };
    for (const auto& keys : sets) {
        fs::remove_all(dist);
        for (const std::string& key : keys) spit(dist / key.substr(1), key);
        const Result r = run_default();
        EXPECT_EQ(r.status, 0) << keys.back() << ": " << r.err;
    }
}

TEST_F(Embedgen, HashesEachDistinctInlineScriptOnce) {
    spit(dist / "index.html",
         "<!doctype html><html><head>"
         "<script>one()</script>"
         "<SCRIPT type=\"module\">two()</SCRIPT >"
         "<script src=\"/a.js\"></script>"
         "<script defer src=/b.js>not run</script>"
         "<script data-src=\"/c.js\" data-note='a > b'>three()</script>"
         "<!-- <script>commented()</script> -->"
         "<scripts>not a script</scripts>"
         "<script>\r\nfour()\r\n</script>"
         "</head><body><script>one()</script></body></html>");
    spit(dist / "sub" / "page.html", "<script>five()</script><script>one()</script>");
    spit(dist / "app.js", "<script>not html()</script>");
    const Result r = run_default();
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string generated = slurp(out);
    const std::regex hash_re("'sha256-[A-Za-z0-9+/]{43}='");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(generated.begin(), generated.end(), hash_re); it != std::sregex_iterator();
         ++it)
        found.push_back(it->str());

    // CRLF counts as LF: the browser hashes the parsed text.
    std::vector<std::string> expected;
    for (std::string_view s : {"one()", "two()", "three()", "\nfour()\n", "five()"}) expected.push_back(csp_hash(s));
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected);
}

TEST_F(Embedgen, RewritesOutputOnlyWhenItChanges) {
    spit(dist / "index.html", "<p>first</p>");
    ASSERT_EQ(run_default().status, 0);
    const std::string first = slurp(out);

    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(out, old_time);
    ASSERT_EQ(run_default().status, 0);
    EXPECT_EQ(fs::last_write_time(out), old_time);

    spit(dist / "index.html", "<p>second</p>");
    ASSERT_EQ(run_default().status, 0);
    EXPECT_NE(fs::last_write_time(out), old_time);
    EXPECT_NE(slurp(out), first);
    // No temporary file is left beside the output.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
