/*
 * Each command logs its start and describes its request as a record::Call: method, endpoint,
 * optional JSON body and which log lines to write. It gives CategoryResponse::from_json as the
 * reply reader and awaits record::run for the result. Update and delete address one category by id
 * in the path, while create first checks the type locally and answers without any request when the
 * type is refused. register_commands binds all four to the dispatcher through bridge::typed, which
 * feeds each body its arguments in parameter order.
 */
#include "features/category/commands.h"

#include <utility>

#include "features/record/access.h"
#include "shared/log.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::category {
namespace {

using record::Call;
using record::Frame;

constexpr std::string_view kTarget = record::kCategoryTarget;

// success false with only `error`: a refused type, or (except for create) a failed request.
CategoryResponse local_failure(std::string error) {
    // Positional: success false, the three optional members empty and the text last, so this must
    // follow CategoryResponse's member order.
    return {false, std::nullopt, std::nullopt, std::nullopt, std::move(error)};
}

// The id goes in as written, e.g. 42 gives "desktop/categories/42".
std::string category_endpoint(std::int64_t id) { return "desktop/categories/" + std::to_string(id); }

// An absent unit is sent as an explicit null, so the key is always in the body.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

bool is_valid_category_type(std::string_view type) { return type == "one_shot" || type == "duration"; }

boost::asio::awaitable<std::expected<CategoryResponse, std::string>> get_categories() {
    log::info(kTarget, "カテゴリー取得開始");

    Call<CategoryResponse> call;
    // Only this listing call refuses to go out with an empty token.
    call.frame = Frame{.target = kTarget,
                       .refuse_empty_token = true,
                       .log_token_length = true,
                       .method = shared::HttpMethod::Get,
                       .endpoint = "desktop/categories",
                       .request_failure_log = "カテゴリー取得エラー: ",
                       .reply_log = "カテゴリー取得成功: status="};
    call.read = &CategoryResponse::from_json;
    call.failure_reply = &local_failure;
    co_return co_await record::run(std::move(call));
}

boost::asio::awaitable<std::expected<CategoryResponse, std::string>> create_category(
    std::string name, std::string category_type, std::string color, std::int32_t sort_order,
    std::optional<std::string> unit) {
    // The strings are logged before they are moved into the body below; reversing the order would
    // log empty values.
    log::info(kTarget, "カテゴリ追加開始: name=" + name + ", category_type=" + category_type + ", color=" + color +
                           ", sort_order=" + std::to_string(sort_order) + ", unit=" + record::debug_option(unit));
    if (!is_valid_category_type(category_type)) {
        log::warn(kTarget, "無効なカテゴリータイプ: " + category_type);
        // The refusal is a normal reply with success false, not a bridge failure, so the page
        // reads it like any other answer.
        co_return local_failure("Invalid category type");
    }

    json::Value body = json::Value::object();
    body["category_type"] = std::move(category_type);
    body["color"] = std::move(color);
    body["name"] = std::move(name);
    body["sort_order"] = sort_order;
    body["unit"] = optional_text(unit);

    // Unlike the other three commands, this one sets no failure_reply, so record::run receives
    // none for a failed request.
    Call<CategoryResponse> call;
    call.frame = Frame{.target = kTarget,
                       .log_url_and_client = true,
                       .method = shared::HttpMethod::Post,
                       .endpoint = "desktop/categories",
                       .body = std::move(body),
                       .log_body = true,
                       .request_failure_log = "API呼び出し失敗: ",
                       .reply_log = "API呼び出し成功: status=",
                       .log_reply_body = true,
                       .parse_text_with_body = true};
    call.read = &CategoryResponse::from_json;
    // Written whatever the reply's own `success` says.
    call.on_read = [](const CategoryResponse& r) { log::info(kTarget, "カテゴリー作成成功: " + r.debug_form()); };
    co_return co_await record::run(std::move(call));
}

boost::asio::awaitable<std::expected<CategoryResponse, std::string>> update_category(
    std::int64_t id, std::string name, std::string color, std::int32_t sort_order, std::optional<std::string> unit) {
    log::info(kTarget, "カテゴリー更新開始: id=" + std::to_string(id) + ", name=" + name + ", color=" + color +
                           ", sort_order=" + std::to_string(sort_order) + ", unit=" + record::debug_option(unit));

    // No category_type is sent, so an update never changes a category's type.
    json::Value body = json::Value::object();
    body["color"] = std::move(color);
    body["name"] = std::move(name);
    body["sort_order"] = sort_order;
    body["unit"] = optional_text(unit);

    Call<CategoryResponse> call;
    call.frame = Frame{.target = kTarget,
                       .method = shared::HttpMethod::Put,
                       .endpoint = category_endpoint(id),
                       .body = std::move(body),
                       .request_failure_log = "カテゴリー更新エラー: ",
                       .reply_log = "カテゴリー更新成功: status="};
    call.read = &CategoryResponse::from_json;
    call.failure_reply = &local_failure;
    co_return co_await record::run(std::move(call));
}

boost::asio::awaitable<std::expected<CategoryResponse, std::string>> delete_category(std::int64_t id) {
    log::info(kTarget, "カテゴリー削除開始: id=" + std::to_string(id));

    Call<CategoryResponse> call;
    // No body: the id in the path is all the request carries.
    call.frame = Frame{.target = kTarget,
                       .method = shared::HttpMethod::Delete,
                       .endpoint = category_endpoint(id),
                       .request_failure_log = "カテゴリー削除エラー: ",
                       .reply_log = "カテゴリー削除成功: status="};
    call.read = &CategoryResponse::from_json;
    call.failure_reply = &local_failure;
    co_return co_await record::run(std::move(call));
}

void register_commands(bridge::Dispatcher& dispatcher) {
    // typed takes each parameter list from the function type, and the list must match the table's
    // argument kinds; update_category, for example, reads args[0] as the int64 id and args[4] as
    // the optional unit.
    dispatcher.set("get_categories", bridge::typed(&get_categories));
    dispatcher.set("create_category", bridge::typed(&create_category));
    dispatcher.set("update_category", bridge::typed(&update_category));
    dispatcher.set("delete_category", bridge::typed(&delete_category));
}

}  // namespace wendrel::features::category
