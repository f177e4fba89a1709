// The readers of the session's outside input, no network and no clock: the
// service token's decoder, Google's token and People API replies, the grant's
// form body and the advice after a failed refresh.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "features/oauth/google.h"
#include "features/oauth/token_checks.h"
#include "features/oauth/token_refresh.h"

namespace {

using namespace wendrel::features::oauth;
using wendrel::shared::StoredTokens;
using wendrel::shared::UserProfile;

// Encodes bytes with the URL-safe alphabet and no padding, so a tail of one byte gives two symbols
// and a tail of two gives three. For example, "a" (0x61) gives v = 0x610000, whose top two six-bit
// groups are 24 and 16, that is "YQ". The tests build token parts with it that the decoder under
// test must read back.
std::string b64url(std::string_view bytes) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes packs into 24 bits and yields four symbols, highest six bits
    // first. The condition i + 2 < size stops before a partial group, so the branches below take
    // the one- or two-byte tail.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // Leftover bits are shifted to the high end and the unused low bits stay zero, which is what
    // base64url_decode demands of a last symbol (see the YR row below).
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// A fixed header, which token() lets a test swap to reach the refusals that come from the header.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
// The payload carries a non-ASCII name to exercise UTF-8 handling, and its exp is exactly 3600
// above its iat.
constexpr std::string_view kPayload = R"({"sub":"g-1","email":"a@example.com","name":"山田","exp":1767225600,"iat":1767222000})";

// Builds a three-part token from unencoded JSON. The last part is constant filler, accepted
// because the claims reader never checks a signature.
std::string token(std::string_view payload, std::string_view header = kHeader) {
    return b64url(header) + "." + b64url(payload) + ".c2ln";
}

TEST(Base64Url, DecodesTheUrlAlphabetAndRefusesEverythingElse) {
    EXPECT_EQ(base64url_decode(""), std::string());
    // '-', '_' and '8' are 62, 63 and 60, giving the bits 111110 111111 111100. The first sixteen
    // bits are 0xfb 0xff and the last two are zero, so three symbols decode to two bytes.
    EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
    EXPECT_EQ(base64url_decode(b64url("any bytes\x01\xff")), std::string("any bytes\x01\xff"));

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Each row names the exact error text with the offset of the offending symbol. For "YR", Y=24
    // and R=17 give 011000 010001. The first eight bits are 'a', but the leftover four bits 0001
    // are not zero, so it is refused at offset 1 with the symbol's ASCII code 82.
    const Case refused[] = {
        {"YQ==", "padding is not allowed, offset 2"},
        {"YQ", ""},  // accepted: the control row
        {"Y", "invalid input length"},
        {"YR", "invalid last symbol 82, offset 1"},  // bits after the last byte must be zero
        {"a+b/", "invalid symbol 43, offset 1"},     // the standard alphabet is not this one
        {"ab c", "invalid symbol 32, offset 2"},
    };
    for (const Case& c : refused) {
        const auto decoded = base64url_decode(c.text);
        if (c.error.empty()) {
            // The empty error marks the one accepted input, which must decode to "a", the same
            // bytes b64url("a") encodes.
            EXPECT_EQ(decoded, std::string("a")) << c.text;
        } else {
            EXPECT_EQ(decoded, std::unexpected(std::string(c.error))) << c.text;
        }
    }
}

// Only the shape is checked: exactly two dots and no empty part. Arbitrary punctuation passes,
// while any empty part or any part count other than three fails.
TEST(JwtFormat, ThreeNonEmptyPartsWhateverTheyHold) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {{"", false},     {"a.b.c", true},  {"a..c", false}, {".b.c", false}, {"a.b.", false},
                          {"a.b", false},  {"a.b.c.d", false}, {"..", false},  {"***.???.!!!", true}};
    for (const Case& c : cases) EXPECT_EQ(is_valid_jwt_format(c.text), c.valid) << c.text;
}

