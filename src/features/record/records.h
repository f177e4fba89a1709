// The record service's reply records: their readers (object or array form,
// the JSON reader's error texts), their writers for command results, the
// outcome mappings to the bridge's answer and the debug forms for log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.h"
#include "shared/json.h"
#include "shared/text.h"

namespace wendrel::features::record {

// Writers: the first four records leave an absent optional member out, the
// last three write it as null. Debug forms name every member, absent ones as None.

struct RecordResponse {
    std::string user_id;
    std::string user_name;
    std::string action;
    std::string date;
    std::optional<std::string> memo;
    std::optional<std::int64_t> category_id;
    std::optional<std::string> category_name;
    std::optional<std::string> category_type;
    std::optional<std::string> unit;
    std::optional<double> value;
    std::string created_at;
    std::string updated_at;

    static std::expected<RecordResponse, std::string> from_json(const json::Value& v);
    // null gives absent.
    static std::expected<std::optional<RecordResponse>, std::string> optional_from_json(const json::Value& v);
    std::string write_json() const;
    std::string debug_form() const;
    bool operator==(const RecordResponse&) const = default;
};

struct RecordApiResponse {
    bool success = false;
    std::string message;
    std::optional<RecordResponse> record;
    std::optional<std::string> error;

    static std::expected<RecordApiResponse, std::string> from_json(const json::Value& v);
    std::string write_json() const;
    std::string debug_form() const;
    // A failure text rejects the call with that text; a record answers its JSON.
    static bridge::Answer outcome_to_reply(std::expected<RecordApiResponse, std::string> outcome);
    bool operator==(const RecordApiResponse&) const = default;
};

struct HistoryRecord {
    std::int64_t id = 0;
    std::string action;
    std::string date;
    std::string memo;
    std::optional<std::int64_t> category_id;
    std::optional<std::string> category_name;
    std::optional<std::string> category_type;
    std::optional<std::string> unit;
    std::optional<double> value;
    std::optional<std::string> category_color;
    std::string datetime;
    std::string created_at;
    std::string updated_at;

    static std::expected<HistoryRecord, std::string> from_json(const json::Value& v);
    // null gives absent; an empty array an empty list.
    static std::expected<std::optional<std::vector<HistoryRecord>>, std::string> list_from_json(const json::Value& v);
    std::string write_json() const;
    std::string debug_form() const;
    bool operator==(const HistoryRecord&) const = default;
};

struct HistoryResponse {
    bool success = false;
    std::optional<std::vector<HistoryRecord>> records;
    std::optional<std::string> error;

    static std::expected<HistoryResponse, std::string> from_json(const json::Value& v);
    std::string write_json() const;
    std::string debug_form() const;
    bool operator==(const HistoryResponse&) const = default;
};

struct WorkStatus {
    bool is_working = false;
    bool is_on_break = false;
    std::optional<std::string> last_action;
    std::optional<std::string> last_timestamp;

    static std::expected<WorkStatus, std::string> from_json(const json::Value& v);
    std::string write_json() const;
    std::string debug_form() const;
    bool operator==(const WorkStatus&) const = default;
};

struct Category {
    std::int64_t id = 0;
    std::string user_id;
    std::string name;
    std::optional<std::string> color;
    std::int64_t sort_order = 0;
    std::string category_type;
    std::optional<std::string> unit;
    std::string created_at;
    std::string updated_at;

    static std::expected<Category, std::string> from_json(const json::Value& v);
    static std::expected<std::optional<Category>, std::string> optional_from_json(const json::Value& v);
    static std::expected<std::optional<std::vector<Category>>, std::string> list_from_json(const json::Value& v);
    std::string write_json() const;
    std::string debug_form() const;
    bool operator==(const Category&) const = default;
};

struct CategoryResponse {
    bool success = false;
    std::optional<Category> category;
    std::optional<std::vector<Category>> categories;
    std::optional<std::string> message;
    std::optional<std::string> error;

    static std::expected<CategoryResponse, std::string> from_json(const json::Value& v);
    std::string write_json() const;
    std::string debug_form() const;
    static bridge::Answer outcome_to_reply(std::expected<CategoryResponse, std::string> outcome);
    bool operator==(const CategoryResponse&) const = default;
};

// --- debug forms of single values (log lines) ----------------------------------
// "text" with \" \\ \n \r \t \0 and \u{..} for other control characters.
using text::debug_quote;
// None, Some("text"), Some(7), Some(2.0).
std::string debug_option(const std::optional<std::string>& v);
std::string debug_option(const std::optional<std::int64_t>& v);
std::string debug_option(const std::optional<double>& v);

}  // namespace wendrel::features::record
