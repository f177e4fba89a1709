// What the stand-in and the test fakes both speak: the service token's
// shape and signature, base64url, percent coding of queries and forms, the
// consent page that stands in for Google's, and the People API's reply.
// Pure helpers, no server and no GoogleTest (library wendrel_standin_protocol).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::standin {

// Without padding.
std::string base64url(std::string_view bytes);
// Nullopt on a byte outside the URL-safe alphabet.
std::optional<std::string> from_base64url(std::string_view text);

std::string hmac_sha256(std::string_view key, std::string_view data);

// Nullopt when the system has no randomness to give.
std::optional<std::string> random_bytes(std::size_t n);
// 43 characters of the URL-safe alphabet (32 random bytes).
std::optional<std::string> random_token();

// Everything but A-Z a-z 0-9 - _ . ~ as %XX.
std::string percent_encode(std::string_view text);
// `+` is a space only in a query or a form.
std::string percent_decode(std::string_view text, bool plus_is_space);
// The decoded value of the first `name` in a raw query or form body; nullopt
// when it is not there.
std::optional<std::string> form_value(std::string_view form, std::string_view name);

std::string html_escape(std::string_view text);

struct ServiceTokenClaims {
    std::string sub;
    std::string email;
    std::string name;
    std::chrono::sys_seconds exp;
    std::chrono::sys_seconds iat;
};

// A service token as the app reads one: header {"alg":"HS256","typ":"JWT"},
// payload {"sub","email","name","exp","iat"}, both base64url without padding,
// and an HMAC-SHA256 of the two under `key` as the third part.
std::string mint_service_token(const ServiceTokenClaims& claims, std::string_view key);

// The claims of a token signed under `key` (exp is not checked here);
// nullopt when the signature or the claims do not read.
std::optional<ServiceTokenClaims> signed_claims(std::string_view token, std::string_view key);

// The page a sign-in's browser is sent to: who signs in, and 許可 / キャンセル
// links to "consent/approve?state=S" and "consent/deny?state=S" beside it.
std::string consent_page(std::string_view name, std::string_view email, std::string_view state);

// The Google account behind an access token; what "people/me" describes.
struct GooglePerson {
    std::string id = "g-1001";
    std::string email = "yamada@example.com";
    std::string name = "山田 太郎";
    std::string picture = "https://example.com/avatar/g-1001.png";
    std::string locale = "ja";
    bool verified = true;
};

// Google's "people/me" reply with the lists that `fields`
// ("names,emailAddresses,photos,locales") names and the person has: an empty
// name, email, picture or locale leaves its list out, as Google does.
nlohmann::ordered_json person_reply(const GooglePerson& person, std::string_view fields);

}  // namespace wendrel::standin
