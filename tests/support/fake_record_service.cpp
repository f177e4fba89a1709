/*
 * Builds the record service fake on an HttpsFake: the constructor registers exact-path rules under
 * kPrefix, with the id routes added per id by serve_id. Every rule's handler holds its own
 * shared_ptr to one State and hands the request to State::answer. That method first checks the
 * accepted token, then any scripted reply, and otherwise falls back to service_answer, which
 * builds the service's reply from what was sent. script and accept_only change State under its
 * mutex and apply to requests from then on; reset undoes both and drops the recorded requests.
 */
#include "support/fake_record_service.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>

namespace wendrel::testing {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kPrefix = "/prod/";
constexpr std::string_view kStamp = "2025-01-06T09:00:00+09:00";
constexpr std::string_view kUserId = "u-1001";

FakeReply json_reply(int status, const Json& body) { return FakeReply{status, body.dump(), {}}; }

Json parsed_body(const FakeRequest& r) {
    // With exceptions off, a body that fails to parse yields a discarded value, which is not an
    // object, so it becomes an empty object here. Callers' value() defaults then fill every field.
    Json body = Json::parse(r.body, nullptr, /*allow_exceptions*/ false);
    return body.is_object() ? body : Json::object();
}

// Returns the raw value of the first "name=value" pair, with no percent-decoding, or empty if
// there is none. Example: "a=1&month=3" with "month" gives "3"; "months=4" does not match, because
// the character after the name must be '='.
std::string query_value(const std::string& query, std::string_view name) {
    std::size_t at = 0;
    // The <= lets an empty query or a trailing '&' be checked as one empty part instead of being
    // skipped.
    while (at <= query.size()) {
        const auto end = query.find('&', at);
        const std::string_view part(query.data() + at, (end == std::string::npos ? query.size() : end) - at);
        if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// Only the id routes that serve_id registers reach this, and their last segment is always
// std::to_string of an id. stoll therefore reads it back, including the 64-bit extremes and
// negative ids.
std::int64_t id_of(const FakeRequest& r) {
    const auto slash = r.path.rfind('/');
    return std::stoll(r.path.substr(slash + 1));
}

// Echoes what the client sent where it was well formed and fills the rest with fixed values.
// action defaults to "in", and id comes from the caller.
Json stored_record(const Json& sent, std::int64_t id) {
    Json rec = {{"id", id},
                {"user_id", kUserId},
                {"user_name", "山田 太郎"},
                {"action", sent.value("action", "in")},
                {"date", "2025-01-06"},
                {"created_at", kStamp},
                {"updated_at", kStamp}};
    // An empty or non-string memo is left out entirely rather than stored as given.
    if (sent.contains("memo") && sent["memo"].is_string() && !sent["memo"].get<std::string>().empty())
        rec["memo"] = sent["memo"];
    // Only an integer category_id is echoed. When it is, the category's name and type are fixed
    // values, not looked up from the listed categories.
    if (sent.contains("category_id") && sent["category_id"].is_number_integer()) {
        rec["category_id"] = sent["category_id"];
        rec["category_name"] = "開発";
        rec["category_type"] = "duration";
    }
    // Any JSON number is kept, integer or floating.
    if (sent.contains("value") && sent["value"].is_number()) rec["value"] = sent["value"];
    return rec;
}

// Missing color and unit become JSON null rather than being absent. Missing name, sort_order and
// category_type get "", 0 and "duration".
Json category(std::int64_t id, const Json& fields) {
    Json c = {{"id", id},
              {"user_id", kUserId},
              {"name", fields.value("name", "")},
              {"color", fields.contains("color") ? fields["color"] : Json(nullptr)},
              {"sort_order", fields.value("sort_order", 0)},
              {"category_type", fields.value("category_type", "duration")},
              {"unit", fields.contains("unit") ? fields["unit"] : Json(nullptr)},
              {"created_at", kStamp},
              {"updated_at", kStamp}};
    return c;
}

// What the service itself answers on each route.
FakeReply service_answer(RecordRoute route, const FakeRequest& r) {
    switch (route) {
        case RecordRoute::CreateRecord:
            // Creation always answers id 501, whatever was sent, so repeated creates return the
            // same id.
            return json_reply(201, {{"success", true}, {"message", "記録しました"},
                                    {"record", stored_record(parsed_body(r), 501)}});
        case RecordRoute::UpdateRecord:
            return json_reply(200, {{"success", true}, {"message", "記録を更新しました"},
                                    {"record", stored_record(parsed_body(r), id_of(r))}});
        case RecordRoute::DeleteRecord:
            return json_reply(200, {{"success", true}, {"message", "記録を削除しました"}});
        case RecordRoute::WorkStatus:
            return json_reply(200, {{"is_working", true},
                                    {"is_on_break", false},
                                    {"last_action", "in"},
                                    {"last_timestamp", kStamp}});
        case RecordRoute::History: {
            std::string month = query_value(r.query, "month");
            // Pads a one-digit month, for example "3" to "03". A missing month or year leaves an
            // empty field, as in "-03-06".
            if (month.size() == 1) month = "0" + month;
            const std::string day = query_value(r.query, "year") + "-" + month + "-06";
            // Both history entries always fall on day 06 of the requested month, one duration
            // entry and one one_shot entry with a value.
            Json in = {{"id", 11},           {"action", "in"},
                       {"date", day},        {"memo", ""},
                       {"category_id", 3},   {"category_name", "開発"},
                       {"category_type", "duration"}, {"category_color", "#3366ff"},
                       {"datetime", day + "T09:00:00+09:00"}, {"created_at", kStamp},
                       {"updated_at", kStamp}};
            Json log = {{"id", 12},          {"action", "log"},
                        {"date", day},       {"memo", "腕立て"},
                        {"category_id", 4},  {"category_name", "筋トレ"},
                        {"category_type", "one_shot"}, {"unit", "回"},
                        {"value", 30.0},     {"datetime", day + "T12:30:00+09:00"},
                        {"created_at", kStamp}, {"updated_at", kStamp}};
            return json_reply(200, {{"success", true}, {"records", Json::array({in, log})}});
        }
        case RecordRoute::ListCategories:
            return json_reply(200, {{"success", true},
                                    {"categories",
                                     Json::array({category(3, {{"name", "開発"}, {"color", "#3366ff"},
                                                               {"sort_order", 1}, {"category_type", "duration"}}),
                                                  category(4, {{"name", "筋トレ"}, {"sort_order", 2},
                                                               {"category_type", "one_shot"}, {"unit", "回"}})})}});
        case RecordRoute::CreateCategory:
            // Like record creation, a new category always gets id 101.
            return json_reply(201, {{"success", true}, {"category", category(101, parsed_body(r))},
                                    {"message", "カテゴリーを作成しました"}});
        case RecordRoute::UpdateCategory:
            return json_reply(200, {{"success", true}, {"category", category(id_of(r), parsed_body(r))},
                                    {"message", "カテゴリーを更新しました"}});
        case RecordRoute::DeleteCategory:
            return json_reply(200, {{"success", true}, {"message", "カテゴリーを削除しました"}});
    }
    // Only reached for a RecordRoute value outside the listed enumerators.
    return FakeReply{500, "", {}};
}

}  // namespace

struct FakeRecordService::State {
    // Guards scripted and token, which the server thread reads while tests change them.
    std::mutex mutex;
    std::map<RecordRoute, FakeReply> scripted;
    std::optional<std::string> token;

    FakeReply answer(RecordRoute route, const FakeRequest& r) {
        {
            std::lock_guard lock(mutex);
            // The token check comes before scripted replies, so while accept_only is set even a
            // scripted route answers 401 to a wrong or missing bearer. The header name matches
            // regardless of case, but the value must match exactly.
            if (token && r.header("Authorization") != "Bearer " + *token) {
                return json_reply(401, {{"success", false}, {"message", "Unauthorized"}});
            }
            if (const auto it = scripted.find(route); it != scripted.end()) return it->second;
        }
        // Runs outside the lock, since it reads only the request.
        return service_answer(route, r);
    }
};

FakeRecordService::FakeRecordService() : state_(std::make_shared<State>()) {
    // Captures this only to reach http_. Each registered handler copies state_ instead, so it
    // keeps State alive for as long as the handler exists.
    const auto serve = [this](std::string method, std::string_view path, RecordRoute route) {
        http_.on(std::move(method), std::string(kPrefix) + std::string(path),
                 [state = state_, route](const FakeRequest& r) { return state->answer(route, r); });
    };
    serve("POST", "desktop/record", RecordRoute::CreateRecord);
    serve("GET", "desktop/record/status", RecordRoute::WorkStatus);
    serve("GET", "desktop/record/history", RecordRoute::History);
    serve("GET", "desktop/categories", RecordRoute::ListCategories);
    serve("POST", "desktop/categories", RecordRoute::CreateCategory);
    // Each id registers four rules, for example "/prod/desktop/record/-5" for PUT and for DELETE.
    // Ids outside this range get 404 until serve_id adds them.
    for (std::int64_t id = -5; id <= 100; ++id) serve_id(id);
    serve_id(std::numeric_limits<std::int64_t>::max());
    serve_id(std::numeric_limits<std::int64_t>::min());
}

FakeRecordService::~FakeRecordService() = default;

void FakeRecordService::serve_id(std::int64_t id) {
    struct IdRoute {
        const char* method;
        const char* path;
        RecordRoute route;
    };
    static constexpr std::array<IdRoute, 4> kIdRoutes = {{
        {"PUT", "desktop/record/", RecordRoute::UpdateRecord},
        {"DELETE", "desktop/record/", RecordRoute::DeleteRecord},
        {"PUT", "desktop/categories/", RecordRoute::UpdateCategory},
        {"DELETE", "desktop/categories/", RecordRoute::DeleteCategory},
    }};
    for (const auto& r : kIdRoutes) {
        http_.on(r.method, std::string(kPrefix) + r.path + std::to_string(id),
                 [state = state_, route = r.route](const FakeRequest& req) { return state->answer(route, req); });
    }
}

// kPrefix supplies the slash after "/prod", so clients append paths without a leading one.
std::string FakeRecordService::base_url() const { return http_.base_url() + "/prod"; }

void FakeRecordService::script(RecordRoute route, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    // Keyed by route alone, so one script covers every id on the id routes and replaces any
    // earlier script for that route.
    state_->scripted[route] = std::move(reply);
}

void FakeRecordService::accept_only(std::optional<std::string> token) {
    std::lock_guard lock(state_->mutex);
    state_->token = std::move(token);
}

void FakeRecordService::reset() {
    {
        std::lock_guard lock(state_->mutex);
        state_->scripted.clear();
        state_->token.reset();
    }
    // Called after the state lock is released; HttpsFake guards its request list with its own
    // mutex.
    http_.clear_requests();
}

std::vector<FakeRequest> FakeRecordService::requests() const { return http_.requests(); }
std::size_t FakeRecordService::request_count() const { return http_.request_count(); }

}  // namespace wendrel::testing
