// The record service's reply records: what each reader accepts and the exact
// error texts it gives, and what each writer makes of what was read.
#include "features/record/records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace wendrel::features::record;
namespace json = wendrel::json;

enum class Kind { RecordApi, Record, History, HistoryEntry, Status, Cat, CatResponse };

// Reads `text` as the record and writes it back; the reader's text on failure.
std::string read_and_write(Kind kind, std::string_view text) {
    // The text is parsed once, before any reader runs, so every from_json below receives the same
    // already parsed Value rather than raw text.
    const json::Value v = json::Value::parse(text);
    // go is generic, so each from_json pointer passed in gets its own instantiation; the result
    // tests true on success and then holds the record, otherwise error() holds the reader's text,
    // and both branches are turned into one comparable string, e.g. {"success":true,"message":"m"}
    // read as RecordApi gives `ok {"success":true,"message":"m"}`.
    auto go = [&](auto read) -> std::string {
        auto r = read(v);
        return r ? "ok " + r->write_json() : r.error();
    };
    // Each Kind maps to exactly one record type's reader, and the case lists the enumerators one
    // to one.
    switch (kind) {
        case Kind::RecordApi: return go(&RecordApiResponse::from_json);
        case Kind::Record: return go(&RecordResponse::from_json);
        case Kind::History: return go(&HistoryResponse::from_json);
        case Kind::HistoryEntry: return go(&HistoryRecord::from_json);
        case Kind::Status: return go(&WorkStatus::from_json);
        case Kind::Cat: return go(&Category::from_json);
        case Kind::CatResponse: return go(&CategoryResponse::from_json);
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it also gives the
    // function a return on every path.
    return "unknown kind";
}

// One table row: the input is read as `kind`, and the whole result string must equal `expected`.
struct Case {
    // Streamed into the failure message so a failing row can be told apart, since the loops carry
    // no index.
    const char* name;
    Kind kind;
    std::string input;
    std::string expected;  // "ok <written JSON>" or the error text
};

// A HistoryRecord object with every required member and none of the optional ones; tests splice it
// into larger replies, and one drops its opening brace with substr(1) to put extra members in
// front.
const char* const kHistoryEntry =
    R"({"id":1,"action":"in","date":"2025-01-06","memo":"","datetime":"2025-01-06T09:00:00+09:00",)"
    R"("created_at":"c","updated_at":"u"})";

TEST(RecordReaders, ErrorTexts) {
    // The rows compare whole error texts verbatim; for instance in "message sorts before success"
    // both members are wrong, but "message" comes before "success" in byte order, so only the
    // integer error for message is reported, and in "second element fails" the first list element
    // reads cleanly and the second's id "2" gives the error with no index or path.
    const Case cases[] = {
        // Members of the wrong kind, with the found value's wording.
        {"null text", Kind::RecordApi, R"({"success":true,"message":null})", "invalid type: null, expected a string"},
        {"integer for text", Kind::CatResponse, R"({"success":true,"message":5})",
         "invalid type: integer `5`, expected a string"},
        {"string for boolean", Kind::Status, R"({"is_working":"yes","is_on_break":false})",
         R"(invalid type: string "yes", expected a boolean)"},
        {"escaped string", Kind::Status, R"({"is_working":"a\"b\\c","is_on_break":false})",
         R"(invalid type: string "a\"b\\c", expected a boolean)"},
        {"list as map", Kind::History, R"({"success":true,"records":{}})", "invalid type: map, expected a sequence"},
        {"list as string", Kind::CatResponse, R"({"success":true,"categories":"a"})",
         R"(invalid type: string "a", expected a sequence)"},
        {"value as string", Kind::HistoryEntry,
         R"({"id":1,"action":"a","date":"d","memo":"m","value":"3","datetime":"t","created_at":"c","updated_at":"u"})",
         R"(invalid type: string "3", expected f64)"},
        {"value as array", Kind::Record,
         R"({"user_id":"u","user_name":"n","action":"a","date":"d","value":[],"created_at":"c","updated_at":"u"})",
         "invalid type: sequence, expected f64"},

        // Integers: only JSON integers within the signed 64-bit range.
        {"id with fraction", Kind::Cat, R"({"id":2.5})", "invalid type: floating point `2.5`, expected i64"},
        {"whole float", Kind::Cat, R"({"id":1,"sort_order":3.0})", "invalid type: floating point `3.0`, expected i64"},
        {"exponent", Kind::Cat, R"({"id":3e0})", "invalid type: floating point `3.0`, expected i64"},
        {"above i64", Kind::Cat, R"({"id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"u64 max", Kind::Cat, R"({"id":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"boolean for integer", Kind::HistoryEntry, R"({"id":true})", "invalid type: boolean `true`, expected i64"},

        // Missing members: case counts, and the first in declaration order is named.
        {"empty object", Kind::Status, "{}", "missing field `is_working`"},
        {"key in other case", Kind::RecordApi, R"({"Success":true,"message":"m"})", "missing field `success`"},
        {"second required", Kind::Status, R"({"is_working":true})", "missing field `is_on_break`"},
        {"memo required in history", Kind::History,
         R"({"success":true,"records":[{"id":1,"action":"in","date":"d","datetime":"t","created_at":"c","updated_at":"u"}]})",
         "missing field `memo`"},

        // Keys are walked in byte order, and a bad value wins over a missing member.
        {"message sorts before success", Kind::CatResponse, R"({"success":"yes","message":5})",
         "invalid type: integer `5`, expected a string"},
        {"type error before missing", Kind::Status, R"({"last_action":5})",
         "invalid type: integer `5`, expected a string"},

        // Nested records and list elements fail with their own texts, no path.
        {"nested member", Kind::RecordApi, R"({"success":true,"message":"m","record":{"user_id":5}})",
         "invalid type: integer `5`, expected a string"},
        {"nested of wrong kind", Kind::RecordApi, R"({"success":true,"message":"m","record":"x"})",
         R"(invalid type: string "x", expected struct RecordResponse)"},
        {"null list element", Kind::CatResponse, R"({"success":true,"categories":[null]})",
         "invalid type: null, expected struct Category"},
        {"short element array", Kind::History, R"({"success":true,"records":[[1]]})",
         "invalid length 1, expected struct HistoryRecord with 13 elements"},
        {"second element fails", Kind::History,
         std::string(R"({"success":true,"records":[)").append(kHistoryEntry).append(R"(,{"id":"2"}]})"),
         R"(invalid type: string "2", expected i64)"},

        // Array form: every member needs an element; the length must be exact.
        {"array too short", Kind::Status, "[true,false,null]",
         "invalid length 3, expected struct WorkStatus with 4 elements"},
        {"array too long", Kind::Status, "[true,false,null,null,1]",
         "invalid length 5, expected fewer elements in array"},
        {"element error before length", Kind::Status, "[5]", "invalid type: integer `5`, expected a boolean"},
        {"null for required element", Kind::Status, "[null,false,null,null]",
         "invalid type: null, expected a boolean"},
        {"empty array", Kind::CatResponse, "[]", "invalid length 0, expected struct CategoryResponse with 5 elements"},

        // Whole replies of the wrong kind name the record.
        {"string reply", Kind::CatResponse, R"("x")", R"(invalid type: string "x", expected struct CategoryResponse)"},
        {"null reply", Kind::RecordApi, "null", "invalid type: null, expected struct RecordApiResponse"},
        {"number reply", Kind::History, "42", "invalid type: integer `42`, expected struct HistoryResponse"},
        {"float reply", Kind::Status, "2.5", "invalid type: floating point `2.5`, expected struct WorkStatus"},
        {"boolean reply", Kind::Status, "false", "invalid type: boolean `false`, expected struct WorkStatus"},
    };
    // EXPECT_EQ does not stop the test, so every failing row is reported in one run, each tagged
    // with its name.
    for (const auto& c : cases) {
        EXPECT_EQ(read_and_write(c.kind, c.input), c.expected) << c.name;
    }
}

