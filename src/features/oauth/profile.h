// The signed-in user's profile: the cached one, Google's own, and the round
// that fetches, keeps and reports it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "shared/user_profile.h"

namespace wendrel::features::oauth {

boost::asio::awaitable<std::expected<std::optional<shared::UserProfile>, std::string>> get_user_profile();
// The People API's profile of the token's owner.
boost::asio::awaitable<std::expected<shared::UserProfile, std::string>> fetch_user_profile(std::string access_token);
// Checks the stored Google token set with the authentication service,
// fetches the profile, keeps it, then saves the user record and the login
// event as far as they succeed.
boost::asio::awaitable<std::expected<shared::UserProfile, std::string>> get_and_save_user_profile();

}  // namespace wendrel::features::oauth
