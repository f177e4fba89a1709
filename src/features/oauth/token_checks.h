// Checks of the service token, which is never verified here: only its shape
// and, later, its claims and expiry are read.
#pragma once

#include <cstddef>
#include <string_view>

namespace wendrel::features::oauth {

// Three non-empty parts separated by "."; no part is decoded.
bool is_valid_jwt_format(std::string_view token);

// How many parts a split at "." gives (one more than the dots).
std::size_t jwt_part_count(std::string_view token);

}  // namespace wendrel::features::oauth
