/*
 * Reads and writes the reply records of the record service. Reading is table-driven: each record
 * type has a constexpr array of MemberSpec entries giving the member name, whether it may be
 * missing, and a reader that parses one JSON value into one field, and from_json hands that array
 * to json::read_record. Nested records and lists go through read_optional and read_list, which
 * call the element type's from_json. Writing uses json::Writer member by member, and debug_form
 * builds a Some/None text form for log lines.
 */
#include "features/record/records.h"

#include <utility>

namespace wendrel::features::record {
namespace {

// --- member readers ------------------------------------------------------------
// read_record hands an optional member's reader only present, non-null values.

template <class M> struct owner_of;
// Partial specialization that matches a pointer-to-member type and yields its class:
// &RecordResponse::memo has type std::optional<std::string> RecordResponse::*, so its owner is
// RecordResponse.
template <class C, class F> struct owner_of<F C::*> {
    using type = C;
};
// Lets each reader below take the field as its only template argument and still name the record
// type it writes into.
template <auto Field> using Owner = typename owner_of<decltype(Field)>::type;

// Each reader returns null on success and the error text on failure, writing the field only when
// the value parsed; a string assigned into an optional field makes it present.
template <auto Field>
std::optional<std::string> text(Owner<Field>& r, const json::Value& v) {
    auto read = json::read_string(v);
    if (!read) return std::move(read.error());
    r.*Field = std::move(*read);
    return std::nullopt;
}

// Same pattern for booleans; a value that is not boolean leaves the field untouched and returns
// json::read_bool's error.
template <auto Field>
std::optional<std::string> boolean(Owner<Field>& r, const json::Value& v) {
    auto read = json::read_bool(v);
    if (!read) return std::move(read.error());
    r.*Field = *read;
    return std::nullopt;
}

// Same pattern for 64-bit integers through json::read_i64.
template <auto Field>
std::optional<std::string> integer(Owner<Field>& r, const json::Value& v) {
    auto read = json::read_i64(v);
    if (!read) return std::move(read.error());
    r.*Field = *read;
    return std::nullopt;
}

// Same pattern for numbers through json::read_f64 into a double field.
template <auto Field>
std::optional<std::string> number(Owner<Field>& r, const json::Value& v) {
    auto read = json::read_f64(v);
    if (!read) return std::move(read.error());
    r.*Field = *read;
    return std::nullopt;
}

// A nested record or list through its own optional reader.
template <auto Field, auto Reader>
std::optional<std::string> nested(Owner<Field>& r, const json::Value& v) {
    // Reader is the nested type's optional_from_json or list_from_json; its optional result is
    // moved into the field as is.
    auto read = Reader(v);
    if (!read) return std::move(read.error());
    r.*Field = std::move(*read);
    return std::nullopt;
}

template <class T>
std::expected<std::optional<std::vector<T>>, std::string> read_list(const json::Value& v) {
    // Null gives an absent list, not an empty one; an array [] gives a present, empty list.
    if (v.is_null()) return std::optional<std::vector<T>>{};
    if (!v.is_array()) return std::unexpected(json::invalid_type(json::describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // The first element that fails to read ends the whole list with that element's error; no
        // partial list is returned.
        auto read = T::from_json(e);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return std::optional<std::vector<T>>(std::move(out));
}

template <class T>
std::expected<std::optional<T>, std::string> read_optional(const json::Value& v) {
    // Null gives an absent record; any other value must read as a full T.
    if (v.is_null()) return std::optional<T>{};
    auto read = T::from_json(v);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
}

// --- member tables, in declaration order -----------------------------------------

constexpr json::MemberSpec<RecordResponse> kRecordResponse[] = {
    {"user_id", false, &text<&RecordResponse::user_id>},
    {"user_name", false, &text<&RecordResponse::user_name>},
    {"action", false, &text<&RecordResponse::action>},
    {"date", false, &text<&RecordResponse::date>},
    {"memo", true, &text<&RecordResponse::memo>},
    {"category_id", true, &integer<&RecordResponse::category_id>},
    {"category_name", true, &text<&RecordResponse::category_name>},
    {"category_type", true, &text<&RecordResponse::category_type>},
    {"unit", true, &text<&RecordResponse::unit>},
    {"value", true, &number<&RecordResponse::value>},
    {"created_at", false, &text<&RecordResponse::created_at>},
    {"updated_at", false, &text<&RecordResponse::updated_at>},
};

// success and message are required; record and error may be missing, and record is read through
// RecordResponse::optional_from_json.
constexpr json::MemberSpec<RecordApiResponse> kRecordApiResponse[] = {
    {"success", false, &boolean<&RecordApiResponse::success>},
    {"message", false, &text<&RecordApiResponse::message>},
    {"record", true, &nested<&RecordApiResponse::record, &RecordResponse::optional_from_json>},
    {"error", true, &text<&RecordApiResponse::error>},
};

// In a history record memo is required, while RecordResponse marks it optional; the category
// members and value may be missing.
constexpr json::MemberSpec<HistoryRecord> kHistoryRecord[] = {
    {"id", false, &integer<&HistoryRecord::id>},
    {"action", false, &text<&HistoryRecord::action>},
    {"date", false, &text<&HistoryRecord::date>},
    {"memo", false, &text<&HistoryRecord::memo>},
    {"category_id", true, &integer<&HistoryRecord::category_id>},
    {"category_name", true, &text<&HistoryRecord::category_name>},
    {"category_type", true, &text<&HistoryRecord::category_type>},
    {"unit", true, &text<&HistoryRecord::unit>},
    {"value", true, &number<&HistoryRecord::value>},
    {"category_color", true, &text<&HistoryRecord::category_color>},
    {"datetime", false, &text<&HistoryRecord::datetime>},
    {"created_at", false, &text<&HistoryRecord::created_at>},
    {"updated_at", false, &text<&HistoryRecord::updated_at>},
};

// records is read through HistoryRecord::list_from_json, so each element goes through
// kHistoryRecord.
constexpr json::MemberSpec<HistoryResponse> kHistoryResponse[] = {
    {"success", false, &boolean<&HistoryResponse::success>},
    {"records", true, &nested<&HistoryResponse::records, &HistoryRecord::list_from_json>},
    {"error", true, &text<&HistoryResponse::error>},
};

// Only the two flags are required; last_action and last_timestamp may be missing.
constexpr json::MemberSpec<WorkStatus> kWorkStatus[] = {
    {"is_working", false, &boolean<&WorkStatus::is_working>},
    {"is_on_break", false, &boolean<&WorkStatus::is_on_break>},
    {"last_action", true, &text<&WorkStatus::last_action>},
    {"last_timestamp", true, &text<&WorkStatus::last_timestamp>},
};

// color and unit are the only members of a category that may be missing.
constexpr json::MemberSpec<Category> kCategory[] = {
    {"id", false, &integer<&Category::id>},
    {"user_id", false, &text<&Category::user_id>},
    {"name", false, &text<&Category::name>},
    {"color", true, &text<&Category::color>},
    {"sort_order", false, &integer<&Category::sort_order>},
    {"category_type", false, &text<&Category::category_type>},
    {"unit", true, &text<&Category::unit>},
    {"created_at", false, &text<&Category::created_at>},
    {"updated_at", false, &text<&Category::updated_at>},
};

// Only success is required; a reply may carry a single category, a list of categories, or both,
// each through Category's own readers.
constexpr json::MemberSpec<CategoryResponse> kCategoryResponse[] = {
    {"success", false, &boolean<&CategoryResponse::success>},
    {"category", true, &nested<&CategoryResponse::category, &Category::optional_from_json>},
    {"categories", true, &nested<&CategoryResponse::categories, &Category::list_from_json>},
    {"message", true, &text<&CategoryResponse::message>},
    {"error", true, &text<&CategoryResponse::error>},
};

// --- writing helpers ---------------------------------------------------------------

// For the records that leave an absent member out.
void text_if(json::Writer& w, std::string_view k, const std::optional<std::string>& v) {
    // Writes nothing for an absent value, so the key is left out rather than set to null.
    if (v) w.key(k).string(*v);
}
void integer_if(json::Writer& w, std::string_view k, const std::optional<std::int64_t>& v) {
    if (v) w.key(k).integer(*v);
}
void number_if(json::Writer& w, std::string_view k, const std::optional<double>& v) {
    if (v) w.key(k).number(*v);
}

// Each item's own write_json text is inserted raw between the brackets.
template <class T>
void list(json::Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) w.raw(item.write_json());
    w.end_array();
}

// --- debug helpers -------------------------------------------------------------------

std::string debug_bool(bool b) { return b ? "true" : "false"; }

template <class T>
std::string debug_record_option(const std::optional<T>& v) {
    // A present value shows as Some(...) around the record's own debug form, an absent one as
    // None.
    return v ? "Some(" + v->debug_form() + ")" : "None";
}

template <class T>
std::string debug_list_option(const std::optional<std::vector<T>>& v) {
    if (!v) return "None";
    std::string out = "Some([";
    // The separator goes only before the second and later items: two records give "Some([A, B])",
    // an empty list "Some([])", and an absent list "None".
    for (std::size_t i = 0; i < v->size(); ++i) {
        if (i) out += ", ";
        out += (*v)[i].debug_form();
    }
    out += "])";
    return out;
}

}  // namespace

// --- RecordResponse ------------------------------------------------------------------

std::expected<RecordResponse, std::string> RecordResponse::from_json(const json::Value& v) {
    // Member names, optionality and readers all come from kRecordResponse; adding or renaming a
    // member means changing that table as well.
    return json::read_record(v, json::RecordSpec<RecordResponse>{"struct RecordResponse", kRecordResponse});
}

// Used as the nested reader for RecordApiResponse::record.
std::expected<std::optional<RecordResponse>, std::string> RecordResponse::optional_from_json(const json::Value& v) {
    return read_optional<RecordResponse>(v);
}

// Required members are always written, optional ones only when present, in the same order as the
// reading table.
std::string RecordResponse::write_json() const {
    json::Writer w;
    w.begin_object()
        .key("user_id").string(user_id)
        .key("user_name").string(user_name)
        .key("action").string(action)
        .key("date").string(date);
    text_if(w, "memo", memo);
    integer_if(w, "category_id", category_id);
    text_if(w, "category_name", category_name);
    text_if(w, "category_type", category_type);
    text_if(w, "unit", unit);
    number_if(w, "value", value);
    w.key("created_at").string(created_at).key("updated_at").string(updated_at).end_object();
    return w.take();
}

// Strings appear through debug_quote and optionals as Some(...) or None, member by member in
// declaration order.
std::string RecordResponse::debug_form() const {
    return "RecordResponse { user_id: " + debug_quote(user_id) + ", user_name: " + debug_quote(user_name) +
           ", action: " + debug_quote(action) + ", date: " + debug_quote(date) + ", memo: " + debug_option(memo) +
           ", category_id: " + debug_option(category_id) + ", category_name: " + debug_option(category_name) +
           ", category_type: " + debug_option(category_type) + ", unit: " + debug_option(unit) +
           ", value: " + debug_option(value) + ", created_at: " + debug_quote(created_at) +
           ", updated_at: " + debug_quote(updated_at) + " }";
}

// --- RecordApiResponse -----------------------------------------------------------------

std::expected<RecordApiResponse, std::string> RecordApiResponse::from_json(const json::Value& v) {
    return json::read_record(v, json::RecordSpec<RecordApiResponse>{"struct RecordApiResponse", kRecordApiResponse});
}

std::string RecordApiResponse::write_json() const {
    json::Writer w;
    // An absent record is left out of the JSON, and so is an absent error.
    w.begin_object().key("success").boolean(success).key("message").string(message);
    if (record) w.key("record").raw(record->write_json());
    text_if(w, "error", error);
    w.end_object();
    return w.take();
}

std::string RecordApiResponse::debug_form() const {
    return "RecordApiResponse { success: " + debug_bool(success) + ", message: " + debug_quote(message) +
           ", record: " + debug_record_option(record) + ", error: " + debug_option(error) + " }";
}

// A failed outcome stays a failure with its text; a success becomes the record's JSON text.
bridge::Answer RecordApiResponse::outcome_to_reply(std::expected<RecordApiResponse, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return outcome->write_json();
}

// --- HistoryRecord -----------------------------------------------------------------------

std::expected<HistoryRecord, std::string> HistoryRecord::from_json(const json::Value& v) {
    // Each history element is read through kHistoryRecord; list_from_json applies this to every
    // element of the array.
    return json::read_record(v, json::RecordSpec<HistoryRecord>{"struct HistoryRecord", kHistoryRecord});
}

std::expected<std::optional<std::vector<HistoryRecord>>, std::string> HistoryRecord::list_from_json(
    const json::Value& v) {
    return read_list<HistoryRecord>(v);
}

std::string HistoryRecord::write_json() const {
    json::Writer w;
    // memo is always written here, even when empty, because it is a required string in this
    // record.
    w.begin_object()
        .key("id").integer(id)
        .key("action").string(action)
        .key("date").string(date)
        .key("memo").string(memo);
    integer_if(w, "category_id", category_id);
    text_if(w, "category_name", category_name);
    text_if(w, "category_type", category_type);
    text_if(w, "unit", unit);
    number_if(w, "value", value);
    // category_color is left out when absent, like the other optional members.
    text_if(w, "category_color", category_color);
    w.key("datetime").string(datetime)
        .key("created_at").string(created_at)
        .key("updated_at").string(updated_at)
        .end_object();
    return w.take();
}

std::string HistoryRecord::debug_form() const {
    return "HistoryRecord { id: " + std::to_string(id) + ", action: " + debug_quote(action) +
           ", date: " + debug_quote(date) + ", memo: " + debug_quote(memo) +
           ", category_id: " + debug_option(category_id) + ", category_name: " + debug_option(category_name) +
           ", category_type: " + debug_option(category_type) + ", unit: " + debug_option(unit) +
           ", value: " + debug_option(value) + ", category_color: " + debug_option(category_color) +
           ", datetime: " + debug_quote(datetime) + ", created_at: " + debug_quote(created_at) +
           ", updated_at: " + debug_quote(updated_at) + " }";
}

// --- HistoryResponse -----------------------------------------------------------------------

std::expected<HistoryResponse, std::string> HistoryResponse::from_json(const json::Value& v) {
    return json::read_record(v, json::RecordSpec<HistoryResponse>{"struct HistoryResponse", kHistoryResponse});
}

std::string HistoryResponse::write_json() const {
    json::Writer w;
    w.begin_object().key("success").boolean(success);
    // An absent records list is left out; a present empty one is written as [].
    if (records) list(w.key("records"), *records);
    text_if(w, "error", error);
    w.end_object();
    return w.take();
}

std::string HistoryResponse::debug_form() const {
    return "HistoryResponse { success: " + debug_bool(success) + ", records: " + debug_list_option(records) +
           ", error: " + debug_option(error) + " }";
}

// --- WorkStatus ------------------------------------------------------------------------------

std::expected<WorkStatus, std::string> WorkStatus::from_json(const json::Value& v) {
    // This is the reader get_work_status uses; its default-constructed state is what that command
    // answers when the request fails.
    return json::read_record(v, json::RecordSpec<WorkStatus>{"struct WorkStatus", kWorkStatus});
}

std::string WorkStatus::write_json() const {
    json::Writer w;
    w.begin_object()
        .key("is_working").boolean(is_working)
        .key("is_on_break").boolean(is_on_break)
        .key("last_action").string(last_action)
        .key("last_timestamp").string(last_timestamp)
        .end_object();
    return w.take();
}

// The text of get_work_status's DEBUG line.
std::string WorkStatus::debug_form() const {
    return "WorkStatus { is_working: " + debug_bool(is_working) + ", is_on_break: " + debug_bool(is_on_break) +
           ", last_action: " + debug_option(last_action) + ", last_timestamp: " + debug_option(last_timestamp) +
           " }";
}

// --- Category ----------------------------------------------------------------------------------

std::expected<Category, std::string> Category::from_json(const json::Value& v) {
    // Reads through kCategory; optional_from_json and list_from_json both come here for each
    // value.
    return json::read_record(v, json::RecordSpec<Category>{"struct Category", kCategory});
}

std::expected<std::optional<Category>, std::string> Category::optional_from_json(const json::Value& v) {
    return read_optional<Category>(v);
}

std::expected<std::optional<std::vector<Category>>, std::string> Category::list_from_json(const json::Value& v) {
    return read_list<Category>(v);
}

std::string Category::write_json() const {
    json::Writer w;
    w.begin_object()
        .key("id").integer(id)
        .key("user_id").string(user_id)
        .key("name").string(name)
        .key("color").string(color)
        .key("sort_order").integer(sort_order)
        .key("category_type").string(category_type)
        .key("unit").string(unit)
        .key("created_at").string(created_at)
        .key("updated_at").string(updated_at)
        .end_object();
    return w.take();
}

std::string Category::debug_form() const {
    return "Category { id: " + std::to_string(id) + ", user_id: " + debug_quote(user_id) +
           ", name: " + debug_quote(name) + ", color: " + debug_option(color) +
           ", sort_order: " + std::to_string(sort_order) + ", category_type: " + debug_quote(category_type) +
           ", unit: " + debug_option(unit) + ", created_at: " + debug_quote(created_at) +
           ", updated_at: " + debug_quote(updated_at) + " }";
}

// --- CategoryResponse ----------------------------------------------------------------------------

std::expected<CategoryResponse, std::string> CategoryResponse::from_json(const json::Value& v) {
    return json::read_record(v, json::RecordSpec<CategoryResponse>{"struct CategoryResponse", kCategoryResponse});
}

std::string CategoryResponse::write_json() const {
    json::Writer w;
    // Unlike the other writers, an absent category or category list is written as null instead of
    // being left out.
    w.begin_object().key("success").boolean(success).key("category");
    if (category) w.raw(category->write_json());
    else w.null();
    w.key("categories");
    // list writes the array itself; a present empty list gives [].
    if (categories) list(w, *categories);
    else w.null();
    w.key("message").string(message).key("error").string(error).end_object();
    return w.take();
}

std::string CategoryResponse::debug_form() const {
    return "CategoryResponse { success: " + debug_bool(success) + ", category: " + debug_record_option(category) +
           ", categories: " + debug_list_option(categories) + ", message: " + debug_option(message) +
           ", error: " + debug_option(error) + " }";
}

// Same mapping as RecordApiResponse::outcome_to_reply: a failure text passes through, a success
// becomes JSON text.
bridge::Answer CategoryResponse::outcome_to_reply(std::expected<CategoryResponse, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return outcome->write_json();
}

// --- debug forms of values -------------------------------------------------------------------------


std::string debug_option(const std::optional<std::string>& v) { return text::debug_option(v); }
// A present 5 gives "Some(5)", an absent value "None".
std::string debug_option(const std::optional<std::int64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
// The number inside Some(...) is formatted by json::format_number rather than std::to_string.
std::string debug_option(const std::optional<double>& v) {
    return v ? "Some(" + json::format_number(*v) + ")" : "None";
}

}  // namespace wendrel::features::record
