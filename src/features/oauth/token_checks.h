// Checks of the service token, which is never verified here: the services
// check its signature. The desktop reads only its shape, its claims and how
// long it stays valid, so that it can renew it in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::features::oauth {

// Three non-empty parts separated by "."; no part is decoded.
bool is_valid_jwt_format(std::string_view token);

// How many parts a split at "." gives (one more than the dots).
std::size_t jwt_part_count(std::string_view token);

// Strict base64url: A-Z a-z 0-9 - _ only, no padding, no length of the form
// 4n+1, zero bits after the last whole byte. The error names the fault.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

// --- expiry of a stored token, any JSON payload --------------------------------

struct JwtExpiryCheck {
    std::int64_t remaining_seconds = 0;  // exp minus now in whole seconds (now floored)
    bool is_expired = false;             // remaining <= 0
    bool is_expiring_soon = false;       // 1 to 300 left
};

// Reads `exp` of the payload. "無効なJWT形式です（パート数: {}）",
// "JWTペイロードのデコードに失敗: {}", "JWTペイロードの解析に失敗: {}",
// "JWTにexpクレームがありません".
std::expected<JwtExpiryCheck, std::string> check_jwt_expiry(std::string_view token);

// --- claims of the service token ------------------------------------------------

struct Claims {
    std::string sub;
    std::string email;
    std::optional<std::string> name;
    std::int64_t exp = 0;
    std::int64_t iat = 0;

    bool operator==(const Claims&) const = default;
};

// How the service token is decoded: the signature and the time claims are
// not checked, `exp` must be a non-negative whole number, and a token that
// names an audience is refused (none is expected).
struct DecodeSettings {
    bool require_exp = true;
    bool refuse_audience = true;
};

// The decoder's descriptions: "InvalidToken", "InvalidAudience",
// "Missing required claim: exp", or one that begins "Base64 error: ",
// "UTF-8 error: " or "JSON error: ". The header's `alg` must be one of the
// JWS names; the signature part is never looked at.
std::expected<Claims, std::string> decode_jwt_claims(std::string_view token, const DecodeSettings& settings);

struct JwtExpiryInfo {
    std::int64_t remaining_seconds = 0;  // trunc(exp - now)
    std::chrono::sys_seconds expires_at;
    bool is_expired = false;
    bool is_expiring_soon = false;
};

// "JWTのデコードに失敗しました: {}" or "無効な有効期限タイムスタンプです".
std::expected<JwtExpiryInfo, std::string> decode_jwt_expiry(std::string_view token);

// A token at or below this many seconds is renewed.
inline constexpr std::int64_t kRefreshWindowSeconds = 300;

}  // namespace wendrel::features::oauth
