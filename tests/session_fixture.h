// Shared by the session suites: one fake authentication service and one fake
// Google per binary (the base URLs and Google settings are fixed once per
// process), a temp store per test, a frozen clock, and calls through the
// app's dispatcher for the sign-in and session commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bridge/dispatcher.h"
#include "features/oauth/api_client.h"
#include "features/oauth/commands.h"
#include "features/oauth/google.h"
#include "features/oauth/store_keys.h"
#include "shared/http_engine.h"
#include "shared/secure_storage.h"
#include "shared/stored_tokens.h"
#include "shared/time.h"
#include "shared/user_profile.h"
#include "store_fixture.h"
#include "support/command_call.h"
#include "support/fake_auth_service.h"
#include "support/fake_google.h"
#include "support/loopback.h"

namespace wendrel::testing {

inline constexpr std::string_view kTestClientId = "wendrel-test.apps.googleusercontent.com";

struct SessionPeers {
    FakeGoogle* google = nullptr;
    FakeAuthService* auth = nullptr;
};
inline SessionPeers g_session_peers;

inline FakeGoogle& google() { return *g_session_peers.google; }
inline FakeAuthService& auth_service() { return *g_session_peers.auth; }

class SessionEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        use_loopback_https();
        // Google first: the service asks it whether a Google token is live.
        g_session_peers.google = new FakeGoogle;
        g_session_peers.auth = new FakeAuthService;
        auth_service().set_google_token_check(
            [g = g_session_peers.google](std::string_view token) { return g->is_live_access_token(token); });
        ::setenv("AUTH_API_URL", auth_service().base_url().c_str(), 1);
        ::setenv("GOOGLE_TOKEN_URL", google().token_url().c_str(), 1);
        ::setenv("GOOGLE_CLIENT_ID", std::string(kTestClientId).c_str(), 1);
        features::oauth::reset_api_urls_for_tests();
        features::oauth::reset_google_settings_for_tests();
        shared::set_test_connect_to({google().people_connect_to()});
    }
    void TearDown() override {
        delete g_session_peers.auth;
        delete g_session_peers.google;
        g_session_peers = {};
    }
};
inline const auto* const kSessionEnvironment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

class SessionTest : public StoreTest {
protected:
    using Seconds = std::chrono::seconds;

    SessionTest() {
        auth_service().reset();
        google().reset();
        google().set_person({});
        // A whole second, so that "300 seconds left" means exactly that.
        now_ = time::TimePoint{std::chrono::floor<Seconds>(time::now())};
        time::freeze_clock_for_tests(now_);
    }
    ~SessionTest() override {
        time::unfreeze_clock_for_tests();
        features::oauth::set_google_timeout_for_tests(std::chrono::milliseconds{0});
    }

    time::TimePoint now() const { return now_; }
    std::chrono::sys_seconds now_seconds() const { return std::chrono::floor<Seconds>(now_); }

    static Reply call(const std::string& cmd, std::string_view args = "{}") {
        static const bridge::Dispatcher dispatcher = [] {
            bridge::RecordReaders readers;
            features::oauth::add_record_readers(readers);
            bridge::Dispatcher d(std::move(readers));
            features::oauth::register_commands(d);
            return d;
        }();
        return call_command(dispatcher, cmd, args);
    }

    // The store as a fresh handle reads it.
    static shared::StoreMap stored() {
        auto store = shared::SecureStorage::create();
        auto map = store.load_store();
        return map ? *map : shared::StoreMap{};
    }
    static std::set<std::string> stored_keys() {
        std::set<std::string> keys;
        for (const auto& [k, v] : stored()) keys.insert(k);
        return keys;
    }
    static std::optional<std::string> get(std::string_view key) {
        auto store = shared::SecureStorage::create();
        auto value = store.get_string(key);
        return value ? *value : std::nullopt;
    }
    static void put(std::string_view key, std::string_view value) {
        auto store = shared::SecureStorage::create();
        ASSERT_TRUE(store.set_string(key, value).has_value());
    }
    static std::optional<shared::StoredTokens> google_set() {
        auto store = shared::SecureStorage::create();
        auto tokens = store.get_tokens(features::oauth::kGoogleTokens);
        return tokens ? *tokens : std::nullopt;
    }

    // A service token of the fake service with `left` seconds to go.
    std::string service_token(Seconds left) const { return auth_service().mint_token(now_seconds() + left); }
    void seed_service_token(Seconds left) const { put(features::oauth::kServiceTokenKey, service_token(left)); }

    static shared::UserProfile profile() {
        return {"g-1001", "yamada@example.com", "山田 太郎", "https://example.com/avatar/g-1001.png", true, "ja"};
    }
    static void seed_profile(const shared::UserProfile& p = profile()) {
        auto store = shared::SecureStorage::create();
        ASSERT_TRUE(store.set_json(features::oauth::kProfileKey, p).has_value());
    }

    // A Google token set expiring `left` from now, with a live access token of
    // the fake Google unless one is given.
    shared::StoredTokens seed_google(Seconds left, std::optional<std::string> refresh_token = "1//refresh-1",
                                     std::optional<std::string> access_token = std::nullopt) const {
        shared::StoredTokens tokens{access_token ? *access_token : google().issue_access_token(), std::move(refresh_token),
                                    now_ + left, "Bearer", "openid email profile"};
        auto store = shared::SecureStorage::create();
        EXPECT_TRUE(store.save_tokens(features::oauth::kGoogleTokens, tokens).has_value());
        return tokens;
    }

private:
    time::TimePoint now_;
};

}  // namespace wendrel::testing