TEST(DecodeJwtClaims, ReadsTheClaimsWithoutLookingAtTheSignature) {
    // Default settings are used throughout. The result is compared whole, so every Claims field
    // (sub, email, name, exp, iat, in that order) must be read.
    const auto claims = decode_jwt_claims(token(kPayload), DecodeSettings{});
    ASSERT_TRUE(claims.has_value()) << claims.error();
    EXPECT_EQ(*claims, (Claims{"g-1", "a@example.com", "山田", 1767225600, 1767222000}));

    // No name, a null name, and the five values as an array.
    EXPECT_EQ(decode_jwt_claims(token(R"({"sub":"s","email":"e","exp":5,"iat":1,"extra":[1]})"), {})->name, std::nullopt);
    EXPECT_EQ(decode_jwt_claims(token(R"({"sub":"s","email":"e","name":null,"exp":5,"iat":1})"), {})->name, std::nullopt);
    // The array form is matched by position, in the same field order as the object form.
    EXPECT_EQ(decode_jwt_claims(token(R"(["s","e",null,5,1])"), {}), (Claims{"s", "e", std::nullopt, 5, 1}));
    // Every signature algorithm name passes; the signature part is never read.
    EXPECT_TRUE(decode_jwt_claims(token(kPayload, R"({"alg":"EdDSA"})"), {}).has_value());
}

TEST(DecodeJwtClaims, RefusesWithTheDecodersDescriptions) {
    struct Case {
        std::string token;
        std::string error_prefix;
    };
    const std::string payload = b64url(kPayload);
    // Only a prefix of each error is compared, since the decoder appends detail after it. Base64,
    // UTF-8, JSON, claim-validation and audience failures each start with their own prefix.
    const Case cases[] = {
        {"a.b", "InvalidToken"},
        {"", "InvalidToken"},
        {"x." + token(kPayload), "Base64 error: "},  // surplus dots land in the header
        {b64url(kHeader) + "." + payload + "=.sig", "Base64 error: padding"},
        {token(kPayload, R"({"alg":"none"})"), "JSON error: unknown variant"},
        {token(kPayload, R"({"typ":"JWT"})"), "JSON error: missing field `alg`"},
        {token(kPayload, R"({"alg":"HS256","alg":"HS256"})"), "JSON error: duplicate field `alg`"},
        {token(kPayload, "[]"), "JSON error: invalid type"},
        {token("\xff"), "UTF-8 error: "},
        {token("{"), "JSON error: unexpected end of input"},
        {token(R"({"sub":"s","email":"e","iat":1})"), "JSON error: missing field `exp`"},
        {token(R"({"sub":"s","exp":5,"iat":1})"), "JSON error: missing field `email`"},
        {token(R"({"sub":"s","email":"e","exp":1.5,"iat":1})"), "JSON error: invalid type: floating point `1.5`"},
        {token(R"({"sub":"s","email":"e","exp":"123","iat":1})"), "JSON error: invalid type: string \"123\""},
        {token(R"({"sub":"s","email":"e","exp":5,"exp":6,"iat":1})"), "JSON error: duplicate field `exp`"},
        {token(R"({"sub":"s","email":"e","exp":-1,"iat":1})"), "Missing required claim: exp"},
        {token(R"({"sub":"s","email":"e","exp":5,"iat":1,"aud":"svc"})"), "InvalidAudience"},
        {token(R"({"sub":"s","email":"e","exp":5,"iat":1,"aud":["svc"]})"), "InvalidAudience"},
        {token(R"({"sub":"s","email":"e","exp":5,"iat":1,"aud":7})"), "InvalidAudience"},
    };
    // With default settings any aud claim is refused, whatever its JSON type. A negative exp
    // parses but is reported as a missing required claim.
    for (const Case& c : cases) {
        const auto claims = decode_jwt_claims(c.token, DecodeSettings{});
        ASSERT_FALSE(claims.has_value()) << c.token;
        EXPECT_TRUE(claims.error().starts_with(c.error_prefix)) << c.token << "\n" << claims.error();
    }
    // A duplicate elsewhere than among the claims is no concern of the reader.
    EXPECT_TRUE(decode_jwt_claims(token(R"({"sub":"s","email":"e","exp":5,"iat":1,"x":{"a":1,"a":2}})"), {}).has_value());
}

