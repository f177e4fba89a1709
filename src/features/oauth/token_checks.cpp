/*
 * Reads a service token without verifying it, on top of a strict base64url decoder.
 * check_jwt_expiry splits at the first two dots and accepts any JSON object with an integer exp.
 * decode_jwt_claims splits from the right, checks the header's alg against a fixed list, requires
 * valid UTF-8, reads the five claims through kClaimsSpec and then applies DecodeSettings.
 * decode_jwt_expiry is built on decode_jwt_claims, so it refuses everything that reader refuses.
 */
#include "features/oauth/token_checks.h"

#include <algorithm>
#include <array>
#include <limits>

#include "shared/json.h"
#include "shared/text.h"
#include "shared/time.h"

namespace wendrel::features::oauth {
namespace {

// 0-63 for the alphabet, -1 otherwise.
constexpr std::array<std::int8_t, 256> kDecode = [] {
    // Every byte starts as -1, so '=', '+', '/' and all other bytes outside the alphabet are
    // rejected. The loop then stores each symbol's position: 'A' is 0, 'a' is 26, '-' is 62 and
    // '_' is 63.
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

constexpr std::array<std::string_view, 12> kAlgorithms = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                          "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
constexpr std::array<std::string_view, 5> kClaimMembers = {"sub", "email", "name", "exp", "iat"};
constexpr std::array<std::string_view, 1> kHeaderMembers = {"alg"};

// Runs three stages, each with its own error prefix: base64url, then a UTF-8 walk over the decoded
// bytes, then JSON parsing. The first failure ends the decode.
std::expected<json::Value, std::string> decode_part(std::string_view part,
                                                    std::span<const std::string_view> unique_members) {
    auto bytes = base64url_decode(part);
    if (!bytes) return std::unexpected("Base64 error: " + bytes.error());
    for (std::size_t i = 0; i < bytes->size();) {
        const text::Utf8Step step = text::utf8_step(*bytes, i);
        if (!step.valid) return std::unexpected("UTF-8 error: invalid UTF-8 at byte " + std::to_string(i));
        i += step.length;
    }
    auto value = json::parse_outside(*bytes, unique_members);
    if (!value) return std::unexpected("JSON error: " + value.error());
    return value;
}

// read_text and read_int follow the MemberSpec convention: nullopt on success, the reader's error
// text otherwise. On failure they leave out untouched.
std::optional<std::string> read_text(std::string& out, const json::Value& v) {
    auto s = json::read_string(v);
    if (!s) return s.error();
    out = std::move(*s);
    return std::nullopt;
}
std::optional<std::string> read_int(std::int64_t& out, const json::Value& v) {
    auto n = json::read_i64(v);
    if (!n) return n.error();
    out = *n;
    return std::nullopt;
}

// Holds one entry per claim with its setter. Only name carries true in the second field, and it is
// the only optional member of Claims.
constexpr std::array<json::MemberSpec<Claims>, 5> kClaimsSpec{{
    {"sub", false, [](Claims& c, const json::Value& v) { return read_text(c.sub, v); }},
    {"email", false, [](Claims& c, const json::Value& v) { return read_text(c.email, v); }},
    {"name", true,
     [](Claims& c, const json::Value& v) -> std::optional<std::string> {
         // Reads into a local first, so c.name stays unset when the value is not a string.
         std::string name;
         if (auto err = read_text(name, v)) return err;
         c.name = std::move(name);
         return std::nullopt;
     }},
    {"exp", false, [](Claims& c, const json::Value& v) { return read_int(c.exp, v); }},
    {"iat", false, [](Claims& c, const json::Value& v) { return read_int(c.iat, v); }},
}};

}  // namespace

// Counts dots instead of splitting, so an empty token gives 1 and "a..b" gives 3.
std::size_t jwt_part_count(std::string_view token) {
    return static_cast<std::size_t>(std::count(token.begin(), token.end(), '.')) + 1;
}

// Once the count is 3, first > 0 keeps the header non-empty, second > first + 1 keeps the payload
// non-empty and second + 1 < size keeps the signature non-empty. So ".b.c", "a..c" and "a.b." all
// fail.
bool is_valid_jwt_format(std::string_view token) {
    if (jwt_part_count(token) != 3) return false;
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    return first > 0 && second > first + 1 && second + 1 < token.size();
}

// Packs six bits per symbol into acc and emits a byte whenever eight or more are pending. bits
// never exceeds 13, so high bits lost from the 32-bit acc were already written. Example: "TWE" has
// 18 bits, gives the bytes 77 and 97, and leaves 2 zero bits.
std::expected<std::string, std::string> base64url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int v = kDecode[c];
        if (v < 0) {
            if (c == '=') return std::unexpected("padding is not allowed, offset " + std::to_string(i));
            return std::unexpected("invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i));
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Six bits cannot end a byte.
    if (text.size() % 4 == 1) return std::unexpected(std::string("invalid input length"));
    // Bits left over must be zero, or two texts would decode alike.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // Only the last symbol can hold leftover bits, so it is the one named. Example: "TWF"
        // leaves the 2 bits 01 and fails here.
        return std::unexpected("invalid last symbol " + std::to_string(static_cast<unsigned char>(text.back())) +
                               ", offset " + std::to_string(text.size() - 1));
    }
    return out;
}

// Reads only the middle part. Unlike decode_jwt_claims, it splits at the first two dots, skips the
// UTF-8 and header checks and passes no unique members to the parser.
std::expected<JwtExpiryCheck, std::string> check_jwt_expiry(std::string_view token) {
    const std::size_t parts = jwt_part_count(token);
    if (parts != 3) return std::unexpected("無効なJWT形式です（パート数: " + std::to_string(parts) + "）");
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) return std::unexpected("JWTペイロードのデコードに失敗: " + payload.error());
    auto value = json::parse_outside(*payload);
    if (!value) return std::unexpected("JWTペイロードの解析に失敗: " + value.error());
    // Calls find only on an object. A non-object, a missing exp and an exp that read_i64 refuses
    // all give the same no-exp message.
    const auto exp_member = value->is_object() ? value->find("exp") : value->end();
    if (!value->is_object() || exp_member == value->end()) return std::unexpected(std::string("JWTにexpクレームがありません"));
    const auto exp = json::read_i64(*exp_member);
    if (!exp) return std::unexpected(std::string("JWTにexpクレームがありません"));

