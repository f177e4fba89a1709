// A provider's token set in the secure store: five keys sharing a prefix
// (only `google` is in use). Saved, read and cleared through SecureStorage's
// save_tokens, get_tokens and clear_tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/secure_storage.h"
#include "shared/time.h"

namespace wendrel::shared {

inline constexpr std::string_view kDefaultTokenType = "Bearer";
inline constexpr std::string_view kDefaultScope = "openid email profile";

struct StoredTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    time::TimePoint expires_at;  // UTC
    std::string token_type = std::string(kDefaultTokenType);
    std::string scope = std::string(kDefaultScope);

    bool operator==(const StoredTokens&) const = default;
};

}  // namespace wendrel::shared
