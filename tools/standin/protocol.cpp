#include "protocol.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace wendrel::standin {
namespace {

using Json = nlohmann::json;
// Replies keep the member order a reader of the logs expects.
using OrderedJson = nlohmann::ordered_json;

// Gives the value of one hex digit in either case, so 'b' and 'B' both give 11; -1 tells
// percent_decode that the '%' is not an escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Holds the two halves that name_parts splits a display name into; family stays empty when the
// name has no space.
struct NameParts {
    std::string family;
    std::string given;
};

// How Google splits a display name: a name in Japanese script has the family
// name first ("山田 太郎"), a Latin one last ("Taro Yamada").
NameParts name_parts(std::string_view name) {
    // A name counts as Latin only when every byte is ASCII; any byte of a multibyte UTF-8
    // character is 0x80 or above and makes it non-Latin.
    const bool latin = std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Latin names split at the last space, so "Mary Ann Smith" gives family "Smith" and given
    // "Mary Ann"; other names split at the first space, so the first word is the family name.
    const auto space = latin ? name.rfind(' ') : name.find(' ');
    // With no space the whole name is the given name and the family is empty, and person_reply
    // then leaves familyName out.
    if (space == std::string_view::npos) return {"", std::string(name)};
    const std::string before(name.substr(0, space)), after(name.substr(space + 1));
    return latin ? NameParts{after, before} : NameParts{before, after};
}

// Tells whether the comma-separated list names `field` exactly: "names,photos" lists "photos" but
// not "photo". Nothing is trimmed, so "names, photos" does not list "photos".
bool lists_field(std::string_view fields, std::string_view field) {
    for (std::string_view rest = fields; !rest.empty();) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == field) return true;
        // The last entry has no comma after it; without this break, npos + 1 wraps to 0,
        // remove_prefix(0) removes nothing and the loop never ends.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// Feeds each byte into a bit accumulator and emits one alphabet character per 6 bits, adding no
// '=' padding: 3 bytes give 4 characters, 2 bytes give 3 and 1 byte gives 2.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char c : bytes) {
        // Only the low bits still waiting (at most 13) matter; bits shifted out of the top were
        // already emitted.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
        }
    }
    // A tail of 2 or 4 bits is shifted left into a full 6-bit group; e.g. the byte 0xFF emits
    // index 63 ('_') with 2 bits left, then 3 << 4 = 48 ('w'), giving "_w".
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
    return out;
}

// Reverses base64url: each character adds 6 bits and a byte is emitted once 8 are collected;
// leftover bits at the end are dropped, so "_w" gives back the single byte 0xFF. A '=' or any
// other character outside the alphabet fails the whole decode.
std::optional<std::string> from_base64url(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Returns the raw MAC bytes (32 for SHA-256), not hex, and callers base64url them. The key goes in
// with its size, so it may hold NUL bytes.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac.data(), &len);
    return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::optional<std::string> random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    // RAND_bytes signals success only with 1; any other result gives nullopt instead of the
    // buffer.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) return std::nullopt;
    return bytes;
}

// 32 bytes make 43 characters: 10 full groups of 3 bytes give 40, and the last 2 bytes give 3.
std::optional<std::string> random_token() {
    auto bytes = random_bytes(32);
    if (!bytes) return std::nullopt;
    return base64url(*bytes);
}

// The RFC 3986 unreserved characters pass through; every other byte, including space and each byte
// of a UTF-8 character, becomes %XX in upper-case hex, e.g. ' ' gives %20 and '/' gives %2F.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decodes only when two hex digits follow the '%'; a malformed or truncated escape such as
        // "%zz" or a final "%4" is copied literally, while "%41" gives 'A'.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// Walks the name=value pairs between '&' and decodes each name before comparing, so "a%62=1"
