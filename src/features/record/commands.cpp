/*
 * Implements the attendance commands as coroutines that each log their start, check their
 * arguments, then fill a Call with the Frame for their endpoint, the reader of their reply record
 * and, for some, a failure_reply or on_read hook, and await run. They differ in how a failed
 * request ends: record fails the call, update_record and delete_record answer a failure record,
 * get_work_status answers the default status and get_record_history a history reply with success
 * false. register_commands binds the five commands to their names on the dispatcher.
 */
#include "features/record/commands.h"

#include <array>
#include <utility>

#include "features/record/access.h"
#include "shared/log.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::record {
namespace {

constexpr std::string_view kTarget = kRecordTarget;

// A bad action is answered as a record with success false and the error code INVALID_ACTION, not
// as a failed call, and nothing is sent.
RecordApiResponse invalid_action_reply() {
    return {false, "無効なアクションです。in, break, back, out, log のいずれかを指定してください", std::nullopt,
            "INVALID_ACTION"};
}

// update_record and delete_record answer a failed request instead of failing.
RecordApiResponse request_failed_reply(std::string text) { return {false, text, std::nullopt, text}; }

// Id 42 gives "desktop/record/42"; the update and delete requests share this path.
std::string record_endpoint(std::int64_t id) { return "desktop/record/" + std::to_string(id); }

// Absent values go out as JSON null so the member is always present in the body.
json::Value optional_number(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// Exact, case-sensitive match against the five names; an empty string matches none.
bool is_valid_action(std::string_view action) {
    static constexpr std::array<std::string_view, 5> kActions = {"in", "break", "back", "out", "log"};
    for (const auto a : kActions) {
        if (a == action) return true;
    }
    return false;
}

boost::asio::awaitable<std::expected<RecordApiResponse, std::string>> record(
    std::string action, std::int64_t category_id, std::optional<std::string> memo,
    std::optional<std::string> slack_user_id, std::optional<double> value) {
    // The start line logs the arguments before validation, so an invalid action is still logged
    // here.
    log::info(kTarget, "勤怠記録開始: action=" + action + ", category_id=" + std::to_string(category_id) +
                           ", memo=" + debug_option(memo) + ", slack_user_id=" + debug_option(slack_user_id) +
                           ", value=" + debug_option(value));
    if (!is_valid_action(action)) {
        log::warn(kTarget, "無効なアクション: " + action);
        co_return invalid_action_reply();
    }

    json::Value body = json::Value::object();
    body["action"] = action;
    body["category_id"] = category_id;
    // An absent memo is sent as an empty string, while an absent slack_user_id is sent as null.
    body["memo"] = memo.value_or("");
    body["slack_user_id"] = slack_user_id ? json::Value(*slack_user_id) : json::Value(nullptr);
    body["value"] = optional_number(value);

    Call<RecordApiResponse> call;
    // The only command with every log flag on and the only one refusing an empty token; with no
    // failure_reply set, a failed request makes the call fail with the failure text.
    call.frame = Frame{.target = kTarget,
                       .log_url_and_client = true,
                       .refuse_empty_token = true,
                       .log_token_length = true,
                       .log_token_shape = true,
                       .method = shared::HttpMethod::Post,
                       .endpoint = "desktop/record",
                       .body = std::move(body),
                       .log_body = true,
                       .request_failure_log = "API呼び出し失敗: ",
                       .reply_log = "API呼び出し成功: status=",
                       .log_reply_body = true,
                       .parse_text_with_body = true};
    call.read = &RecordApiResponse::from_json;
    call.on_read = [](const RecordApiResponse& r) { log::info(kTarget, "勤怠記録成功: " + r.debug_form()); };
    co_return co_await run(std::move(call));
}

boost::asio::awaitable<std::expected<RecordApiResponse, std::string>> update_record(
    std::int64_t id, std::optional<std::int64_t> category_id, std::string action, std::string datetime,
    std::string memo, std::optional<double> value) {
    log::info(kTarget, "勤怠記録更新開始: id=" + std::to_string(id) + ", category_id=" + debug_option(category_id) +
                           ", action=" + action + ", datetime=" + datetime + ", memo=" + memo +
                           ", value=" + debug_option(value));
    if (!is_valid_action(action)) {
        log::warn(kTarget, "無効なアクション: " + action);
        co_return invalid_action_reply();
    }

    json::Value body = json::Value::object();
    // Unlike record, category_id may be absent (sent as null) and memo is a required string.
    body["action"] = std::move(action);
    body["category_id"] = category_id ? json::Value(*category_id) : json::Value(nullptr);
    body["datetime"] = std::move(datetime);
    body["memo"] = std::move(memo);
    body["value"] = optional_number(value);

    Call<RecordApiResponse> call;
    call.frame = Frame{.target = kTarget,
                       .method = shared::HttpMethod::Put,
                       .endpoint = record_endpoint(id),
                       .body = std::move(body),
                       .request_failure_log = "記録更新エラー: ",
                       .reply_log = "記録更新成功: status="};
    call.read = &RecordApiResponse::from_json;
    // A failed request becomes a reply whose message and error both carry the failure text;
    // failures before sending still fail the call.
    call.failure_reply = &request_failed_reply;
    co_return co_await run(std::move(call));
}

boost::asio::awaitable<std::expected<RecordApiResponse, std::string>> delete_record(std::int64_t id) {
    log::info(kTarget, "勤怠記録削除開始: id=" + std::to_string(id));

    Call<RecordApiResponse> call;
    // No body: the DELETE request carries only the id in its path.
    call.frame = Frame{.target = kTarget,
                       .method = shared::HttpMethod::Delete,
                       .endpoint = record_endpoint(id),
                       .request_failure_log = "記録削除エラー: ",
                       .reply_log = "記録削除成功: status="};
    call.read = &RecordApiResponse::from_json;
    call.failure_reply = &request_failed_reply;
    co_return co_await run(std::move(call));
}

boost::asio::awaitable<std::expected<WorkStatus, std::string>> get_work_status() {
    log::info(kTarget, "勤務状態取得開始");

    Call<WorkStatus> call;
    call.frame = Frame{.target = kTarget,
                       .log_url_and_client = true,
                       .method = shared::HttpMethod::Get,
                       .endpoint = "desktop/record/status",
                       .request_failure_log = "勤務状態取得エラー（デフォルト状態を返却）: ",
                       .reply_log = "勤務状態取得成功: status=",
                       .log_reply_body = true};
    // Storage or client failures still fail this call: failure_reply only covers a request that
    // was sent and failed.
    call.read = &WorkStatus::from_json;
    // The front end treats "cannot tell" as "not working"; the cause stays in the log.
    call.failure_reply = [](std::string) { return WorkStatus{}; };
    // The status text is built only when DEBUG is on for the target.
    call.on_read = [](const WorkStatus& s) {
        if (log::enabled(log::Level::Debug, kTarget)) log::debug(kTarget, "勤務状態: " + s.debug_form());
    };
    co_return co_await run(std::move(call));
}

boost::asio::awaitable<std::expected<HistoryResponse, std::string>> get_record_history(std::int32_t year,
                                                                                       std::int32_t month) {
    log::info(kTarget, "勤怠履歴取得開始: year=" + std::to_string(year) + ", month=" + std::to_string(month));

    Call<HistoryResponse> call;
    // Year and month go into the query as given, unchecked, as decimal numbers.
    call.frame = Frame{.target = kTarget,
                       .method = shared::HttpMethod::Get,
                       .endpoint = "desktop/record/history?year=" + std::to_string(year) +
                                   "&month=" + std::to_string(month),
                       .request_failure_log = "履歴取得エラー: ",
                       .reply_log = "履歴取得成功: status="};
    call.read = &HistoryResponse::from_json;
    // A failed request answers success false, no records and the failure text as the error.
    call.failure_reply = [](std::string text) { return HistoryResponse{false, std::nullopt, std::move(text)}; };
    co_return co_await run(std::move(call));
}

void register_commands(bridge::Dispatcher& dispatcher) {
    // Each command is registered under a name matching its function.
    dispatcher.set("record", bridge::typed(&record));
    dispatcher.set("update_record", bridge::typed(&update_record));
    dispatcher.set("delete_record", bridge::typed(&delete_record));
    dispatcher.set("get_work_status", bridge::typed(&get_work_status));
    dispatcher.set("get_record_history", bridge::typed(&get_record_history));
}

}  // namespace wendrel::features::record
