// The secure-store keys of the session.
#pragma once

#include <string_view>

namespace wendrel::features::oauth {

inline constexpr std::string_view kServiceTokenKey = "api_jwt_token";
inline constexpr std::string_view kGoogleRefreshTokenKey = "google_refresh_token";
inline constexpr std::string_view kProfileKey = "google_user_profile";
// The prefix of the Google token set, and its access-token key.
inline constexpr std::string_view kGoogleTokens = "google";
inline constexpr std::string_view kGoogleAccessTokenKey = "google_access_token";

}  // namespace wendrel::features::oauth
