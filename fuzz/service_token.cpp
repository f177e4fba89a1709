// The service token's decoder (features/oauth/token_checks): base64url,
// the shape checks, the claims reader and both expiry readers.
// Input: a token text, read as it is. Then a second token built from it, so
// that the fuzzer reaches the claims reader without learning base64: the input
// up to its first NUL is the header's JSON and the rest the payload's (no NUL:
// the whole input is the payload under a plain HS256 header), each encoded,
// joined as "H.P.sig".
#include <chrono>
#include <limits>
#include <string>

#include "features/oauth/token_checks.h"
#include "fuzz_util.h"
#include "shared/time.h"

namespace {

using namespace wendrel;
namespace oauth = features::oauth;
using namespace std::chrono;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kPlainHeader = R"({"alg":"HS256","typ":"JWT"})";
// The clock stands still an hour before the seeds' exp, on a whole second, so
// both expiry readers count the same seconds.
constexpr std::int64_t kNowSeconds = 1'767'222'000;  // 2025-12-31T23:00:00Z
constexpr std::int64_t kFirstUnix = 0;
constexpr std::int64_t kLastUnix = 253'402'300'799;  // 9999-12-31T23:59:59Z

// Unpadded base64url.
std::string encode(std::string_view bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char ch : bytes) {
        acc = (acc << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

void check_base64(std::string_view text) {
    const auto bytes = oauth::base64url_decode(text);
    if (!bytes) {
        FUZZ_CHECK(!bytes.error().empty());
        return;
    }
    // Strict: the alphabet only (so no '='), and one text per value.
    FUZZ_CHECK(text.find_first_not_of(kAlphabet) == std::string_view::npos);
    FUZZ_CHECK(encode(*bytes) == text);
}

void check_token(std::string_view token, bool three_plain_parts) {
    if (oauth::is_valid_jwt_format(token)) FUZZ_CHECK(oauth::jwt_part_count(token) == 3);
    if (three_plain_parts) FUZZ_CHECK(oauth::is_valid_jwt_format(token));

    const auto claims = oauth::decode_jwt_claims(token, oauth::DecodeSettings{});
    const auto relaxed = oauth::decode_jwt_claims(token, oauth::DecodeSettings{false, false});
    if (claims) {
        FUZZ_CHECK(claims->exp >= 0);
        // Dropping checks never refuses a token the checks let through.
        FUZZ_CHECK(relaxed && *relaxed == *claims);
    } else {
        FUZZ_CHECK(!claims.error().empty());
    }

    const auto check = oauth::check_jwt_expiry(token);
    if (check) {
        FUZZ_CHECK(!(check->is_expired && check->is_expiring_soon));
        FUZZ_CHECK(check->is_expired == (check->remaining_seconds <= 0));
        FUZZ_CHECK(check->is_expiring_soon == (check->remaining_seconds > 0 &&
                                               check->remaining_seconds <= oauth::kRefreshWindowSeconds));
        if (claims && three_plain_parts) FUZZ_CHECK(check->remaining_seconds == claims->exp - kNowSeconds);
    } else {
        FUZZ_CHECK(!check.error().empty());
    }

    const auto info = oauth::decode_jwt_expiry(token);
    if (info) {
        const std::int64_t at = info->expires_at.time_since_epoch().count();
        FUZZ_CHECK(at >= kFirstUnix && at <= kLastUnix);
        FUZZ_CHECK(!(info->is_expired && info->is_expiring_soon));
        FUZZ_CHECK(claims && claims->exp == at);
        FUZZ_CHECK(info->remaining_seconds == at - kNowSeconds);
        if (check) {
            FUZZ_CHECK(check->is_expired == info->is_expired && check->is_expiring_soon == info->is_expiring_soon);
        }
    } else {
        FUZZ_CHECK(!info.error().empty());
        // Only a token the decoder refuses or an exp past the year 9999 fails here.
        FUZZ_CHECK(!claims || claims->exp > kLastUnix);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    time::freeze_clock_for_tests(time::TimePoint{seconds{kNowSeconds}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);

    check_base64(input);
    const std::string encoded = encode(input);
    const auto decoded = oauth::base64url_decode(encoded);
    FUZZ_CHECK(decoded && *decoded == input);

    check_token(input, false);

    const auto nul = input.find('\0');
    const std::string_view header = nul == std::string_view::npos ? kPlainHeader : input.substr(0, nul);
    const std::string_view payload = nul == std::string_view::npos ? input : input.substr(nul + 1);
    const std::string built = encode(header) + "." + encode(payload) + ".c2ln";
    check_token(built, !header.empty() && !payload.empty());
    return 0;
}
