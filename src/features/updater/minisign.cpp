/*
 * Parses minisign public keys and verifies minisign signatures with libsodium. Both entry points
 * make sure libsodium is initialised, normalise their input through file_text, and split it into
 * lines. parse_public_key splits the decoded key line into key ID and Ed25519 key.
 * verify_signature checks the package signature against that key, then the signature over
 * signature and trusted comment together.
 */
#include "features/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace wendrel::features::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    // Initialised once per process on the first call; if sodium_init fails, every later call fails
    // too.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text, const char* ignore = nullptr) {
    // An upper bound on the decoded size: each 4 characters give at most 3 bytes, plus 3 for a
    // short last group. For example, 56 characters allow 45 bytes. The vector is cut to the real
    // length afterwards.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Also fails when decoding stops before the end, so trailing characters are refused rather
    // than ignored; `ignore` lets whitespace between lines pass.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::string_view trim_line(std::string_view s) {
    if (s.ends_with('\r')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The text of a minisign file given either as itself or as its base64.
std::optional<std::string> file_text(std::string_view given) {
    // Input that starts with the marker is used as it is; anything else must decode to text that
    // starts with it, else nullopt.
    if (given.starts_with(kUntrusted)) return std::string(given);
    auto decoded = base64(given, " \t\r\n");
    if (!decoded) return std::nullopt;
    std::string text(decoded->begin(), decoded->end());
    if (!text.starts_with(kUntrusted)) return std::nullopt;
    return text;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view configured) {
    if (!sodium_ready()) return std::unexpected("libsodium を初期化できません");
    std::string_view line = trim_line(configured);
    // When the input is not a whole file, the configured string itself is taken as the key line.
    const auto text = file_text(configured);
    if (text) {
        const auto lines = lines_of(*text);
        if (lines.size() < 2) return std::unexpected("公開鍵ファイルに鍵の行がありません");
        line = trim_line(lines[1]);
    }
    const auto raw = base64(line);
    // 42 bytes: 2 algorithm bytes, 8 key ID bytes and 32 key bytes, as the copies below take them.
    if (!raw || raw->size() != 42) return std::unexpected("公開鍵を読めません");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("公開鍵が Ed25519 の鍵ではありません");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  const PublicKey& key) {
    if (!sodium_ready()) return std::unexpected("libsodium を初期化できません");
    const auto text = file_text(signature);
    if (!text) return std::unexpected("署名が minisign の署名ではありません");
    const auto lines = lines_of(*text);
    // Lines in order: untrusted comment, signature, trusted comment, signature of the trusted
    // comment.
    if (lines.size() < 4) return std::unexpected("署名の行が足りません");
    const auto sig = base64(trim_line(lines[1]));
    // 74 bytes: 2 algorithm bytes, 8 key ID bytes and the 64-byte Ed25519 signature at offset 10.
    if (!sig || sig->size() != 74) return std::unexpected("署名の行を読めません");
    const std::string_view trusted_line = trim_line(lines[2]);
    if (!trusted_line.starts_with(kTrusted)) return std::unexpected("信頼済みコメントがありません");
    const std::string_view trusted = trusted_line.substr(kTrusted.size());
    const auto global = base64(trim_line(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES) return std::unexpected("信頼済みコメントの署名を読めません");

    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return std::unexpected("対応していない署名方式です");
    // A signature made with another key is refused here with its own reason, before any
    // cryptographic check.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected("署名の鍵 ID が公開鍵と一致しません");
    const std::uint8_t* ed = sig->data() + 10;

    int bad = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(ed, digest.data(), digest.size(), key.key.data());
    } else {
        bad = crypto_sign_verify_detached(ed, bytes, data.size(), key.key.data());
    }
    if (bad != 0) return std::unexpected("署名がパッケージと一致しません");

    // The trusted comment is bound to this signature: signature || comment.
    std::vector<std::uint8_t> signed_comment(ed, ed + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    // Runs only after the package signature passed, so a wrong package is reported as such even
    // when the comment is also wrong.
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0) {
        return std::unexpected("信頼済みコメントの署名が一致しません");
    }
    return {};
}

}  // namespace wendrel::features::updater