TEST(CheckJwtExpiry, RefusesTokensWithoutAReadableExp) {
    struct Case {
        std::string token;
        std::string error;
    };
    // Part counts come from splitting on dots, so "a..b.c" counts four. The payload {"exp":5} is 9
    // bytes, so its encoding is 12 symbols and the appended '=' sits at offset 12.
    const Case cases[] = {
        {"abc", "無効なJWT形式です（パート数: 1）"},
        {"a.b", "無効なJWT形式です（パート数: 2）"},
        {"a..b.c", "無効なJWT形式です（パート数: 4）"},
        {"h." + b64url(R"({"exp":5})") + "=.s", "JWTペイロードのデコードに失敗: padding is not allowed, offset 12"},
        {"h." + b64url("{") + ".s", "JWTペイロードの解析に失敗: unexpected end of input at byte 2"},
        {"h." + b64url(R"({"exp":1.0e9})") + ".s", "JWTにexpクレームがありません"},
        {"h." + b64url(R"({"exp":"123"})") + ".s", "JWTにexpクレームがありません"},
        {"h." + b64url(R"({"exp":9223372036854775808})") + ".s", "JWTにexpクレームがありません"},
        {"h." + b64url(R"([1])") + ".s", "JWTにexpクレームがありません"},
    };
    // Unlike decode_jwt_claims, this check needs an object payload whose exp is an integer that
    // fits in 64 signed bits. A float even of integral value, a string, 2^63 (one past the largest
    // such integer) and an array payload all give the same missing-exp text. Decode and parse
    // failures keep the underlying detail.
    for (const Case& c : cases) EXPECT_EQ(check_jwt_expiry(c.token), std::unexpected(c.error)) << c.token;
    // Only the payload is read: the header need not decode, nor the claims be complete.
    EXPECT_TRUE(check_jwt_expiry("!!." + b64url(R"({"exp":-9223372036854775808})") + ".s").has_value());
}

// GrantReply holds only the access token, the lifetime in seconds, an optional refresh token and
// an optional token type, so the scope member is not read.
TEST(GoogleReplies, ReadsAGrantReply) {
    EXPECT_EQ(read_grant_reply(R"({"access_token":"ya29.x","expires_in":3599,"scope":"s","token_type":"Bearer"})"),
              (GrantReply{"ya29.x", 3599, std::nullopt, "Bearer"}));
    // A negative lifetime passes through unchanged; only tokens_after_grant refuses lifetimes, and
    // only those that overflow.
    EXPECT_EQ(read_grant_reply(R"({"access_token":"a","expires_in":-5,"refresh_token":"r"})"),
              (GrantReply{"a", -5, "r", std::nullopt}));

    struct Case {
        std::string_view body;
        std::string_view error;
    };
    // The parse-error detail is kept after a fixed prefix. An array reply is not read by position,
    // unlike the claims, and reports a missing access token. The lifetime must be a JSON integer
    // that fits in 64 signed bits, so 3599.5, 3599.0, "3599" and 2^63 are all refused.
    const Case refused[] = {
        {"not json", "トークンレスポンスの解析に失敗しました: syntax error at byte 2"},
        {"", "トークンレスポンスの解析に失敗しました: unexpected end of input at byte 1"},
        {R"({"expires_in":3599})", "アクセストークンが見つかりません"},
        {R"({"access_token":7,"expires_in":3599})", "アクセストークンが見つかりません"},
        {R"(["a",3599])", "アクセストークンが見つかりません"},
        {R"({"access_token":"a"})", "有効期限が見つかりません"},
        {R"({"access_token":"a","expires_in":3599.5})", "有効期限が見つかりません"},
        {R"({"access_token":"a","expires_in":3599.0})", "有効期限が見つかりません"},
        {R"({"access_token":"a","expires_in":"3599"})", "有効期限が見つかりません"},
        {R"({"access_token":"a","expires_in":9223372036854775808})", "有効期限が見つかりません"},
    };
    for (const Case& c : refused) EXPECT_EQ(read_grant_reply(c.body), std::unexpected(std::string(c.error))) << c.body;
}