TEST(RecordReaders, IntegerRangeEdges) {
    // i64 max in id and i64 min in category_id read and write back digit for digit; the output
    // also shows category_id moved after memo, so the writer follows its own member order, not the
    // input's.
    EXPECT_EQ(read_and_write(Kind::HistoryEntry,
                             R"({"id":9223372036854775807,"action":"a","date":"d","memo":"m","datetime":"t",)"
                             R"("created_at":"c","updated_at":"u","category_id":-9223372036854775808})"),
              R"(ok {"id":9223372036854775807,"action":"a","date":"d","memo":"m","category_id":-9223372036854775808,)"
              R"("datetime":"t","created_at":"c","updated_at":"u"})");
    // Beyond both 64-bit ranges the parser keeps a float: an invalid type, whatever its digits.
    for (const char* id : {"-9223372036854775809", "18446744073709551616"}) {
        // Builds {"id":<digits>} with nothing else, so the id check is the first and only failure.
        const std::string error = read_and_write(Kind::Cat, std::string(R"({"id":)") + id + "}");
        // Only the start and end are compared, since the float's printed digits are left open;
        // -9223372036854775809 is one below i64 min and 18446744073709551616 one above u64 max,
        // unlike 9223372036854775808 in ErrorTexts, which stays an integer and gives "invalid
        // value".
        EXPECT_TRUE(error.starts_with("invalid type: floating point `")) << error;
        EXPECT_TRUE(error.ends_with("`, expected i64")) << error;
    }
}

