// embedgen --dist DIR --out FILE.cpp --symbol NAME
//
// Turns a built front end into a C++ source holding every file brotli-compressed,
// a collision-free slot table for AssetTable::find, and the hashes of the inline
// scripts the content security policy must allow.

#include "shell/assets.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path dist;
    fs::path out;
    std::string symbol;
};

struct Entry {
    std::string key;  // "/" + relative path
    std::string mime;
    std::string brotli;
    std::size_t raw_size = 0;
};

using Error = std::string;

constexpr std::string_view usage = "usage: embedgen --dist DIR --out FILE.cpp --symbol NAME";

bool is_identifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
    return std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

std::expected<Options, Error> parse_args(int argc, char** argv) {
    Options o;
    bool have_dist = false, have_out = false, have_symbol = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) return std::unexpected("missing value after " + std::string(a));
        std::string_view v = argv[++i];
        if (a == "--dist") {
            o.dist = fs::path(v);
            have_dist = true;
        } else if (a == "--out") {
            o.out = fs::path(v);
            have_out = true;
        } else if (a == "--symbol") {
            o.symbol = v;
            have_symbol = true;
        } else {
            return std::unexpected("unknown argument " + std::string(a));
        }
    }
    if (!have_dist || !have_out || !have_symbol) return std::unexpected(std::string("missing argument"));
    if (!is_identifier(o.symbol))
        return std::unexpected("--symbol must be a C++ identifier, got '" + o.symbol + "'");
    return o;
}

std::expected<std::string, Error> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + p.string());
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::unexpected("cannot read " + p.string());
    return data;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string_view mime_for(const fs::path& rel) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> table{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    const std::string ext = lower(rel.extension().string());
    for (const auto& [e, m] : table)
        if (e == ext) return m;
    return "application/octet-stream";
}

BrotliEncoderMode mode_for(std::string_view mime) {
    if (mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml")
        return BROTLI_MODE_TEXT;
    if (mime.starts_with("font/")) return BROTLI_MODE_FONT;
    return BROTLI_MODE_GENERIC;
}

std::expected<std::string, Error> compress(std::string_view raw, BrotliEncoderMode mode) {
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    if (size == 0) return std::unexpected(std::string("input too large for brotli"));
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return std::unexpected(std::string("brotli compression failed"));
    out.resize(size);
    return out;
}

std::expected<std::string, Error> csp_hash(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (!EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr) || len != 32)
        return std::unexpected(std::string("SHA-256 failed"));
    std::array<unsigned char, 45> b64{};  // 4 * ceil(32 / 3) + NUL
    const int n = EVP_EncodeBlock(b64.data(), digest.data(), 32);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

// --- inline scripts ----------------------------------------------------------

bool iequal_at(std::string_view s, std::size_t pos, std::string_view word) {
    if (s.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    return true;
}

std::size_t ifind(std::string_view s, std::string_view word, std::size_t from) {
    for (std::size_t i = from; i + word.size() <= s.size(); ++i)
        if (iequal_at(s, i, word)) return i;
    return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The browser hashes the element's text after the parser's newline normalisation,
// so CRLF and lone CR must become LF before hashing.
std::string normalise_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Text of each <script> without a src attribute. Enough HTML for what bundlers
// emit: comments are skipped, attribute values may be quoted and contain '>'.
std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> found;
    std::size_t pos = 0;
    while (pos < html.size()) {
        const std::size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) break;
        if (html.substr(lt).starts_with("<!--")) {
            const std::size_t end = html.find("-->", lt + 4);
            if (end == std::string_view::npos) break;
            pos = end + 3;
            continue;
        }
        const std::size_t after = lt + 7;
        if (!iequal_at(html, lt, "<script") || after >= html.size() ||
            !(is_space(html[after]) || html[after] == '>' || html[after] == '/')) {
            pos = lt + 1;
            continue;
        }
        // Attributes up to the '>' that closes the start tag.
        bool has_src = false;
        std::size_t i = after;
        while (i < html.size() && html[i] != '>') {
            if (is_space(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            const std::size_t name_start = i;
            while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
                ++i;
            if (lower(std::string(html.substr(name_start, i - name_start))) == "src") has_src = true;
            while (i < html.size() && is_space(html[i])) ++i;
            if (i < html.size() && html[i] == '=') {
                ++i;
                while (i < html.size() && is_space(html[i])) ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const std::size_t close = html.find(html[i], i + 1);
                    i = close == std::string_view::npos ? html.size() : close + 1;
                } else {
                    while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
                }
            }
        }
        if (i >= html.size()) break;
        const std::size_t body = i + 1;
        const std::size_t end = ifind(html, "</script", body);
        if (end == std::string_view::npos) break;
        if (!has_src) found.push_back(normalise_newlines(html.substr(body, end - body)));
        pos = end + 8;
    }
    return found;
}

// --- table -------------------------------------------------------------------

std::expected<std::vector<Entry>, Error> collect(const fs::path& dist, std::set<std::string>& hashes) {
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) return std::unexpected(dist.string() + " is not a directory");
    if (!fs::is_regular_file(dist / "index.html", ec))
        return std::unexpected(dist.string() + " has no index.html at its root");

    std::vector<std::pair<std::string, fs::path>> files;  // key, absolute path
    fs::recursive_directory_iterator it(dist, ec), end;
    if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->is_directory(ec)) continue;
        const fs::path rel = it->path().lexically_relative(dist);
        files.emplace_back("/" + rel.generic_string(), it->path());
    }
    if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
    std::ranges::sort(files, {}, &std::pair<std::string, fs::path>::first);

    std::vector<Entry> entries;
    for (const auto& [key, path] : files) {
        auto raw = read_file(path);
        if (!raw) return std::unexpected(raw.error());
        const std::string_view mime = mime_for(path.filename());
        auto packed = compress(*raw, mode_for(mime));
        if (!packed) return std::unexpected(path.string() + ": " + packed.error());
        if (mime.starts_with("text/html")) {
            for (const std::string& script : inline_scripts(*raw)) {
                auto h = csp_hash(script);
                if (!h) return std::unexpected(h.error());
                hashes.insert(*h);
            }
        }
        entries.push_back({key, std::string(mime), std::move(*packed), raw->size()});
    }
    return entries;
}

