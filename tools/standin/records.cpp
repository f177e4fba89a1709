/*
 * Implements the category and record routes on the shared Context. Every route runs through
 * as_user, which takes the context mutex, checks the bearer token with live_service_token and
 * passes the token's claims to the route's lambda. The claims' sub scopes every lookup through
 * owned, so another user's items read as not found. A route changes context.state in memory, then
 * context.persist writes the file, and a failed write turns the reply into not_saved's 500.
 * Optional body members are sorted by given into absent, null, value or wrong type, so each route
 * can decide what null means.
 */
#include "records.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace wendrel::standin::records {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Lists every action a record may carry; "log" is accepted, but since it is not in kWorkActions,
// work_status never counts it.
constexpr std::array<std::string_view, 5> kActions = {"in", "out", "break", "back", "log"};
// The actions that say whether someone is at work.
constexpr std::array<std::string_view, 4> kWorkActions = {"in", "out", "break", "back"};

bool one_of(std::string_view value, auto const& choices) {
    return std::ranges::find(choices, value) != choices.end();
}

// Refusals share one shape: success false, a user-facing message and a machine-readable error
// code. unauthorized leaves the error member out.
Reply refused(int status, std::string_view message, std::string_view error) {
    return json_reply(status, {{"success", false}, {"message", message}, {"error", error}});
}

Reply unauthorized() { return json_reply(401, {{"success", false}, {"message", "Unauthorized"}}); }
Reply invalid_action() {
    return refused(400, "無効なアクションです。in, break, back, out, log のいずれかを指定してください", "INVALID_ACTION");
}
Reply bad_request() { return refused(400, "リクエストの形式が正しくありません", "INVALID_REQUEST"); }
Reply category_not_found() { return refused(404, "カテゴリーが見つかりません", "NOT_FOUND"); }
Reply record_not_found() { return refused(404, "記録が見つかりません", "NOT_FOUND"); }

// Parses the whole text as a base-10 integer: "12" gives 12, while "", "12a", " 12", "+12" and
// out-of-range values all give nullopt.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// A member that may be left out, be null (cleared) or hold a value of one kind.
enum class Given { Absent, Null, Value, Wrong };

// kind is a member predicate such as &Json::is_string, so one helper checks any type. A present
// member of the wrong type is Wrong, and null is kept apart from Wrong so routes can read it as
// "clear".
Given given(const Json& body, const char* name, bool (Json::*kind)() const noexcept) {
    const auto it = body.find(name);
    if (it == body.end()) return Given::Absent;
    if (it->is_null()) return Given::Null;
    return ((*it).*kind)() ? Given::Value : Given::Wrong;
}

// Returns true for empty text as well, so "" and "  " are both refused as names.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The user's category or record of that id; null when there is none.
template <class T>
T* owned(std::vector<T>& items, const std::string& user, std::optional<std::int64_t> id) {
    // A nullopt id, from a path segment that did not parse, matches nothing. Matching user_id as
    // well makes another user's item with the same id read as not found.
    const auto it =
        std::ranges::find_if(items, [&](const T& item) { return id && item.id == *id && item.user_id == user; });
    // The pointer points into the vector and is valid until the vector next changes.
    return it == items.end() ? nullptr : &*it;
}

// A record as history lists it: the category's name, type, unit and colour
// as the category is now; none of them once it is gone.
OrderedJson record_json(const State& state, const Record& r) {
    // date is computed from r.at through jst_date, while datetime is the stored text; the reply
    // carries both.
    OrderedJson out = {{"id", r.id}, {"action", r.action}, {"date", date_text(jst_date(r.at))}, {"memo", r.memo}};
    if (r.category_id) {
        out["category_id"] = *r.category_id;
        // The category is looked up by id and owner on every call, so a rename shows up in older
        // records, and a deleted category leaves only category_id.
        const auto it = std::ranges::find_if(state.categories, [&](const Category& c) {
            return c.id == *r.category_id && c.user_id == r.user_id;
        });
        if (it != state.categories.end()) {
            out["category_name"] = it->name;
            out["category_type"] = it->type;
            if (it->unit) out["unit"] = *it->unit;
            if (it->color) out["category_color"] = *it->color;
        }
    }
    // value appears only once it has been set, and unit and category_color only when the category
    // has them.
    if (r.value) out["value"] = *r.value;
    out["datetime"] = r.datetime;
    out["created_at"] = r.created_at;
    out["updated_at"] = r.updated_at;
    return out;
}

