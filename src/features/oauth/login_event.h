// The login event: the shared authentication-service client, pointed at the
// base URL of the OAuth settings in use. Lives here rather than beside the
// other authentication calls because it starts from the settings holder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace wendrel::features::oauth {

// POST api/v1/events with the stored Google access token, to the
// authentication service from the OAuth settings in use. Fails with the text
// of the first step that fails; "アクセストークンが見つかりません" when no
// Google token set is stored (nothing is sent then). Logs no line of its own.
boost::asio::awaitable<std::expected<void, std::string>> log_login_event(std::string user_id,
                                                                         std::string event_type);

}  // namespace wendrel::features::oauth