std::size_t slot_count(std::size_t n) {
    std::size_t m = 1;
    while (m < 2 * n) m <<= 1;
    return m;
}

std::expected<std::uint32_t, Error> find_seed(const std::vector<Entry>& entries, std::vector<std::int32_t>& slots) {
    const std::size_t m = slot_count(entries.size());
    constexpr std::uint32_t limit = 1'000'000;
    for (std::uint32_t seed = 0; seed < limit; ++seed) {
        slots.assign(m, -1);
        bool ok = true;
        for (std::size_t i = 0; i < entries.size() && ok; ++i) {
            std::int32_t& slot = slots[wendrel::shell::asset_hash(entries[i].key, seed) & (m - 1)];
            if (slot != -1) ok = false;
            slot = static_cast<std::int32_t>(i);
        }
        if (ok) return seed;
    }
    return std::unexpected("no collision-free seed below " + std::to_string(limit) + " for " +
                           std::to_string(entries.size()) + " files");
}

// --- output ------------------------------------------------------------------

// A C++ string literal, split every `width` bytes. Escapes are always three-digit
// octal so a following digit can never extend them.
std::string literal(std::string_view bytes, std::string_view indent, std::size_t width = 64) {
    std::string out = "\"";
    std::size_t in_line = 0;
    for (unsigned char c : bytes) {
        if (in_line == width) {
            out += "\"\n";
            out += indent;
            out += '"';
            in_line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            const char esc[5] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                 static_cast<char>('0' + (c & 7)), '\0'};
            out += esc;
        }
        ++in_line;
    }
    out += '"';
    return out;
}

std::string view(std::string_view bytes, std::string_view indent) {
    return "std::string_view{" + literal(bytes, indent) + ", " + std::to_string(bytes.size()) + "}";
}

std::string render(const Options& o, const std::vector<Entry>& entries, const std::vector<std::int32_t>& slots,
                   std::uint32_t seed, const std::set<std::string>& hashes) {
    std::ostringstream s;
    s << "// Generated by embedgen. Do not edit.\n"
         "#include \"shell/assets.h\"\n\n"
         "#include <cstdint>\n"
         "#include <string_view>\n\n"
         "extern const wendrel::shell::AssetTable& "
      << o.symbol
      << "();\n\n"
         "namespace {\n\n"
         "constexpr wendrel::shell::EmbeddedFile files[] = {\n";
    for (const Entry& e : entries) {
        s << "    {" << view(e.key, "      ") << ",\n"
          << "     " << view(e.mime, "      ") << ",\n"
          << "     " << view(e.brotli, "      ") << ",\n"
          << "     " << e.raw_size << "},\n";
    }
    s << "};\n\nconstexpr std::int32_t slots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) s << (i % 16 == 0 ? "\n    " : " ") << slots[i] << ',';
    s << "\n};\n\n";
    if (!hashes.empty()) {
        s << "constexpr std::string_view script_hashes[] = {\n";
        for (const std::string& h : hashes) s << "    " << view(h, "    ") << ",\n";
        s << "};\n\n";
    }
    s << "constexpr wendrel::shell::AssetTable table{" << seed << "u, slots, files, "
      << (hashes.empty() ? "{}" : "script_hashes") << "};\n\n"
      << "}  // namespace\n\n"
      << "const wendrel::shell::AssetTable& " << o.symbol << "() { return table; }\n";
    return s.str();
}

// Leaves an identical file untouched so its timestamp, and what depends on it, stay put.
std::expected<void, Error> write_if_changed(const fs::path& out, const std::string& content) {
    std::error_code ec;
    if (fs::is_regular_file(out, ec)) {
        if (auto old = read_file(out); old && *old == content) return {};
    }
    if (out.has_parent_path()) {
        fs::create_directories(out.parent_path(), ec);
        if (ec) return std::unexpected("cannot create " + out.parent_path().string() + ": " + ec.message());
    }
    fs::path tmp = out;
    tmp += ".tmp." + std::to_string(::getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        f.close();
        if (!f) {
            fs::remove(tmp, ec);
            return std::unexpected("cannot write " + tmp.string());
        }
    }
    fs::rename(tmp, out, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected("cannot rename " + tmp.string() + " to " + out.string() + ": " + ec.message());
    }
    return {};
}

std::expected<void, Error> run(int argc, char** argv) {
    auto opts = parse_args(argc, argv);
    if (!opts) return std::unexpected(opts.error() + "\n" + std::string(usage));
    std::set<std::string> hashes;
    auto entries = collect(opts->dist, hashes);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::int32_t> slots;
    auto seed = find_seed(*entries, slots);
    if (!seed) return std::unexpected(seed.error());
    return write_if_changed(opts->out, render(*opts, *entries, slots, *seed, hashes));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (auto r = run(argc, argv); !r) {
            std::cerr << "embedgen: " << r.error() << '\n';
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "embedgen: " << e.what() << '\n';
        return 1;
    }
}
