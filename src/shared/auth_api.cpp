/*
 * Builds the authentication service's requests and reads its token replies. refresh_jwt and
 * exchange_google_callback both go through token_request. It posts once through the ApiClient and
 * passes on a failure as the request routine's text; otherwise it hands the reply body to
 * AuthApiResponse::read. read fills each field on its own and falls back to the struct's defaults,
 * so even a malformed reply yields a value. verify_auth reports only whether the call succeeded,
 * and login_event_body builds a JSON body without sending anything.
 */
#include "shared/auth_api.h"

#include <utility>

namespace wendrel::shared {
namespace {

constexpr std::string_view kClientVersion = "1.0.0";

using json::find_member;
using json::text_member;

// Only a non-negative JSON integer counts; 3599.5, -1 and "60" do not.
std::uint64_t expires_in_of(const json::Value& object) {
    // Examples: 7200 gives 7200, -5 reaches the integer branch and falls back to kDefaultExpiresIn
    // (3600), and a missing member returns 3600 at once.
    const json::Value* v = find_member(object, "expires_in");
    if (v == nullptr) return kDefaultExpiresIn;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return kDefaultExpiresIn;
}

// Member by member, never failing: a `user` of another kind (null included)
// still gives a profile, with empty texts.
UserProfile profile_of(const json::Value& user) {
    UserProfile p;
    if (!user.is_object()) return p;
    // id, email and name become empty when absent or not text, while picture and locale stay
    // nullopt so their absence stays visible.
    p.id = text_member(user, "id").value_or("");
    p.email = text_member(user, "email").value_or("");
    p.name = text_member(user, "name").value_or("");
    p.picture = text_member(user, "picture");
    p.locale = text_member(user, "locale");
    // A member of any other kind leaves verified_email at the profile's default.
    if (const json::Value* v = find_member(user, "verified_email"); v != nullptr && v->is_boolean()) {
        p.verified_email = v->get<bool>();
    }
    return p;
}

Headers json_only() { return Headers{{"Content-Type", "application/json"}}; }

// Every argument is taken by value so the coroutine frame owns it across the suspension.
boost::asio::awaitable<std::expected<AuthApiResponse, std::string>> token_request(ApiClient client,
                                                                                  std::string endpoint,
                                                                                  Headers headers,
                                                                                  json::Value body) {
    auto reply = co_await client.send_request(HttpMethod::Post, endpoint, std::move(headers), std::move(body));
    // Only the error's text is kept.
    if (!reply) co_return std::unexpected(std::move(reply.error().text));
    co_return AuthApiResponse::read(reply->body);
}

}  // namespace

AuthApiResponse AuthApiResponse::read(const json::Value& reply) {
    AuthApiResponse r;
    if (!reply.is_object()) return r;
    r.access_token = text_member(reply, "access_token").value_or("");
    r.refresh_token = text_member(reply, "refresh_token");
    r.expires_in = expires_in_of(reply);
    // A missing or non-text token_type leaves the default "Bearer" in place.
    if (auto type = text_member(reply, "token_type")) r.token_type = std::move(*type);
    if (const json::Value* user = find_member(reply, "user")) r.user = profile_of(*user);
    return r;
}

std::string_view client_platform() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

json::Value login_event_body(std::string_view user_id, std::string_view event_type, std::string_view timestamp) {
    json::Value client_info = json::Value::object();
    client_info["platform"] = std::string(client_platform());
    client_info["version"] = std::string(kClientVersion);
    json::Value body = json::Value::object();
    body["client_info"] = std::move(client_info);
    body["event_type"] = std::string(event_type);
    body["timestamp"] = std::string(timestamp);
    body["user_id"] = std::string(user_id);
    return body;
}

boost::asio::awaitable<std::expected<AuthApiResponse, std::string>> refresh_jwt(ApiClient client,
                                                                                std::string google_access_token) {
    // The Google token travels only in the header; the body is an empty object.
    Headers headers{{"Authorization", "Bearer " + google_access_token}, {"Content-Type", "application/json"}};
    return token_request(std::move(client), "auth/google/refresh", std::move(headers), json::Value::object());
}

boost::asio::awaitable<std::expected<AuthApiResponse, std::string>> exchange_google_callback(
    ApiClient client, std::string code, std::string state, std::string code_verifier, std::string redirect_uri) {
    json::Value body = json::Value::object();
    body["code"] = std::move(code);
    body["code_verifier"] = std::move(code_verifier);
    body["redirect_uri"] = std::move(redirect_uri);
    body["state"] = std::move(state);
    return token_request(std::move(client), "auth/google/callback", json_only(), std::move(body));
}

boost::asio::awaitable<bool> verify_auth(ApiClient client, std::string token) {
    // The reply body is ignored; any error, whatever its cause, yields false.
    auto reply = co_await client.post_json("api/v1/auth/verify", token, json::Value::object());
    co_return reply.has_value();
}

}  // namespace wendrel::shared
