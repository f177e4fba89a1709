// minisign signatures (Ed25519) over update packages, checked with libsodium.
// Both signature forms are accepted: "ED" signs the BLAKE2b-512 of the file,
// legacy "Ed" signs the file itself. The trusted comment's signature is
// always checked too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wendrel::features::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The configured key: the base64 of a whole minisign public-key file (what the
// settings hold), the file's text itself, or just its key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view configured);

// `signature` is a whole .minisig file, as text or as the base64 of it (the
// feed's form). Fails with the reason unless every check passes.
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  const PublicKey& key);

}  // namespace wendrel::features::updater
