/*
 * Defines the OAuth settings record and everything done with it: reading it from JSON member by
 * member, writing it as JSON or as the fixed-layout text of the settings file, and checking the
 * rules a saved record must pass. OAuthSettings::create makes the private settings folder and,
 * when the HTTP engine starts, a client for the authentication service. The settings in use are
 * built from that service's base URL alone, and the health check is a GET of its /health path.
 * Neither awaitable keeps anything of the holder, so both outlive it.
 */
#include "features/oauth/config.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#include "features/oauth/api_client.h"
#include "shared/api_client.h"
#include "shared/http_engine.h"
#include "shared/platform.h"
#include "shared/secure_storage.h"
#include "shared/text.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {
namespace {

constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";
constexpr std::array<std::string_view, 3> kRequiredScopes = {"openid", "email", "profile"};

#ifdef WENDREL_TEST_HOOKS
// Zero, the starting value, means no override.
std::atomic<std::int64_t> g_test_health_timeout_ms{0};
#endif

std::chrono::milliseconds health_timeout() {
#ifdef WENDREL_TEST_HOOKS
    if (const auto ms = g_test_health_timeout_ms.load(); ms > 0) return std::chrono::milliseconds{ms};
#endif
    return OAuthSettings::kHealthTimeout;
}

using Member = json::MemberSpec<OAuthConfig>;

// One instantiation per string member: the member pointer is a template argument, so each entry in
// kMembers gets its own plain function pointer. On a non-string value the member is left as it was
// and the reader's error text is returned.
template <std::string OAuthConfig::*field>
std::optional<std::string> read_text(OAuthConfig& c, const json::Value& v) {
    auto r = json::read_string(v);
    if (!r) return std::move(r.error());
    c.*field = std::move(*r);
    return std::nullopt;
}

std::optional<std::string> read_scopes(OAuthConfig& c, const json::Value& v) {
    // A non-array fails before anything is read, and any non-string element fails the whole list;
    // c.scopes is left unchanged because the new list is only moved in at the end.
    if (!v.is_array()) return json::invalid_type(json::describe(v), "a sequence");
    std::vector<std::string> scopes;
    scopes.reserve(v.size());
    for (const auto& element : v) {
        auto r = json::read_string(element);
        if (!r) return std::move(r.error());
        scopes.push_back(std::move(*r));
    }
    c.scopes = std::move(scopes);
    return std::nullopt;
}

std::optional<std::string> read_test_mode(OAuthConfig& c, const json::Value& v) {
    auto r = json::read_bool(v);
    if (!r) return std::move(r.error());
    c.test_mode = *r;
    return std::nullopt;
}

// The order matters: an array-form record gives the six values in exactly this order.
constexpr Member kMembers[] = {
    {"client_id", false, &read_text<&OAuthConfig::client_id>},
    {"auth_url", false, &read_text<&OAuthConfig::auth_url>},
    {"token_url", false, &read_text<&OAuthConfig::token_url>},
    {"api_base_url", false, &read_text<&OAuthConfig::api_base_url>},
    {"scopes", false, &read_scopes},
    {"test_mode", false, &read_test_mode},
};
constexpr json::RecordSpec<OAuthConfig> kSpec{"struct OAuthConfig", kMembers};

// The optional is taken by value, so the coroutine frame holds its own copy of the client and base
// URL and the holder may be gone before the GET runs.
boost::asio::awaitable<bool> health_of(std::optional<AuthApi> api) {
    if (!api) co_return false;
    const auto status = co_await api->http_client.get_status(api->base_url + "/health", health_timeout());
    co_return status && *status >= 200 && *status <= 299;
}

// Deliberately not a member: the awaitable must not need the holder.
boost::asio::awaitable<std::expected<std::optional<OAuthConfig>, std::string>> settings_in_use() {
    // Read afresh rather than from the holder: the pair is fixed once per run anyway.
    const std::string& base_url = api_urls().auth_api_url;
    // The base URL comes from the environment or `.env`: no userinfo on standard output.
    shared::debug_line("✅ APIサーバーURL: " + shared::without_userinfo(base_url));
    // Only api_base_url is filled; every other member keeps its default, so the result carries no
    // client ID, other URLs or scopes.
    OAuthConfig config;
    config.api_base_url = base_url;
    co_return std::optional<OAuthConfig>(std::move(config));
}

}  // namespace

void OAuthConfig::write(json::Writer& out) const {
    out.begin_object();
    out.key("client_id").string(client_id);
    out.key("auth_url").string(auth_url);
    out.key("token_url").string(token_url);
    out.key("api_base_url").string(api_base_url);
    out.key("scopes").begin_array();
    for (const auto& s : scopes) out.string(s);
    out.end_array();
    out.key("test_mode").boolean(test_mode);
    out.end_object();
}

std::string OAuthConfig::to_json_text() const {
    json::Writer out;
    write(out);
    return out.take();
}

boost::asio::awaitable<std::expected<int, std::string>> SettingsHttpClient::get_status(
    std::string url, std::optional<std::chrono::milliseconds> timeout) const {
    // An absent timeout falls back to kTimeout (30 s); the health check passes its own 10 s
    // instead.
    return shared::status_of_get(std::move(url), timeout.value_or(kTimeout), std::string(kUserAgent));
}