// The writers differ by type: RecordApiResponse, RecordResponse, HistoryResponse and HistoryRecord
// leave absent optionals out, and an explicit null reads the same as a missing member, while
// WorkStatus, Category and CategoryResponse write null for them; undeclared input members such as
// "extra" or "errors" are dropped, and input key order never changes output order.
TEST(RecordWriters, AbsentMembersLeftOutOrNull) {
    const Case cases[] = {
        {"reply with the two required", Kind::RecordApi, R"({"success":true,"message":"m"})",
         R"(ok {"success":true,"message":"m"})"},
        {"null record and error", Kind::RecordApi, R"({"success":false,"message":"m","record":null,"error":null})",
         R"(ok {"success":false,"message":"m"})"},
        {"nested record leaves its absent members out", Kind::RecordApi,
         R"({"message":"記録しました","success":true,"error":"E","extra":[1],"record":{"updated_at":"u",)"
         R"("created_at":"c","user_id":"u1","user_name":"山田","action":"in","date":"2025-01-06",)"
         R"("category_id":7,"value":2,"memo":null}})",
         R"(ok {"success":true,"message":"記録しました","record":{"user_id":"u1","user_name":"山田","action":"in",)"
         R"("date":"2025-01-06","category_id":7,"value":2.0,"created_at":"c","updated_at":"u"},"error":"E"})"},
        {"history with empty list", Kind::History, R"({"success":true,"records":[]})",
         R"(ok {"success":true,"records":[]})"},
        {"history with null list", Kind::History, R"({"success":false,"records":null,"error":"x"})",
         R"(ok {"success":false,"error":"x"})"},
        {"history entry keeps its order and floats", Kind::History,
         std::string(R"({"success":true,"records":[{"value":3,"unit":"回","category_color":"#fff",)")
             .append(std::string(kHistoryEntry).substr(1))
             .append("]}"),
         R"(ok {"success":true,"records":[{"id":1,"action":"in","date":"2025-01-06","memo":"","unit":"回",)"
         R"("value":3.0,"category_color":"#fff","datetime":"2025-01-06T09:00:00+09:00","created_at":"c",)"
         R"("updated_at":"u"}]})"},
        {"status writes nulls", Kind::Status, R"({"is_working":false,"is_on_break":true})",
         R"(ok {"is_working":false,"is_on_break":true,"last_action":null,"last_timestamp":null})"},
        {"status from array form", Kind::Status, "[true,false,null,null]",
         R"(ok {"is_working":true,"is_on_break":false,"last_action":null,"last_timestamp":null})"},
        {"category response writes all five", Kind::CatResponse, R"({"success":true})",
         R"(ok {"success":true,"category":null,"categories":null,"message":null,"error":null})"},
        {"nested category writes its nulls, undeclared dropped", Kind::CatResponse,
         R"({"success":true,"errors":["x"],"category":{"id":1,"user_id":"u","name":"開発","sort_order":-2,)"
         R"("category_type":"duration","created_at":"c","updated_at":"u","extra":true},"categories":[]})",
         R"(ok {"success":true,"category":{"id":1,"user_id":"u","name":"開発","color":null,"sort_order":-2,)"
         R"("category_type":"duration","unit":null,"created_at":"c","updated_at":"u"},"categories":[],)"
         R"("message":null,"error":null})"},
        {"category in array form", Kind::Cat, R"([4,"u","筋トレ",null,2,"one_shot","回","c","u"])",
         R"(ok {"id":4,"user_id":"u","name":"筋トレ","color":null,"sort_order":2,"category_type":"one_shot",)"
         R"("unit":"回","created_at":"c","updated_at":"u"})"},
    };
    // Same table loop as in ErrorTexts, comparing against `ok <written JSON>`.
    for (const auto& c : cases) {
        EXPECT_EQ(read_and_write(c.kind, c.input), c.expected) << c.name;
    }
}

TEST(RecordWriters, NumbersAndTexts) {
    // Writes a default HistoryRecord with only value set and cuts out the text between `"value":`
    // (8 characters, hence + 8) and the next comma; this needs a member after value in the output,
    // which the always written datetime provides.
    const auto value_of = [](double v) {
        HistoryRecord r;
        r.value = v;
        const std::string out = r.write_json();
        const auto at = out.find("\"value\":") + 8;
        return out.substr(at, out.find(',', at) - at);
    };
    // Whole numbers keep a ".0", so 2 becomes "2.0", matching how the integer input 2 was written
    // back as 2.0 in the AbsentMembersLeftOutOrNull rows.
    EXPECT_EQ(value_of(2), "2.0");
    EXPECT_EQ(value_of(2.5), "2.5");
    // 0.1 is written in its short form, not with the extra binary digits.
    EXPECT_EQ(value_of(0.1), "0.1");
    // The sign of negative zero survives writing.
    EXPECT_EQ(value_of(-0.0), "-0.0");

    // Only the quote, the backslash and control characters are escaped.
    WorkStatus s{true, false, "a\"b\\c\n\x01/é日", std::nullopt};
    EXPECT_EQ(s.write_json(),
              "{\"is_working\":true,\"is_on_break\":false,\"last_action\":\"a\\\"b\\\\c\\n\\u0001/é日\","
              "\"last_timestamp\":null}");
}

// debug_form names every member in declaration order, writes optionals as Some(x) or None, quotes
// strings with escapes, and gives floats a ".0", as the two expected texts show.
TEST(RecordDebugForms, NameEveryMemberAbsentOnesAsNone) {
    // RecordResponse is filled positionally: user_id, user_name, action, date, memo, category_id,
    // category_name, category_type, unit, value, created_at, updated_at, which is the order the
    // expected text lists them in.
    RecordApiResponse r{true, "ok", RecordResponse{"u", "n", "in", "d", std::nullopt, 7, std::nullopt, std::nullopt,
                                                   std::nullopt, 2.0, "c", "u2"},
                        std::nullopt};
    EXPECT_EQ(r.debug_form(),
              R"(RecordApiResponse { success: true, message: "ok", record: Some(RecordResponse { user_id: "u", )"
              R"(user_name: "n", action: "in", date: "d", memo: None, category_id: Some(7), category_name: None, )"
              R"(category_type: None, unit: None, value: Some(2.0), created_at: "c", updated_at: "u2" }), error: None })");
    // An empty vector prints as Some([]) while nullopt prints as None, so the debug form keeps an
    // empty list apart from an absent one, and the newline in the error shows as \n.
    CategoryResponse c{false, std::nullopt, std::vector<Category>{}, std::nullopt, "E\n"};
    EXPECT_EQ(c.debug_form(),
              R"(CategoryResponse { success: false, category: None, categories: Some([]), message: None, error: Some("E\n") })");
}

TEST(OutcomeToReply, FailureTextRejectsRecordAnswersItsJson) {
    // A failure text passes through unchanged as a failed Answer.
    EXPECT_EQ(RecordApiResponse::outcome_to_reply(std::unexpected(std::string("失敗"))),
              wendrel::bridge::Answer(std::unexpected(std::string("失敗"))));
    // A record becomes an Answer holding that record's own write_json text, so RecordApiResponse
    // leaves its absent record and error out.
    EXPECT_EQ(RecordApiResponse::outcome_to_reply(RecordApiResponse{true, "m", std::nullopt, std::nullopt}),
              wendrel::bridge::Answer(R"({"success":true,"message":"m"})"));
    // Here the empty braces leave each optional absent, and CategoryResponse's writer still lists
    // all five members with nulls, so the reply follows the type's writer rule, not a shared one.
    EXPECT_EQ(CategoryResponse::outcome_to_reply(CategoryResponse{false, {}, {}, {}, "E"}),
              wendrel::bridge::Answer(R"({"success":false,"category":null,"categories":null,"message":null,"error":"E"})"));
    EXPECT_EQ(CategoryResponse::outcome_to_reply(std::unexpected(std::string("x"))),
              wendrel::bridge::Answer(std::unexpected(std::string("x"))));
}

}  // namespace
