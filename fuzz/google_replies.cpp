// The readers of Google's replies (features/oauth/google): the token
// endpoint's grant reply and the token set made from it, the People API's
// profile, and the grant's form body. No request is made.
// Input: a reply body, read by both readers; for form_encode, its first and
// second half are a name and a value.
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "features/oauth/google.h"
#include "fuzz_util.h"
#include "shared/json.h"

namespace {

using namespace wendrel;
namespace oauth = features::oauth;
using namespace std::chrono;

const shared::StoredTokens& old_tokens() {
    static const shared::StoredTokens old{"ya29.old", "1//old-refresh", time::TimePoint{seconds{1'767'218'400}},
                                          "Bearer", "openid email"};
    return old;
}

// A fixed instant, and instants at and near both ends of the TimePoint, where
// now + expires_in is the first sum to leave 64 bits.
constexpr time::TimePoint kNows[] = {
    time::TimePoint{seconds{1'767'222'000}},
    time::TimePoint::max(),
    time::TimePoint::max() - seconds{1},
    time::TimePoint::min(),
    time::TimePoint::min() + nanoseconds{999'999'999},
    time::TimePoint{},
};

const json::Value* member(const json::Value& v, const char* name) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json::Value& v, const char* name) {
    const json::Value* m = member(v, name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

void check_tokens_after_grant(const oauth::GrantReply& reply, time::TimePoint now) {
    const auto tokens = oauth::tokens_after_grant(reply, old_tokens(), now);
    const __int128 exact = static_cast<__int128>(now.time_since_epoch().count()) +
                           static_cast<__int128>(reply.expires_in) * 1'000'000'000;
    const bool fits = exact >= std::numeric_limits<std::int64_t>::min() && exact <= std::numeric_limits<std::int64_t>::max();
    if (!tokens) {
        FUZZ_CHECK(!tokens.error().empty());
        FUZZ_CHECK(!fits);
        return;
    }
    FUZZ_CHECK(fits && tokens->expires_at.time_since_epoch().count() == static_cast<std::int64_t>(exact));
    FUZZ_CHECK(tokens->access_token == reply.access_token);
    FUZZ_CHECK(tokens->refresh_token == (reply.refresh_token ? reply.refresh_token : old_tokens().refresh_token));
    FUZZ_CHECK(tokens->token_type == reply.token_type.value_or(std::string(shared::kDefaultTokenType)));
    FUZZ_CHECK(tokens->scope == old_tokens().scope);
}

void check_grant_reply(std::string_view body) {
    const auto reply = oauth::read_grant_reply(body);
    // The overload for a whole reply reads its body alike, and refuses one not read whole.
    const auto whole = oauth::read_grant_reply(oauth::GoogleReply{200, std::string(body), std::nullopt});
    FUZZ_CHECK(whole.has_value() == reply.has_value());
    FUZZ_CHECK(!oauth::read_grant_reply(oauth::GoogleReply{200, std::string(body), "cut off"}));
    if (!reply) {
        FUZZ_CHECK(!reply.error().empty() && whole.error() == reply.error());
        return;
    }
    FUZZ_CHECK(*whole == *reply);

    // Every member read came from the body, with its JSON kind.
    const auto parsed = json::parse_outside(body);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(text_member(*parsed, "access_token") == reply->access_token);
    const json::Value* expires = member(*parsed, "expires_in");
    FUZZ_CHECK(expires != nullptr && expires->is_number_integer());
    FUZZ_CHECK(json::read_i64(*expires) == reply->expires_in);
    FUZZ_CHECK(text_member(*parsed, "refresh_token") == reply->refresh_token);
    FUZZ_CHECK(text_member(*parsed, "token_type") == reply->token_type);

    for (const time::TimePoint now : kNows) check_tokens_after_grant(*reply, now);
}

void check_people_reply(std::string_view body) {
    const auto profile = oauth::read_people_reply(body);
    if (!profile) {
        FUZZ_CHECK(!profile.error().empty());
        return;
    }
    const auto parsed = json::parse_outside(body);
    FUZZ_CHECK(parsed.has_value());
    const auto resource = text_member(*parsed, "resourceName");
    FUZZ_CHECK(resource && *resource == "people/" + profile->id);
    std::size_t touched = profile->id.size() + profile->email.size() + profile->name.size();
    if (profile->picture) touched += profile->picture->size();
    if (profile->locale) touched += profile->locale->size();
    touched += profile->verified_email ? 1 : 0;
    FUZZ_CHECK(touched <= body.size() + 1);
    // What the session stores reads back as the same profile.
    const auto stored = shared::UserProfile::read(profile->to_json_value());
    FUZZ_CHECK(stored && *stored == *profile);
    FUZZ_CHECK(!profile->to_json_text().empty());
}

bool form_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%' || c == '+' || c == '=' || c == '&';
}

std::optional<std::string> form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const auto hex = [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 10 : c - '0'; };
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void check_form(std::string_view name, std::string_view value) {
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {name, value}, {"grant_type", "refresh_token"}};
    const std::string body = oauth::form_encode(pairs);
    for (const char c : body) FUZZ_CHECK(form_safe(c));
    // '=' and '&' of the texts are escaped, so the body splits back into them.
    const std::size_t amp = body.find('&');
    FUZZ_CHECK(amp != std::string::npos && body.substr(amp) == "&grant_type=refresh_token");
    const std::string_view first = std::string_view(body).substr(0, amp);
    const std::size_t eq = first.find('=');
    FUZZ_CHECK(eq != std::string_view::npos);
    FUZZ_CHECK(form_decode(first.substr(0, eq)) == name);
    FUZZ_CHECK(form_decode(first.substr(eq + 1)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    check_grant_reply(input);
    check_people_reply(input);
    check_form(input.substr(0, size / 2), input.substr(size / 2));
    return 0;
}