    const std::int64_t now_ns = time::now().time_since_epoch().count();
    // Floors the nanosecond count to seconds. -1,500,000,000 ns truncates to -1 and, with its
    // negative remainder, becomes -2; 1,500,000,000 gives 1.
    const std::int64_t now = now_ns / 1'000'000'000 - (now_ns % 1'000'000'000 < 0 ? 1 : 0);
    JwtExpiryCheck check;
    // exp comes from outside: any i64, so the difference saturates.
    if (__builtin_sub_overflow(*exp, now, &check.remaining_seconds)) {
        // The sign of exp shows which way the subtraction overflowed. A very negative exp with a
        // positive now saturates to the minimum; a very large exp with a negative now saturates to
        // the maximum.
        check.remaining_seconds = *exp < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    // Zero counts as expired. With 300 seconds left the token is expiring soon; with 301 it is
    // not.
    check.is_expired = check.remaining_seconds <= 0;
    check.is_expiring_soon = !check.is_expired && check.remaining_seconds <= kRefreshWindowSeconds;
    return check;
}

std::expected<Claims, std::string> decode_jwt_claims(std::string_view token, const DecodeSettings& settings) {
    // Split from the right: surplus dots stay in the header, which then fails.
    const std::size_t last = token.rfind('.');
    // The last == 0 guard keeps last - 1 from wrapping to npos, which would make rfind search the
    // whole token and find the same dot again. Both "a.b" and ".x" end as InvalidToken.
    const std::size_t middle = last == std::string_view::npos || last == 0 ? std::string_view::npos : token.rfind('.', last - 1);
    if (last == std::string_view::npos || middle == std::string_view::npos) return std::unexpected(std::string("InvalidToken"));
    const std::string_view header_part = token.substr(0, middle);
    const std::string_view payload_part = token.substr(middle + 1, last - middle - 1);

    auto header = decode_part(header_part, kHeaderMembers);
    if (!header) return std::unexpected(std::move(header.error()));
    if (!header->is_object()) return std::unexpected("JSON error: " + json::invalid_type(json::describe(*header), "struct Header"));
    const auto alg = header->find("alg");
    if (alg == header->end()) return std::unexpected("JSON error: " + json::missing_field("alg"));
    auto alg_name = json::read_string(*alg);
    if (!alg_name) return std::unexpected("JSON error: " + alg_name.error());
    if (std::find(kAlgorithms.begin(), kAlgorithms.end(), *alg_name) == kAlgorithms.end()) {
        return std::unexpected("JSON error: unknown variant " + text::debug_quote(*alg_name) + ", expected a JWS algorithm");
    }

    auto payload = decode_part(payload_part, kClaimMembers);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto claims = json::read_record(*payload, json::RecordSpec<Claims>{"struct Claims", kClaimsSpec});
    if (!claims) return std::unexpected("JSON error: " + claims.error());

    if (settings.require_exp && claims->exp < 0) return std::unexpected(std::string("Missing required claim: exp"));
    // Refuses only a present, non-null aud, so "aud": null is accepted.
    if (settings.refuse_audience && payload->is_object()) {
        const auto aud = payload->find("aud");
        if (aud != payload->end() && !aud->is_null()) return std::unexpected(std::string("InvalidAudience"));
    }
    return claims;
}

std::expected<JwtExpiryInfo, std::string> decode_jwt_expiry(std::string_view token) {
    // Uses the default settings, so the alg, audience and non-negative exp rules apply, and every
    // failure gains the outer prefix.
    auto claims = decode_jwt_claims(token, DecodeSettings{});
    if (!claims) return std::unexpected("JWTのデコードに失敗しました: " + claims.error());
    const time::TimePoint now = time::now();
    const auto expires_at = time::from_unix_seconds(claims->exp);
    if (!expires_at) return std::unexpected(std::string("無効な有効期限タイムスタンプです"));
    JwtExpiryInfo info;
    info.expires_at = *expires_at;
    info.remaining_seconds = time::whole_seconds_between(now, *expires_at);
    info.is_expired = info.remaining_seconds <= 0;
    info.is_expiring_soon = !info.is_expired && info.remaining_seconds <= kRefreshWindowSeconds;
    return info;
}

}  // namespace wendrel::features::oauth