TEST(GoogleReplies, ASetAfterAGrantKeepsWhatTheReplyLeavesOut) {
    using wendrel::time::TimePoint;
    // The quarter second in now survives into expires_at below, so the lifetime is added without
    // rounding.
    const TimePoint now{std::chrono::seconds{1'767'225'600} + std::chrono::milliseconds{250}};
    StoredTokens old{"old", "rt-old", now, "Bearer", "openid email"};

    // A reply with neither refresh token nor token type keeps both from the old set. The scope
    // also comes from the old set, as GrantReply holds none.
    const auto kept = tokens_after_grant({"new", 3599, std::nullopt, std::nullopt}, old, now);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(*kept, (StoredTokens{"new", "rt-old", now + std::chrono::seconds{3599}, "Bearer", "openid email"}));
    // Members the reply does carry replace the old ones.
    const auto replaced = tokens_after_grant({"new", 60, "rt-new", "MAC"}, old, now);
    EXPECT_EQ(replaced->refresh_token, "rt-new");
    EXPECT_EQ(replaced->token_type, "MAC");

    // A lifetime past what a time can hold is refused, not wrapped around.
    const auto too_long = tokens_after_grant({"new", 9'223'372'036'854'775'807, std::nullopt, std::nullopt}, old, now);
    // The text repeats the lifetime in seconds. INT64_MAX seconds is a billion times more than 64
    // bits of nanoseconds can hold.
    EXPECT_EQ(too_long, std::unexpected(std::string("有効期限が表せる範囲を超えています: 9223372036854775807秒")));
    // 300 years of 365 days is 9,460,800,000 s, about 9.46e18 ns. That is past the largest 64-bit
    // count of about 9.22e18, so even this plausible-looking lifetime is refused.
    EXPECT_FALSE(tokens_after_grant({"new", 300LL * 365 * 86400, std::nullopt, std::nullopt}, old, now).has_value());
}

// Found by the google_replies fuzz target: near either end of the time range
// a lifetime whose nanoseconds leave 64 bits can still give a time that fits.
TEST(GoogleReplies, ASetAfterAGrantNearTheEndsOfTheTimeRange) {
    using wendrel::time::TimePoint;
    using std::chrono::nanoseconds;
    // The old set's own expiry plays no part, because the new one is always now plus the lifetime.
    const StoredTokens old{"old", "rt-old", TimePoint{}, "Bearer", "openid email"};
    struct Case {
        TimePoint now;
        std::int64_t lifetime;
        std::optional<std::int64_t> expires_ns;  // nullopt: refused
    };
    // min is -9,223,372,036,854,775,808 ns. 18,424,631,615 s is about 1.84e19 ns, itself beyond 64
    // bits, yet the sum 9,201,259,578,145,224,192 fits. Likewise max plus -1e19 ns is
    // -776,627,963,145,224,193. One second past max or before min is refused, and so is min plus
    // 18,446,744,074 s, whose sum is 9,223,372,037,145,224,192.
    const Case cases[] = {
        {TimePoint::min(), 18'424'631'615, 9'201'259'578'145'224'192},
        {TimePoint::max(), -10'000'000'000, -776'627'963'145'224'193},
        {TimePoint::max(), 1, std::nullopt},
        {TimePoint::min(), -1, std::nullopt},
        {TimePoint::min(), 18'446'744'074, std::nullopt},
    };
    // A nullopt in expires_ns marks a lifetime that must be refused; otherwise the exact
    // nanosecond count is compared.
    for (const Case& c : cases) {
        const auto set = tokens_after_grant({"new", c.lifetime, std::nullopt, std::nullopt}, old, c.now);
        if (!c.expires_ns) {
            EXPECT_FALSE(set.has_value()) << c.lifetime;
            continue;
        }
        ASSERT_TRUE(set.has_value()) << c.lifetime << ": " << set.error();
        EXPECT_EQ(set->expires_at, TimePoint{nanoseconds{*c.expires_ns}}) << c.lifetime;
    }
}

TEST(GoogleReplies, MapsAPeopleApiReplyMemberByMember) {
    // Only the first names entry counts, and resourceName loses its "people/" prefix to become the
    // id. The etag and any later entries are ignored.
    const std::string full = R"({"resourceName":"people/1045","etag":"x",
        "names":[{"displayName":"山田 太郎","givenName":"太郎"},{"displayName":"other"}],
        "emailAddresses":[{"value":"yamada@example.com","metadata":{"verified":true,"primary":true}}],
        "photos":[{"url":"https://example.com/p.png"}],"locales":[{"value":"ja"}]})";
    // UserProfile fields in order: id, email, name, photo URL, verified flag, locale.
    EXPECT_EQ(read_people_reply(full),
              (UserProfile{"1045", "yamada@example.com", "山田 太郎", "https://example.com/p.png", true, "ja"}));

    // Loose members degrade rather than fail. The bare prefix gives an empty id, a verified value
    // that is not the boolean true gives false, and an empty photos array or a non-string locale
    // gives nullopt.
    const auto minimal = read_people_reply(
        R"({"resourceName":"people/","names":[{"displayName":"n"}],"emailAddresses":[{"value":"e","metadata":{"verified":"yes"}}],
            "photos":[],"locales":[{"value":3}]})");
    EXPECT_EQ(minimal, (UserProfile{"", "e", "n", std::nullopt, false, std::nullopt}));
    // A non-string photo URL is tolerated as well, and an email without metadata counts as
    // unverified.
    EXPECT_EQ(read_people_reply(R"({"resourceName":"people/1","names":[{"displayName":"n"}],"emailAddresses":[{"value":"e"}],
            "photos":[{"url":5}]})")->verified_email,
              false);

    struct Case {
        std::string_view body;
        std::string_view error;
    };
    // The checks run id, then name, then email. In the fourth row the invalid emailAddresses is
    // never reached, because the empty names array fails first. An object where an array is
    // expected counts as missing.
    const Case refused[] = {
        {"<html>", "ユーザー情報レスポンスの解析に失敗しました: syntax error at byte 1"},
        {R"({"names":[{"displayName":"n"}],"emailAddresses":[{"value":"e"}]})", "ユーザーIDが見つかりません"},
        {R"({"resourceName":"users/1","names":[{"displayName":"n"}],"emailAddresses":[{"value":"e"}]})",
         "無効なresourceNameフォーマットです"},
        {R"({"resourceName":"people/1","names":[],"emailAddresses":"x"})", "ユーザー名が見つかりません"},
        {R"({"resourceName":"people/1","names":[{"displayName":"n"}],"emailAddresses":{"value":"e"}})",
         "メールアドレスが見つかりません"},
        {R"({"resourceName":"people/1","names":[{"displayName":"n"}],"emailAddresses":[]})", "メールアドレスが見つかりません"},
        {R"({"resourceName":"people/1","names":[{"displayName":"n"}],"emailAddresses":[{"type":"home"}]})",
         "メールアドレスの値が見つかりません"},
    };
    for (const Case& c : refused) EXPECT_EQ(read_people_reply(c.body), std::unexpected(std::string(c.error))) << c.body;
}

