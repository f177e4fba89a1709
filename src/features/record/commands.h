// The attendance commands on the record service: recording, correcting and
// deleting entries, the work status and a month's history.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.h"
#include "features/record/records.h"

namespace wendrel::features::record {

// The five actions the service knows.
bool is_valid_action(std::string_view action);

boost::asio::awaitable<std::expected<RecordApiResponse, std::string>> record(
    std::string action, std::int64_t category_id, std::optional<std::string> memo,
    std::optional<std::string> slack_user_id, std::optional<double> value);

boost::asio::awaitable<std::expected<RecordApiResponse, std::string>> update_record(
    std::int64_t id, std::optional<std::int64_t> category_id, std::string action, std::string datetime,
    std::string memo, std::optional<double> value);

boost::asio::awaitable<std::expected<RecordApiResponse, std::string>> delete_record(std::int64_t id);

// A failed request answers the default state (not working) instead of failing.
boost::asio::awaitable<std::expected<WorkStatus, std::string>> get_work_status();

boost::asio::awaitable<std::expected<HistoryResponse, std::string>> get_record_history(std::int32_t year,
                                                                                       std::int32_t month);

void register_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::record