// The reply of a create or update: the history form with its owner.
Reply record_reply(const State& state, const Record& r, int status, std::string_view message) {
    // History entries leave out the owner; create and update replies add user_id and user_name.
    OrderedJson record = record_json(state, r);
    record["user_id"] = r.user_id;
    record["user_name"] = r.user_name;
    return json_reply(status, {{"success", true}, {"message", message}, {"record", std::move(record)}});
}

// Checks the token, then runs `body` with the lock held and the user's id.
template <class F>
Reply as_user(Context& context, const Incoming& in, F&& body) {
    // The lock is held from before the token check to the end of the route, so token checks,
    // reads, changes and persist of two routes never interleave.
    std::lock_guard lock(context.mutex);
    // in.bearer is empty when no Authorization header was sent, so signed_claims cannot match it
    // and the reply is 401.
    const auto claims = live_service_token(context, in.bearer);
    if (!claims) return unauthorized();
    return body(*claims);
}

// Removes the user's item of the path's id from `items`.
template <class T>
Reply delete_owned(Context& context, const Incoming& in, std::vector<T>& items, Reply (*not_found)(),
                   std::string_view message) {
    return as_user(context, in, [&](const ServiceTokenClaims& user) {
        const T* item = owned(items, user.sub, whole_number(in.id));
        if (item == nullptr) return not_found();
        // owned returns a pointer into items; its offset from items.data() becomes the iterator
        // that erase needs.
        items.erase(items.begin() + (item - items.data()));
        if (!context.persist()) return not_saved();
        return json_reply(200, {{"success", true}, {"message", message}});
    });
}

// The RFC 3339 text as it will be kept: T and Z upper-case, as every reader
// of the history takes it.
std::optional<std::pair<std::string, Instant>> read_datetime(const Json& body) {
    // Only a text datetime is accepted; absent, null or non-text all give nullopt.
    auto text = text_member(body, "datetime");
    if (!text) return std::nullopt;
    // parse_rfc3339 must accept the text before it is rewritten. Index 10 is then the separator
    // after RFC 3339's ten-character date, which may be a lower-case 't'. A lower-case 'z' becomes
    // 'Z', so "YYYY-MM-DDtHH:MM:SSz" is kept as "YYYY-MM-DDTHH:MM:SSZ"; a numeric offset stays as
    // written.
    const auto at = parse_rfc3339(*text);
    if (!at) return std::nullopt;
    (*text)[10] = 'T';
    if (text->back() == 'z') text->back() = 'Z';
    return std::pair{std::move(*text), *at};
}

}  // namespace

Reply list_categories(Context& context, const Incoming& in) {
    return as_user(context, in, [&](const ServiceTokenClaims& user) {
        std::vector<const Category*> mine;
        for (const Category& c : context.state.categories)
            if (c.user_id == user.sub) mine.push_back(&c);
        // Sorts by sort_order with id as the tie-break, so categories left at the default order 0
        // keep their creation order.
        std::ranges::sort(mine, {}, [](const Category* c) { return std::pair{c->sort_order, c->id}; });
        OrderedJson list = OrderedJson::array();
        for (const Category* c : mine) list.push_back(category_json(*c));
        return json_reply(200, {{"success", true}, {"categories", std::move(list)}});
    });
}

Reply create_category(Context& context, const Incoming& in) {
    return as_user(context, in, [&](const ServiceTokenClaims& user) {
        const Json body = object_body(in);
        const auto name = text_member(body, "name");
        const auto type = text_member(body, "category_type");
        // The name must be non-blank text, and the type exactly "duration" or "one_shot"; each has
        // its own error code.
        if (!name || blank(*name)) return refused(400, "カテゴリー名を入力してください", "INVALID_NAME");
        if (!type || (*type != "duration" && *type != "one_shot"))
            return refused(400, "無効なカテゴリータイプです", "INVALID_CATEGORY_TYPE");
        // color, unit and sort_order may be absent or null as well as a value; only a wrong type
        // is refused.
        const Given color = given(body, "color", &Json::is_string), unit = given(body, "unit", &Json::is_string);
        const Given order = given(body, "sort_order", &Json::is_number_integer);
        if (color == Given::Wrong || unit == Given::Wrong || order == Given::Wrong) return bad_request();

        const std::string stamp = jst_text(now());
        // An absent or null color or unit is stored as none because text_member gives nullopt for
        // both, and sort_order falls back to 0. The id counter moves on even if the save then
        // fails.
        Category c{context.state.next_category_id++, user.sub, *name, text_member(body, "color"),
                   order == Given::Value ? body["sort_order"].get<std::int64_t>() : 0, *type,
                   text_member(body, "unit"), stamp, stamp};
        context.state.categories.push_back(c);
        if (!context.persist()) return not_saved();
        return json_reply(201, {{"success", true}, {"category", category_json(c)}, {"message", "カテゴリーを作成しました"}});
    });
}