// The pairs keep their given order, and the refresh token holds each character class the encoder
// must treat.
TEST(GoogleRequests, TheGrantIsFormEncodedInOrder) {
    const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
        {"client_id", "123-abc.apps.googleusercontent.com"}, {"refresh_token", "1//0e a+b/c=d&é~"}, {"grant_type", "refresh_token"}};
    // Space becomes '+', while '/', '+', '=' and '&' are percent-encoded, and é becomes its two
    // UTF-8 bytes C3 A9. Letters, digits, '.', '-' and '~' pass through.
    EXPECT_EQ(form_encode(pairs),
              "client_id=123-abc.apps.googleusercontent.com&refresh_token=1%2F%2F0e+a%2Bb%2Fc%3Dd%26%C3%A9~&grant_type=refresh_token");
}

TEST(GoogleRequests, RefusalsOfAGrantByStatus) {
    struct Case {
        GoogleReply reply;
        std::string text;
        bool ends_set;
    };
    // Only 400, 401 and 403 end the token set; 429 and 503 get retry advice that keeps it. Any
    // other status gives a generic text with the status, its reason phrase (or <unknown status
    // code>) and the body. When the third field holds a body-reading error, a fixed unknown-error
    // text replaces the body.
    const Case cases[] = {
        {{400, "{\"error\":\"invalid_grant\"}", {}}, "リフレッシュトークンが無効または期限切れです。再ログインが必要です。", true},
        {{401, "", {}}, "認証に失敗しました。再ログインが必要です。", true},
        {{403, "", {}}, "アクセスが拒否されました。アプリケーションの権限を確認してください。", true},
        {{429, "", {}}, "リクエストが多すぎます。しばらく待ってから再試行してください。", false},
        {{503, "", {}}, "Googleサーバーでエラーが発生しています。しばらく待ってから再試行してください。", false},
        {{418, "teapot", {}}, "トークン更新に失敗しました (418 I'm a teapot): teapot", false},
        {{600, "x", "error decoding response body: timed out"}, "トークン更新に失敗しました (600 <unknown status code>): 不明なエラー", false},
    };
    for (const Case& c : cases) {
        const GrantRefusal refusal = grant_refusal(c.reply);
        EXPECT_EQ(refusal.text, c.text) << c.reply.status;
        EXPECT_EQ(refusal.ends_token_set, c.ends_set) << c.reply.status;
    }
}

