/*
 * Builds Ed25519 key pairs with libsodium and writes minisign-style public-key and signature text
 * from them, so tests can feed the updater's verifier keys and signatures made at run time. The
 * constructor must run first: it initialises libsodium, then fills the key pair and a random
 * 8-byte key id. sign() signs either the raw data or its 64-byte BLAKE2b hash, then signs that
 * signature followed by the trusted comment, and to_base64 encodes each binary line.
 */
#include "updater_signer.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace wendrel::testing {

std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the terminating NUL, so the string is cut back to the characters
    // actually written.
    out.resize(std::strlen(out.c_str()));
    return out;
}

MinisignSigner::MinisignSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(key_id.data(), key_id.size());
}

std::string MinisignSigner::public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    char hex[17];
    // Bytes are printed from key_id[7] down to key_id[0], so the hex id is the reversed byte
    // order; each snprintf writes two digits plus a NUL that the next call overwrites, and the
    // 17th byte holds the final NUL.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", key_id[7 - i]);
    return "untrusted comment: minisign public key " + std::string(hex) + "\n" + to_base64(raw) + "\n";
}

std::string MinisignSigner::sign(std::string_view data, Form form, std::string_view trusted_comment,
                                 std::string_view algorithm) const {
    std::vector<unsigned char> message(data.begin(), data.end());
    if (form == Form::Prehashed) {
        // Prehashed form: the message becomes the 64-byte unkeyed BLAKE2b hash of the data, while
        // Legacy keeps the data bytes as they are.
        message.assign(crypto_generichash_BYTES_MAX, 0);
        crypto_generichash(message.data(), message.size(), reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk_.data());

    // The line is two algorithm bytes, the 8-byte key id and the 64-byte signature, 74 bytes in
    // all.
    std::string line = algorithm.empty() ? (form == Form::Prehashed ? "ED" : "Ed") : std::string(algorithm);
    line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    line.append(reinterpret_cast<const char*>(sig), sizeof sig);

    // The global signature covers the raw 64 signature bytes followed by the trusted comment text,
    // which ties the comment to this signature.
    std::vector<unsigned char> comment_msg(sig, sig + sizeof sig);
    comment_msg.insert(comment_msg.end(), trusted_comment.begin(), trusted_comment.end());
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, comment_msg.data(), comment_msg.size(), sk_.data());

    return "untrusted comment: signature from minisign secret key\n" + to_base64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + to_base64(std::string_view(reinterpret_cast<char*>(global), sizeof global)) +
           "\n";
}

}  // namespace wendrel::testing
