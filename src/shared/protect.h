// Per-user data protection for credentials kept on disk: AES-256-GCM under a
// random 32-byte key in a 0600 key file beside the secure store. It guards
// against other local users, not against someone who can read the user's own files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::protect {

// Stored form: the marker followed by standard base64 of nonce | ciphertext | tag.
inline constexpr std::string_view kMarker = "enc:v1:";

bool is_protected(std::string_view stored);
// The stored form of `plain`, or why it could not be protected (never falls back to the clear).
std::expected<std::string, std::string> protect(std::string_view plain);
// The plain text of a stored form; nullopt when it cannot be unprotected
// (no marker, bad base64, wrong key, tampered, not UTF-8).
std::optional<std::string> unprotect(std::string_view stored);

// Where the key lives: beside the secure store.
std::filesystem::path key_file_path();

#ifdef WENDREL_TEST_HOOKS
// Forgets the key loaded by this process, so the next use reads (or makes)
// the key file again.
void forget_key_for_tests();
#endif

}  // namespace wendrel::protect