Reply update_category(Context& context, const Incoming& in) {
    return as_user(context, in, [&](const ServiceTokenClaims& user) {
        // The category is looked up before the body is read, so an unknown id is 404 even when the
        // body is also bad.
        Category* c = owned(context.state.categories, user.sub, whole_number(in.id));
        if (c == nullptr) return category_not_found();
        const Json body = object_body(in);
        const Given name = given(body, "name", &Json::is_string);
        const Given color = given(body, "color", &Json::is_string), unit = given(body, "unit", &Json::is_string);
        const Given order = given(body, "sort_order", &Json::is_number_integer);
        // A null or blank name is INVALID_NAME, while a non-text name is the generic bad request.
        // Unlike create, a null sort_order is refused, because it cannot be cleared.
        if (name == Given::Null || (name == Given::Value && blank(body["name"].get<std::string>())))
            return refused(400, "カテゴリー名を入力してください", "INVALID_NAME");
        if (name == Given::Wrong || color == Given::Wrong || unit == Given::Wrong || order == Given::Wrong ||
            order == Given::Null)
            return bad_request();

        if (name == Given::Value) c->name = body["name"].get<std::string>();
        // A null color or unit clears the stored value, since text_member gives nullopt for null;
        // an absent one leaves it unchanged.
        if (color != Given::Absent) c->color = text_member(body, "color");
        if (unit != Given::Absent) c->unit = text_member(body, "unit");
        if (order == Given::Value) c->sort_order = body["sort_order"].get<std::int64_t>();
        c->updated_at = jst_text(now());
        if (!context.persist()) return not_saved();
        return json_reply(200, {{"success", true}, {"category", category_json(*c)}, {"message", "カテゴリーを更新しました"}});
    });
}

Reply delete_category(Context& context, const Incoming& in) {
    // Its records stay, without the category's name.
    return delete_owned(context, in, context.state.categories, &category_not_found, "カテゴリーを削除しました");
}

Reply create_record(Context& context, const Incoming& in) {
    return as_user(context, in, [&](const ServiceTokenClaims& user) {
        const Json body = object_body(in);
        const auto action = text_member(body, "action");
        if (!action || !one_of(*action, kActions))
            return invalid_action();
        // category_id is required on create and must be an integer naming one of the user's own
        // categories; only update can unlink a record.
        const auto category = body.find("category_id");
        if (category == body.end() || !category->is_number_integer() ||
            !owned(context.state.categories, user.sub, category->get<std::int64_t>()))
            return refused(400, "カテゴリーが見つかりません", "CATEGORY_NOT_FOUND");
        // value accepts any JSON number, integer or float, and is stored as a double.
        const Given memo = given(body, "memo", &Json::is_string), value = given(body, "value", &Json::is_number);
        const Given slack = given(body, "slack_user_id", &Json::is_string);
        if (memo == Given::Wrong || value == Given::Wrong || slack == Given::Wrong) return bad_request();

        const Instant at = now();
        const std::string stamp = jst_text(at);
        Record r;
        r.id = context.state.next_record_id++;
        r.user_id = user.sub;
        r.user_name = user.name;
        r.action = *action;
        r.category_id = category->get<std::int64_t>();
        // A missing or null memo is stored as the empty string.
        r.memo = text_member(body, "memo").value_or("");
        if (value == Given::Value) r.value = body["value"].get<double>();
        r.slack_user_id = text_member(body, "slack_user_id");
        // The time comes from the server clock; on create the body cannot set datetime.
        r.datetime = stamp;
        r.at = at;
        r.created_at = r.updated_at = stamp;
        context.state.records.push_back(r);
        if (!context.persist()) return not_saved();
        return record_reply(context.state, r, 201, "記録しました");
    });
}

