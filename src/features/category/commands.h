// The category commands on the record service: list, create, update and
// delete the categories the dashboard shows as buttons.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.h"
#include "features/record/records.h"

namespace wendrel::features::category {

using record::Category;
using record::CategoryResponse;

// "one_shot" or "duration", byte for byte.
bool is_valid_category_type(std::string_view type);

boost::asio::awaitable<std::expected<CategoryResponse, std::string>> get_categories();

boost::asio::awaitable<std::expected<CategoryResponse, std::string>> create_category(
    std::string name, std::string category_type, std::string color, std::int32_t sort_order,
    std::optional<std::string> unit);

boost::asio::awaitable<std::expected<CategoryResponse, std::string>> update_category(
    std::int64_t id, std::string name, std::string color, std::int32_t sort_order, std::optional<std::string> unit);

boost::asio::awaitable<std::expected<CategoryResponse, std::string>> delete_category(std::int64_t id);

void register_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::category
