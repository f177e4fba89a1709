// The front-end files carried inside the executable: brotli-compressed,
// found through a collision-free hash table generated at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace wendrel::shell {

struct EmbeddedFile {
    std::string_view path;    // as the page requests it, beginning with "/"
    std::string_view mime;    // Content-Type
    std::string_view brotli;  // compressed bytes
    std::size_t raw_size;     // size after decompression
};

struct AssetTable {
    std::uint32_t seed;                     // seed of asset_hash
    std::span<const std::int32_t> slots;    // power-of-two size; index into files or -1
    std::span<const EmbeddedFile> files;    // sorted by path
    std::span<const std::string_view> script_hashes;  // "'sha256-...'" of each inline script

    // Exact lookup: nullptr for a path that is not an entry.
    const EmbeddedFile* find(std::string_view path) const;
};

// Seeded FNV-1a over the bytes, then a final mix: FNV's low bits depend only
// on low bits, and the table indexes by the low bits. Shared by the generator
// and the lookup.
constexpr std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B1u);
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// The file to serve for a request path (query and fragment ignored), with the
// fallbacks: "" -> "index.html"; path; path + ".html"; path + "/index.html";
// "/index.html". Each miss goes to the debug log. nullptr only when the table
// has no "/index.html".
const EmbeddedFile* resolve_asset(const AssetTable& table, std::string_view request_path);

// The file's original bytes.
std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

// Content security policy for HTML responses, allowing exactly the table's inline scripts.
std::string content_security_policy(const AssetTable& table);

}  // namespace wendrel::shell