Reply update_record(Context& context, const Incoming& in) {
    return as_user(context, in, [&](const ServiceTokenClaims& user) {
        Record* r = owned(context.state.records, user.sub, whole_number(in.id));
        if (r == nullptr) return record_not_found();
        const Json body = object_body(in);
        // action and a valid datetime are required on every update, even when they do not change.
        const auto action = text_member(body, "action");
        if (!action || !one_of(*action, kActions))
            return invalid_action();
        auto datetime = read_datetime(body);
        if (!datetime) return refused(400, "日時の形式が正しくありません", "INVALID_DATETIME");
        const Given category = given(body, "category_id", &Json::is_number_integer);
        const Given memo = given(body, "memo", &Json::is_string), value = given(body, "value", &Json::is_number);
        if (category == Given::Wrong || memo == Given::Wrong || value == Given::Wrong) return bad_request();
        // Every check that can refuse comes before the first change to *r, so a refused update
        // leaves the record as it was.
        if (category == Given::Value) {
            const auto wanted = body["category_id"].get<std::int64_t>();
            // The one it has may be gone; keeping it is no change.
            if (wanted != r->category_id && !owned(context.state.categories, user.sub, wanted))
                return refused(400, "カテゴリーが見つかりません", "CATEGORY_NOT_FOUND");
            r->category_id = wanted;
        } else if (category == Given::Null) {
            // A null category_id unlinks the record, while an absent one keeps its current
            // category.
            r->category_id.reset();
        }
        r->action = *action;
        r->datetime = std::move(datetime->first);
        r->at = datetime->second;
        // A null memo resets the memo to "", and an absent one keeps it.
        if (memo != Given::Absent) r->memo = text_member(body, "memo").value_or("");
        if (value == Given::Value) r->value = body["value"].get<double>();
        if (value == Given::Null) r->value.reset();
        r->updated_at = jst_text(now());
        if (!context.persist()) return not_saved();
        return record_reply(context.state, *r, 200, "記録を更新しました");
    });
}

Reply delete_record(Context& context, const Incoming& in) {
    return delete_owned(context, in, context.state.records, &record_not_found, "記録を削除しました");
}

Reply history(Context& context, const Incoming& in) {
    return as_user(context, in, [&](const ServiceTokenClaims& user) {
        // A missing year or month reads as "", which whole_number rejects.
        const auto year = whole_number(form_value(in.query, "year").value_or(""));
        const auto month = whole_number(form_value(in.query, "month").value_or(""));
        if (!year || !month || *year < 1 || *year > 9999 || *month < 1 || *month > 12)
            return json_reply(400, {{"success", false},
                                    {"message", "year と month を指定してください"},
                                    {"error", "INVALID_REQUEST"}});
        const std::chrono::year_month wanted{std::chrono::year{static_cast<int>(*year)},
                                             std::chrono::month{static_cast<unsigned>(*month)}};
        std::vector<const Record*> found;
        for (const Record& r : context.state.records) {
            const auto date = jst_date(r.at);
            // Records are grouped by the month of the date jst_date gives for r.at, not by the
            // stored datetime text.
            if (r.user_id == user.sub && date.year() / date.month() == wanted) found.push_back(&r);
        }
        // Records are ordered by instant, with id breaking ties between records at the same
        // instant.
        std::ranges::sort(found, {}, [](const Record* r) { return std::pair{r->at, r->id}; });
        OrderedJson list = OrderedJson::array();
        for (const Record* r : found) list.push_back(record_json(context.state, *r));
        return json_reply(200, {{"success", true}, {"records", std::move(list)}});
    });
}

Reply work_status(Context& context, const Incoming& in) {
    return as_user(context, in, [&](const ServiceTokenClaims& user) {
        const auto today = jst_date(now());
        const Record* last = nullptr;
        for (const Record& r : context.state.records) {
            // Only in, out, break and back records whose jst_date is today count; "log" records
            // are skipped.
            if (r.user_id != user.sub || !one_of(r.action, kWorkActions) || jst_date(r.at) != today) continue;
            // Keeps the latest by instant, using id as the tie-break, so of two records at the
            // same instant the later-created one wins.
            if (!last || std::pair{r.at, r.id} > std::pair{last->at, last->id}) last = &r;
        }
        // With no record today the user is neither working nor on break. A last "in" or "back"
        // means working, "break" means working and on break, and "out" means neither.
        OrderedJson reply = {{"is_working", last && last->action != "out"},
                             {"is_on_break", last && last->action == "break"}};
        if (last) {
            reply["last_action"] = last->action;
            reply["last_timestamp"] = last->datetime;
        }
        return json_reply(200, reply);
    });
}

}  // namespace wendrel::standin::records