std::expected<OAuthConfig, std::string> read_oauth_config(const json::Value& v) { return json::read_record(v, kSpec); }

// The order of checks decides which text a caller sees: emptiness is tested before the HTTPS
// prefix, so an empty auth_url reports as unset, not as non-HTTPS. For example a client_id "abc"
// fails the suffix check, and scopes {"openid","email"} fail on the missing "profile".
std::expected<void, std::string> validate_config(const OAuthConfig& c) {
    const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    if (c.client_id.empty()) return fail("Client IDが設定されていません");
    if (!c.client_id.ends_with(kClientIdSuffix)) return fail("無効なGoogle OAuth Client ID形式です");
    if (c.auth_url.empty()) return fail("認証URLが設定されていません");
    if (c.token_url.empty()) return fail("トークンURLが設定されていません");
    if (c.api_base_url.empty()) return fail("API サーバーURLが設定されていません");
    if (c.scopes.empty()) return fail("スコープが設定されていません");
    if (!c.auth_url.starts_with("https://")) return fail("認証URLはHTTPSである必要があります");
    if (!c.token_url.starts_with("https://")) return fail("トークンURLはHTTPSである必要があります");
    if (!c.api_base_url.starts_with("https://")) return fail("API サーバーURLはHTTPSである必要があります");
    // Extra scopes are allowed; each required one must appear as an exact, case-sensitive element.
    for (const std::string_view scope : kRequiredScopes) {
        if (std::find(c.scopes.begin(), c.scopes.end(), scope) == c.scopes.end()) {
            return fail("必須スコープ '" + std::string(scope) + "' が設定されていません");
        }
    }
    return {};
}

std::expected<std::string, std::string> oauth_config_file_text(const OAuthConfig& c) {
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"client_id", &c.client_id},
        {"auth_url", &c.auth_url},
        {"token_url", &c.token_url},
        {"api_base_url", &c.api_base_url},
    };
    // Every text is checked before any output is built, so a failure returns no partial text.
    for (const auto& [name, value] : texts) {
        if (!text::is_valid_utf8(*value)) return std::unexpected("invalid UTF-8 in field `" + std::string(name) + "`");
    }
    for (const auto& scope : c.scopes) {
        if (!text::is_valid_utf8(scope)) return std::unexpected(std::string("invalid UTF-8 in field `scopes`"));
    }

    std::string out = "{\n";
    for (const auto& [name, value] : texts) out += "  \"" + std::string(name) + "\": " + json::quote(*value) + ",\n";
    out += "  \"scopes\": [";
    // Scopes {"openid","email"} give `"scopes": [`, then `    "openid",` and `    "email"` on
    // their own lines, closed by `  ],`; an empty list stays on one line as `"scopes": [],`.
    for (std::size_t i = 0; i < c.scopes.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "    " + json::quote(c.scopes[i]);
    }
    out += c.scopes.empty() ? "],\n" : "\n  ],\n";
    out += "  \"test_mode\": ";
    out += c.test_mode ? "true" : "false";
    out += "\n}";
    return out;
}

std::expected<OAuthSettings, std::string> OAuthSettings::create() {
    const auto roaming = platform::roaming_data_dir();
    if (!roaming) return std::unexpected(std::string("設定ディレクトリが見つかりません"));
    // The settings file path is this folder plus kOAuthConfigFile; create itself never reads or
    // writes the file.
    const std::filesystem::path dir = *roaming / kSettingsFolder;
    if (auto made = platform::create_private_dir(dir); !made) {
        return std::unexpected("設定ディレクトリの作成に失敗しました: " + made.error());
    }

    std::string base_url = api_urls().auth_api_url;
    // The engine is the only part of the client that can fail to come up.
    std::optional<AuthApi> auth_api;
    // Without a started engine the holder gets no AuthApi at all, yet create still succeeds.
    if (shared::http::ensure_started()) auth_api = AuthApi{std::move(base_url), SettingsHttpClient{}};

    return OAuthSettings(dir / kOAuthConfigFile, std::move(auth_api));
}

boost::asio::awaitable<std::expected<std::optional<OAuthConfig>, std::string>> OAuthSettings::load_oauth_config()
    const {
    // Returns the awaitable from settings_in_use directly instead of awaiting it, so this member
    // is no coroutine and captures nothing of this.
    return settings_in_use();
}

boost::asio::awaitable<bool> OAuthSettings::check_api_health() const { return health_of(auth_api_); }

// The holder is a local that ends with this coroutine; that works because the awaitable from
// load_oauth_config needs nothing of it.
boost::asio::awaitable<std::expected<OAuthConfig, std::string>> load_settings_in_use() {
    auto settings = OAuthSettings::create();
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto config = co_await settings->load_oauth_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    if (!*config) co_return std::unexpected(std::string("OAuth設定が見つかりません"));
    co_return std::move(**config);
}

#ifdef WENDREL_TEST_HOOKS
void set_health_timeout_for_tests(std::chrono::milliseconds timeout) { g_test_health_timeout_ms.store(timeout.count()); }
#endif

}  // namespace wendrel::features::oauth
