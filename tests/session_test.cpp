// Session restore and token renewal against the fake authentication service
// and the fake Google over loopback TLS, with a frozen clock and a temp store:
// which requests go out, what is stored afterwards, what the page is answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/oauth/session.h"
#include "features/oauth/token_manager.h"
#include "session_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrel::features::oauth;
namespace support = wendrel::testing;
using support::answer;
using support::auth_service;
using support::AuthRoute;
using support::FakeReply;
using support::google;
using support::GoogleRoute;
using support::LogCapture;
using support::rejection;
using support::Reply;
using wendrel::shared::StoredTokens;

constexpr std::string_view kNotRestored =
    R"({"success":false,"requires_login":true,"message":"再ログインが必要です: 有効なセッション情報が見つかりません","user_profile":null})";

std::string restored_json(const wendrel::shared::UserProfile& p) {
    return R"({"success":true,"requires_login":false,"message":"セッションを復元しました。","user_profile":)" + p.to_json_text() +
           "}";
}

class RestoreSession : public support::SessionTest {};

TEST_F(RestoreSession, NoStoreAtAllAsksForASignIn) {
    EXPECT_EQ(call("restore_session"), answer(std::string(kNotRestored)));
    EXPECT_EQ(google().request_count() + auth_service().request_count(), 0u);
}

}  // namespace
