#include "features/oauth/token_checks.h"

#include <algorithm>

namespace wendrel::features::oauth {

std::size_t jwt_part_count(std::string_view token) {
    return static_cast<std::size_t>(std::count(token.begin(), token.end(), '.')) + 1;
}

bool is_valid_jwt_format(std::string_view token) {
    if (jwt_part_count(token) != 3) return false;
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    return first > 0 && second > first + 1 && second + 1 < token.size();
}

}  // namespace wendrel::features::oauth
