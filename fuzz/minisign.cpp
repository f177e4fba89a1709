// minisign public keys (parse_public_key) and signatures (verify_signature)
// over fuzzed data. Input: public key text, NUL, signature text, NUL, data.
// Both keys and signatures may come as the file's text or as its base64, and
// the two forms must read alike.
#include <sodium.h>

#include <string>
#include <vector>

#include "features/updater/minisign.h"
#include "fuzz_util.h"

namespace {

using namespace wendrel;
namespace up = features::updater;

std::string base64_of(std::string_view text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

bool same_key(const up::PublicKey& a, const up::PublicKey& b) { return a.key_id == b.key_id && a.key == b.key; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() >= 0 ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 3);
    const std::string_view key_text = parts[0], signature = parts[1], signed_data = parts[2];
    constexpr std::string_view kFileStart = "untrusted comment:";

    const auto key = up::parse_public_key(key_text);
    if (key_text.starts_with(kFileStart)) {
        const auto from_base64 = up::parse_public_key(base64_of(key_text));
        FUZZ_CHECK(key.has_value() == from_base64.has_value());
        if (key) FUZZ_CHECK(same_key(*key, *from_base64));
    }
    if (!key) return 0;

    const auto verdict = up::verify_signature(signed_data, signature, *key);
    if (signature.starts_with(kFileStart)) {
        const auto from_base64 = up::verify_signature(signed_data, base64_of(signature), *key);
        FUZZ_CHECK(verdict.has_value() == from_base64.has_value());
        if (!verdict) FUZZ_CHECK(verdict.error() == from_base64.error());
    }
    return 0;
}
