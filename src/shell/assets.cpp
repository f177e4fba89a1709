/*
 * Serving of embedded web files: a single-probe hash lookup, mapping of a request path to a file
 * with a single-page-app fallback, Brotli decompression to the recorded size, and the page's
 * Content-Security-Policy. resolve_asset tries its candidates through find_logged, so each miss
 * leaves a debug line, and decompress then expands the file it found.
 */
#include "shell/assets.h"

#include "shared/log.h"

#include <brotli/decode.h>

namespace wendrel::shell {

namespace {

constexpr std::string_view log_target = "wendrel::shell::assets";

const EmbeddedFile* find_logged(const AssetTable& table, const std::string& path) {
    if (const EmbeddedFile* f = table.find(path)) return f;
    log::debug(log_target, "no embedded file", {{"path", path}});
    return nullptr;
}

}  // namespace

const EmbeddedFile* AssetTable::find(std::string_view path) const {
    if (slots.empty()) return nullptr;
    // The mask keeps the index below slots.size(). Each hash has exactly one slot and no probing,
    // so a collision is settled by the path comparison below.
    const std::int32_t i = slots[asset_hash(path, seed) & (slots.size() - 1)];
    // A negative entry marks an empty slot.
    if (i < 0 || static_cast<std::size_t>(i) >= files.size()) return nullptr;
    const EmbeddedFile& f = files[static_cast<std::size_t>(i)];
    return f.path == path ? &f : nullptr;
}

const EmbeddedFile* resolve_asset(const AssetTable& table, std::string_view request_path) {
    // The query and fragment are dropped and a leading slash is added, so "about?x=1" becomes
    // "/about".
    std::string path(request_path.substr(0, request_path.find_first_of("?#")));
    if (!path.starts_with('/')) path.insert(0, 1, '/');

    // The root is the index itself; trying "/" and "/.html" first would only add noise to the log.
    if (path != "/") {
        if (const EmbeddedFile* f = find_logged(table, path)) return f;
        const bool dir = path.ends_with('/');
        if (!dir) {
            if (const EmbeddedFile* f = find_logged(table, path + ".html")) return f;
        }
        // Candidates are tried in order: "/about", "/about.html", "/about/index.html", while
        // "/docs/" tries only "/docs/" and "/docs/index.html".
        if (const EmbeddedFile* f = find_logged(table, path + (dir ? "index.html" : "/index.html"))) return f;
    }
    // Anything else is a client-side route of the single-page app.
    return find_logged(table, "/index.html");
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
    // The buffer holds exactly raw_size bytes, so output that would be larger fails inside the
    // decoder, and shorter output is caught by the size check below.
    std::string out(file.raw_size, '\0');
    std::size_t size = out.size();
    const BrotliDecoderResult r =
        BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const std::uint8_t*>(file.brotli.data()),
                                &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS)
        return std::unexpected("cannot decompress " + std::string(file.path) +
                               ": corrupt data or larger than the recorded " + std::to_string(file.raw_size) +
                               " bytes");
    if (size != file.raw_size)
        return std::unexpected("cannot decompress " + std::string(file.path) + ": " + std::to_string(size) +
                               " bytes instead of " + std::to_string(file.raw_size));
    return out;
}

std::string content_security_policy(const AssetTable& table) {
    std::string csp = "default-src 'self'; script-src 'self'";
    // Each entry of script_hashes is appended as it is to the script-src list, after 'self'.
    for (std::string_view h : table.script_hashes) {
        csp += ' ';
        csp += h;
    }
    csp +=
        "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; "
        "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
    return csp;
}

}  // namespace wendrel::shell