TEST(RefreshFailureAdvice, ClassifiesTheRealFailureTexts) {
    struct Case {
        std::string message;
        std::string_view type;
        std::string_view user_message;
        std::optional<std::uint32_t> retry;
    };
    constexpr std::string_view kExpired = "認証の有効期限が切れました。再度ログインしてください。";
    constexpr std::string_view kNetwork = "ネットワーク接続に問題があります。接続を確認してから再度お試しください。";
    constexpr std::string_view kGeneral = "認証に問題が発生しました。再度ログインしてください。";
    // The rows classify by wording. The grant-refused text gives token_expired, the authentication
    // text auth_failed, network wording network_error with a 30 s retry, and a server error with a
    // status server_error with 60 s. A text with both network and rate-limit wording is typed
    // network_error yet takes the 300 s retry. The Google-server and too-many-requests texts fall
    // to unknown_error.
    const Case cases[] = {
        {"自動トークン更新に失敗しました: リフレッシュトークンが無効または期限切れです。再ログインが必要です。", "token_expired", kExpired,
         std::nullopt},
        {"自動トークン更新に失敗しました: 認証に失敗しました。再ログインが必要です。", "auth_failed", kGeneral, std::nullopt},
        {"トークン更新リクエストに失敗しました: error sending request。ネットワーク接続を確認してください。", "network_error", kNetwork, 30},
        {"ネットワーク と レート制限", "network_error", kNetwork, 300},
        {"自動トークン更新に失敗しました: Googleサーバーでエラーが発生しています。しばらく待ってから再試行してください。", "unknown_error",
         kGeneral, std::nullopt},
        {"リクエストが多すぎます。しばらく待ってから再試行してください。", "unknown_error", kGeneral, std::nullopt},
        {"サーバーエラー: 500 Internal Server Error", "server_error",
         "サーバーで一時的な問題が発生しています。しばらく待ってから再度お試しください。", 60},
        {"", "unknown_error", kGeneral, std::nullopt},
    };
    // In every row technical_message echoes the input verbatim.
    for (const Case& c : cases) {
        const ReauthenticationRequest r = classify_refresh_failure(c.message);
        EXPECT_EQ(r.error_type, c.type) << c.message;
        EXPECT_EQ(r.user_message, c.user_message) << c.message;
        EXPECT_EQ(r.retry_after_seconds, c.retry) << c.message;
        EXPECT_EQ(r.technical_message, c.message);
    }
    // The member order is fixed, requires_reauth is true and suggested_action is login. Rate-limit
    // wording alone gives rate_limit with a 300 s retry.
    EXPECT_EQ(classify_refresh_failure("レート制限").write_json(),
              R"({"requires_reauth":true,"error_type":"rate_limit","user_message":"一時的にアクセスが制限されています。しばらく待ってから再度お試しください。","technical_message":"レート制限","suggested_action":"login","retry_after_seconds":300})");
}

}  // namespace
