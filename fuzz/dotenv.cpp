// `.env`: parse_dotenv on the input, then the whole load path on the input
// written as a private `.env` in a temp folder (load_dotenv: search, owner
// and mode check, read, first entry wins, real variables left out), then the
// overlay behind env::env_var and the base URLs built from it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "features/oauth/api_client.h"
#include "fuzz_util.h"
#include "shared/env.h"
#include "shared/text.h"

namespace {

using namespace wendrel;
namespace oauth = features::oauth;
namespace fs = std::filesystem;

fs::path g_dir;

void remove_dir() {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!start(name[0])) return false;
    for (char c : name.substr(1)) {
        if (!start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
    }
    return true;
}

// An entry as a double-quoted line, using only the escapes the reader knows.
std::string quoted_line(const oauth::DotenvEntry& e) {
    std::string out = e.name + "=\"";
    for (char c : e.value) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    out += "\"\n";
    return out;
}

// A variable the real environment holds: its entries never reach the overlay.
std::optional<std::string> fake_real_env(std::string_view name) {
    if (name == "HOME") return std::string("/root");
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/wendrel-fuzz-dotenv-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    g_dir = templ;
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const oauth::DotenvParse parse = oauth::parse_dotenv(text);

    std::string rewritten;
    for (const auto& e : parse.entries) {
        FUZZ_CHECK(valid_name(e.name));
        FUZZ_CHECK(e.value.find('\0') == std::string::npos);
        FUZZ_CHECK(text::is_valid_utf8(e.value));
        rewritten += quoted_line(e);
    }
    if (parse.stopped_at_line) FUZZ_CHECK(*parse.stopped_at_line >= 1);
    // The entries, written back in the quoted form, read back the same and in full.
    const oauth::DotenvParse again = oauth::parse_dotenv(rewritten);
    FUZZ_CHECK(!again.stopped_at_line);
    FUZZ_CHECK(again.entries == parse.entries);

    {
        std::ofstream out(g_dir / ".env", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ::chmod((g_dir / ".env").c_str(), 0600);
    env::EnvOverlay overlay = oauth::load_dotenv(g_dir, fake_real_env);
    env::EnvOverlay expected;
    for (const auto& e : parse.entries) {
        if (!fake_real_env(e.name)) expected.try_emplace(e.name, e.value);
    }
    FUZZ_CHECK(overlay == expected);

    std::set<std::string> names;
    for (const auto& [name, value] : overlay) names.insert(name);
    env::reset_env_overlay_for_tests();
    FUZZ_CHECK(env::install_env_overlay(overlay));
    for (const auto& name : names) {
        // The real environment comes first; otherwise the overlay's value.
        const auto seen = env::env_var(name);
        if (auto real = env::real_env_var(name)) FUZZ_CHECK(seen == real);
        else FUZZ_CHECK(seen && *seen == overlay.at(name));
    }
    (void)oauth::build_api_urls(env::env_var);
    env::reset_env_overlay_for_tests();
    return 0;
}