// matches "ab". The first match wins. A bare name with no '=' gives an empty string, which differs
// from nullopt for a missing name; e.g. "x=1&y=a+b" gives "a b" for "y".
std::optional<std::string> form_value(std::string_view form, std::string_view name) {
    while (!form.empty()) {
        const auto end = form.find('&');
        const std::string_view part = form.substr(0, end);
        const auto eq = part.find('=');
        if (percent_decode(part.substr(0, eq), true) == name)
            return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true);
        // As in lists_field, the last pair has no '&', and remove_prefix(npos + 1) would remove
        // nothing and loop forever.
        if (end == std::string_view::npos) break;
        form.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Escapes the five characters that matter in element text and quoted attributes, so a name or
// email can neither open a tag nor close an attribute's quotes.
std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string mint_service_token(const ServiceTokenClaims& claims, std::string_view key) {
    // OrderedJson keeps alg before typ and the claims in this order, so the same claims always
    // produce the same token text.
    const OrderedJson header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const OrderedJson payload = {{"sub", claims.sub},
                                 {"email", claims.email},
                                 {"name", claims.name},
                                 {"exp", claims.exp.time_since_epoch().count()},
                                 {"iat", claims.iat.time_since_epoch().count()}};
    // The signature covers the base64url text of both parts joined by '.', not the JSON, so
    // signed_claims can check it before decoding anything.
    const std::string signed_part = base64url(header.dump()) + "." + base64url(payload.dump());
    return signed_part + "." + base64url(hmac_sha256(key, signed_part));
}

// Splits at the first two dots. Everything after the second dot must equal the recomputed
// signature exactly, so extra dots or padding fail the check. The header part is signed over but
// never parsed.
std::optional<ServiceTokenClaims> signed_claims(std::string_view token, std::string_view key) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view signed_part = token.substr(0, second);
    if (token.substr(second + 1) != base64url(hmac_sha256(key, signed_part))) return std::nullopt;
    const auto payload = from_base64url(token.substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    // With exceptions off, bad JSON yields a discarded value instead of a throw, and is_object
    // rejects it along with arrays and scalars.
    const Json claims = Json::parse(*payload, nullptr, /*allow_exceptions*/ false);
    if (!claims.is_object()) return std::nullopt;
    // text and number return a pointer only to a member of the right JSON type, so a numeric sub,
    // or an exp given as a float or a string, rejects the whole token.
    const auto text = [&](const char* name) -> const Json* {
        const auto it = claims.find(name);
        return it != claims.end() && it->is_string() ? &*it : nullptr;
    };
    const auto number = [&](const char* name) -> const Json* {
        const auto it = claims.find(name);
        return it != claims.end() && it->is_number_integer() ? &*it : nullptr;
    };
    if (!text("sub") || !text("email") || !text("name") || !number("exp") || !number("iat")) return std::nullopt;
    return ServiceTokenClaims{text("sub")->get<std::string>(), text("email")->get<std::string>(),
                              text("name")->get<std::string>(),
                              std::chrono::sys_seconds{std::chrono::seconds{number("exp")->get<std::int64_t>()}},
                              std::chrono::sys_seconds{std::chrono::seconds{number("iat")->get<std::int64_t>()}}};
}

std::string consent_page(std::string_view name, std::string_view email, std::string_view state) {
    // state is percent-encoded once and used in both links, so a state holding '&' or '"' stays a
    // single query value; name and email are HTML-escaped because they go into element text.
    const std::string s = percent_encode(state);
    return R"(<!doctype html>
<html lang="ja">
<head>
<meta charset="utf-8">
<title>Google でログイン（スタンドイン）</title>
<style>body{font-family:sans-serif;max-width:32em;margin:3em auto;line-height:1.6}a{margin-right:1.5em}</style>
</head>
<body>
<h1>Google アカウントでログイン</h1>
<p class="user">)" + html_escape(name) + "（" + html_escape(email) + R"(）</p>
<p>Wendrel があなたの Google アカウントの名前、メールアドレス、プロフィール写真を使うことを許可しますか？</p>
<p><a id="approve" href="consent/approve?state=)" + s + R"(">許可</a><a id="deny" href="consent/deny?state=)" + s +
           R"(">キャンセル</a></p>
<p><small>これはローカルのスタンドインです。Google のページではありません。</small></p>
</body>
</html>
)";
}

nlohmann::ordered_json person_reply(const GooglePerson& p, std::string_view fields) {
    // resourceName and etag always come first, whatever `fields` asks for. A list is added only
    // when `fields` names it and the person's value is non-empty, in the order names,
    // emailAddresses, photos, locales.
    OrderedJson reply = {{"resourceName", "people/" + p.id}, {"etag", "%EgUBAi43PRoEAQIFByIM"}};
    if (lists_field(fields, "names") && !p.name.empty()) {
        const NameParts parts = name_parts(p.name);
        OrderedJson name = {{"metadata", {{"primary", true}, {"source", {{"type", "PROFILE"}, {"id", p.id}}}}},
                            {"displayName", p.name}};
        // A single-word name such as "Cher" gets givenName only, with no familyName member.
        if (!parts.family.empty()) name["familyName"] = parts.family;
        name["givenName"] = parts.given;
        reply["names"] = OrderedJson::array({name});
    }
    if (lists_field(fields, "emailAddresses") && !p.email.empty()) {
        reply["emailAddresses"] = OrderedJson::array(
            {{{"metadata",
               {{"primary", true}, {"verified", p.verified}, {"source", {{"type", "ACCOUNT"}, {"id", p.id}}}}},
              {"value", p.email}}});
    }
    if (lists_field(fields, "photos") && !p.picture.empty())
        reply["photos"] = OrderedJson::array({{{"metadata", {{"primary", true}}}, {"url", p.picture}}});
    if (lists_field(fields, "locales") && !p.locale.empty())
        reply["locales"] = OrderedJson::array({{{"metadata", {{"primary", true}}}, {"value", p.locale}}});
    return reply;
}

}  // namespace wendrel::standin
