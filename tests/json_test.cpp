/*
 * Checks the wendrel::json helpers against fixed tables of inputs and expected text. The areas
 * covered are how describe words each parsed value, the typed readers with their error wording,
 * the two float formatters, string quoting, the chaining Writer, and sorted compact and pretty
 * dumps. It also covers schema-driven record reading from object and array forms, the
 * nesting-depth scanner, and credential member-name matching. The describe and reader tables run
 * every input through both Value and OrderedValue, so the two value types must behave identically.
 */
#include "shared/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace wendrel::json;

// ---------------------------------------------------------------- describe

TEST(JsonDescribe, WordsEachKindOfParsedValue) {
    // Each case pairs raw JSON text with the wording describe gives for it: scalars go in
    // backticks, strings in double quotes with their escapes, and containers are named only by
    // kind.
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Worked number: 18446744073709551616 is 2^64, one past the unsigned 64-bit maximum, so it
    // parses as a double and prints as its shortest round-trip digits, 18446744073709552000.0, not
    // its exact value; -9223372036854775809 likewise falls below the signed minimum.
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"42", "integer `42`"},
        {"-3", "integer `-3`"},
        {"0", "integer `0`"},
        // The integer edges: nlohmann keeps non-negatives as unsigned and
        // turns anything past 64 bits into a float.
        {"9223372036854775807", "integer `9223372036854775807`"},
        {"9223372036854775808", "integer `9223372036854775808`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"18446744073709551616", "floating point `18446744073709552000.0`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
        {"2.5", "floating point `2.5`"},
        {"12.0", "floating point `12.0`"},
        {"1e3", "floating point `1000.0`"},
        {"-0.0", "floating point `-0.0`"},
        {R"("x")", R"(string "x")"},
        {R"("")", R"(string "")"},
        {R"("a\"b\\c\nd\re\tf")", R"(string "a\"b\\c\nd\re\tf")"},
        {R"("\u001b\u0000\u007f\b")", R"(string "\u{1b}\u{0}\u{7f}\u{8}")"},
        {R"("出勤 / é")", R"(string "出勤 / é")"},
        {"[1,2]", "sequence"},
        {"[]", "sequence"},
        {R"({"a":1})", "map"},
        {"{}", "map"},
    };
    // Parsing each text as both Value and OrderedValue means describe must give the same wording
    // whichever key-order type holds the value.
    for (const auto& c : cases) {
        // The trace tags any failure with the input text, since the two EXPECTs otherwise show
        // only the two strings compared.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(Value::parse(c.text)), c.expected);
        EXPECT_EQ(describe(OrderedValue::parse(c.text)), c.expected);
    }
}

// A Value built from a std::string never passed through the parser, so it can hold the invalid
// 0xFF byte; describe must replace it with the UTF-8 replacement character rather than copy it
// out.
TEST(JsonDescribe, ReplacesInvalidUtf8InABuiltString) {
    EXPECT_EQ(describe(Value(std::string("a\xff" "b"))), "string \"a\xEF\xBF\xBD" "b\"");
}

// ---------------------------------------------------------------- typed readers

template <class T>
std::string show(const std::expected<T, std::string>& r) {
    // Errors pass through unchanged, so each expected text is either the error message or "= "
    // plus the value; the prefix keeps a string result from ever matching an error text.
    if (!r) return r.error();
    // if constexpr discards the other branches per instantiation, so each T only compiles the
    // conversion that is valid for it.
    if constexpr (std::is_same_v<T, std::string>) {
        return "= " + *r;
    } else if constexpr (std::is_same_v<T, bool>) {
        return *r ? "= true" : "= false";
    } else if constexpr (std::is_same_v<T, double>) {
        // Doubles use format_found_float rather than std::to_string, which would print 3.000000
        // instead of 3.0.
        return "= " + format_found_float(*r);
    } else {
        // The remaining integer results print as plain decimal, so 3 becomes "= 3".
        return "= " + std::to_string(*r);
    }
}

// J is Value or OrderedValue; a misspelled reader name returns "unknown reader", which matches no
// expected text, so the case fails instead of passing silently.
template <class J>
std::string run_reader(std::string_view reader, const J& v) {
    if (reader == "string") return show(read_string(v));
    if (reader == "bool") return show(read_bool(v));
    if (reader == "i64") return show(read_i64(v));
    if (reader == "i32") return show(read_i32(v));
    if (reader == "u16") return show(read_u16(v));
    if (reader == "f64") return show(read_f64(v));
    return "unknown reader";
}

TEST(JsonReaders, AcceptOrWordTheError) {
    struct Case {
        std::string_view reader;
        std::string_view text;
        std::string_view expected;  // "= value" or the error text
    };
    // The cases show two error kinds. Any float is an "invalid type" for an integer reader, even
    // 3.0 or 1e3, and strings never convert. An integer out of the target's range is an "invalid
    // value", e.g. 2147483648 for i32 or -1 for u16. 18446744073709551616 is already a float after
    // parsing, so i64 reports a type error for it. f64 accepts integers.
    const Case cases[] = {
        {"string", R"("12")", "= 12"},
        {"string", "null", "invalid type: null, expected a string"},
        {"string", "12", "invalid type: integer `12`, expected a string"},
        {"bool", "false", "= false"},
        {"bool", "1", "invalid type: integer `1`, expected a boolean"},
        {"bool", R"("true")", R"(invalid type: string "true", expected a boolean)"},

        {"i64", "3", "= 3"},
        {"i64", "-3", "= -3"},
        {"i64", "3.0", "invalid type: floating point `3.0`, expected i64"},
        {"i64", "3e0", "invalid type: floating point `3.0`, expected i64"},
        {"i64", "12.0", "invalid type: floating point `12.0`, expected i64"},
        {"i64", "1e3", "invalid type: floating point `1000.0`, expected i64"},
        {"i64", R"("12")", R"(invalid type: string "12", expected i64)"},
        {"i64", "[1]", "invalid type: sequence, expected i64"},
        {"i64", "9223372036854775807", "= 9223372036854775807"},
        {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"i64", "-9223372036854775808", "= -9223372036854775808"},
        {"i64", "18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected i64"},

        {"i32", "2147483647", "= 2147483647"},
        {"i32", "-2147483648", "= -2147483648"},
        {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"i32", "true", "invalid type: boolean `true`, expected i32"},

        {"u16", "0", "= 0"},
        {"u16", "65535", "= 65535"},
        {"u16", "-1", "invalid value: integer `-1`, expected u16"},
        {"u16", "65536", "invalid value: integer `65536`, expected u16"},
        {"u16", "70000", "invalid value: integer `70000`, expected u16"},
        {"u16", "1.5", "invalid type: floating point `1.5`, expected u16"},

        {"f64", "3", "= 3.0"},
        {"f64", "3.0", "= 3.0"},
        {"f64", "3e0", "= 3.0"},
        {"f64", "-2", "= -2.0"},
        {"f64", "0.1", "= 0.1"},
        {"f64", "18446744073709551615", "= 18446744073709552000.0"},
        {"f64", R"("3")", R"(invalid type: string "3", expected f64)"},
        {"f64", "{}", "invalid type: map, expected f64"},
    };
    for (const auto& c : cases) {
        // The trace names both the reader and the input, since the same text is tried with several
        // readers.
        SCOPED_TRACE(std::string(c.reader) + " <- " + std::string(c.text));
        EXPECT_EQ(run_reader(c.reader, Value::parse(c.text)), c.expected);
        EXPECT_EQ(run_reader(c.reader, OrderedValue::parse(c.text)), c.expected);
    }
}

// ---------------------------------------------------------------- numbers

TEST(JsonFormatFoundFloat, ShortestDigitsPositionally) {
    struct Case {
        double v;
        std::string_view expected;
    };
    // format_found_float never uses an exponent and always keeps a fractional digit, so 1e21
    // expands to 22 digits plus ".0" and 1.5e-7 to 0.00000015. Its digits are the shortest that
    // round-trip, which is why 0.1 + 0.2 shows its full tail.
    const Case cases[] = {
        {2.5, "2.5"},
        {3.0, "3.0"},
        {12.5, "12.5"},
        {1000.0, "1000.0"},
        {18446744073709551616.0, "18446744073709552000.0"},  // 2^64: not its exact digits
        {0.001, "0.001"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.5e-7, "0.00000015"},
        {1e21, "1000000000000000000000.0"},
        {123.456, "123.456"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_found_float(c.v), c.expected);
    }
}

TEST(JsonFormatNumber, PositionalInTheMiddleRangeExponentOutside) {
    struct Case {
        double v;
        std::string_view expected;
    };
    // format_number stays positional only in a middle range: 0.000012 is positional but 1e-6 is
    // not, and 9999999999999998.0 is positional but 1e16 is not. Exponents carry no plus sign or
    // leading zeros, and NaN and both infinities have no JSON form, so they become null.
    const Case cases[] = {
        {3.0, "3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {-12.25, "-12.25"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.00001, "0.00001"},
        {-0.00001, "-0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {-1.5e300, "-1.5e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        // Streaming the double into the message shows which input failed, since the loop has no
        // trace.
        EXPECT_EQ(format_number(c.v), c.expected) << "for " << c.v;
    }
}

// ---------------------------------------------------------------- quote

TEST(JsonQuote, EscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        std::string input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"勤務中 🍵", R"("勤務中 🍵")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string quoted = quote(c.input);
        EXPECT_EQ(quoted, c.expected);
        // Whatever is written must read back as the same text.
        EXPECT_EQ(Value::parse(quoted).get<std::string>(), c.input);
    }
}

TEST(JsonQuote, ReplacesInvalidUtf8) {
    // r is the UTF-8 encoding of the replacement character U+FFFD, repeated below to count
    // replacements.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string expected;
    };
    // The counts show the replacement rule. A well-started but truncated character collapses to
    // one replacement, as E5 8B before x shows. The overlong form gives two, the encoded surrogate
    // three, and the sequence above U+10FFFF four.
    const Case cases[] = {
        {"a\xff" "b", "\"a" + r + "b\""},
        {"\x80", "\"" + r + "\""},                           // lone continuation byte
        {"\xE5\x8B" "x", "\"" + r + "x\""},                  // truncated character: one replacement
        {"\xF0\x9F\x98", "\"" + r + "\""},                   // truncated at the end
        {"\xC0\xAF", "\"" + r + r + "\""},                   // overlong form
        {"\xED\xA0\x80", "\"" + r + r + r + "\""},           // encoded surrogate
        {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},   // above U+10FFFF
        {"ok\xE5\x8B\xA4", "\"ok勤\""},                      // valid after all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.input), c.expected);
    }
}

// ---------------------------------------------------------------- writer

TEST(JsonWriter, WritesANestedRecordCompactly) {
    Writer w;
    // Every call returns the Writer, so one chain builds the whole record, and the Writer itself
    // places the commas between members and elements. Empty optionals write null, number(2.0)
    // keeps its float form as 2.0, and raw copies its text verbatim as the member value.
    w.begin_object()
        .key("id").integer(7)
        .key("title").string("朝会 \"daily\"")
        .key("hours").number(1.5)
        .key("whole").number(2.0)
        .key("tags").begin_array().string(std::string("a")).string(std::string_view("b")).end_array()
        .key("meta").begin_object().key("ok").boolean(true).key("none").null().end_object()
        .key("empty").begin_array().end_array()
        .key("extra").raw(R"({"x":[1,2]})")
        .key("note").string(std::optional<std::string>{})
        .key("category").integer(std::optional<std::int64_t>{5})
        .key("rate").number(std::optional<double>{})
        .key("rows").begin_array().begin_object().end_object().begin_object().end_object().end_array()
        .end_object();
    const std::string expected =
        R"({"id":7,"title":"朝会 \"daily\"","hours":1.5,"whole":2.0,"tags":["a","b"],)"
        R"("meta":{"ok":true,"none":null},"empty":[],"extra":{"x":[1,2]},)"
        R"("note":null,"category":5,"rate":null,"rows":[{},{}]})";
    EXPECT_EQ(w.text(), expected);
    // Parsing the output confirms it is well-formed JSON, not only the expected bytes.
    EXPECT_TRUE(Value::accept(w.text()));
    EXPECT_EQ(w.take(), expected);
}

TEST(JsonWriter, RawValuesInAnArrayAreSeparated) {
    Writer w;
    // Raw fragments still get the separators the Writer puts between array elements, just as the
    // typed integer after them does.
    w.begin_array().raw("1").raw(R"({"a":null})").integer(-3).end_array();
    EXPECT_EQ(w.text(), R"([1,{"a":null},-3])");
}

// ---------------------------------------------------------------- dump

TEST(JsonDump, SortedKeysUtf8KeptAndInvalidBytesReplaced) {
    // The keys go in as b, a, c but come out sorted as a, b, c. The compact form has no spaces,
    // the pretty form indents two spaces per level with one space after each colon, and the 0xFF
    // after x becomes the replacement character in both.
    Value v;
    v["b"] = "勤務";
    v["a"] = Value::array({1, true});
    v["c"] = std::string("x\xff");
    EXPECT_EQ(dump_compact(v), "{\"a\":[1,true],\"b\":\"勤務\",\"c\":\"x\xEF\xBF\xBD\"}");
    EXPECT_EQ(dump_pretty(v),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    true\n"
              "  ],\n"
              "  \"b\": \"勤務\",\n"
              "  \"c\": \"x\xEF\xBF\xBD\"\n"
              "}");
}

// ---------------------------------------------------------------- records

struct WorkStatus {
    // is_working is declared required below, so it has a plain default; the optional fields stay
    // nullopt when their JSON member is null or absent.
    bool is_working = false;
    std::optional<std::int64_t> current_category_id;
    std::optional<std::string> last_action;
    std::optional<std::string> last_action_time;
};

// assign adapts a typed reader and a pointer to member into a MemberSpec callback. It returns the
// reader's error text on failure; otherwise it stores the value and returns nullopt, which means
// success. The std::optional members take the reader's plain value by assignment.
template <auto Reader, auto Member>
std::optional<std::string> assign(WorkStatus& r, const Value& v) {
    auto x = Reader(v);
    if (!x) return x.error();
    r.*Member = std::move(*x);
    return std::nullopt;
}

// Each entry gives the JSON name, whether the member is optional, and its callback. Declaration
// order is also the element order for the array form.
constexpr MemberSpec<WorkStatus> kWorkStatusMembers[] = {
    {"is_working", false, assign<read_bool<Value>, &WorkStatus::is_working>},
    {"current_category_id", true, assign<read_i64<Value>, &WorkStatus::current_category_id>},
    {"last_action", true, assign<read_string<Value>, &WorkStatus::last_action>},
    {"last_action_time", true, assign<read_string<Value>, &WorkStatus::last_action_time>},
};
// The record name is copied into errors, as in "expected struct WorkStatus with 4 elements".
constexpr RecordSpec<WorkStatus> kWorkStatus{"struct WorkStatus", kWorkStatusMembers};

// Folding success into "ok" lets the error tables compare plain strings.
std::string read_error(std::string_view text) {
    auto r = read_record(Value::parse(text), kWorkStatus);
    return r ? "ok" : r.error();
}

TEST(JsonReadRecord, ObjectFormFillsDeclaredMembers) {
    auto full = read_record(Value::parse(R"({"last_action_time":"2025-04-01T09:00:00+09:00",
        "is_working":true,"current_category_id":3,"last_action":"in"})"),
                            kWorkStatus);
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(full->is_working);
    EXPECT_EQ(full->current_category_id, 3);
    EXPECT_EQ(full->last_action, "in");
    EXPECT_EQ(full->last_action_time, "2025-04-01T09:00:00+09:00");

    // Undeclared keys (names compare case-sensitively) are skipped, optional
    // nulls and absences stay unset.
    auto sparse = read_record(Value::parse(R"({"is_working":false,"Is_working":5,"Success":1,
        "extra":[1],"current_category_id":null,"last_action":null})"),
                              kWorkStatus);
    ASSERT_TRUE(sparse) << sparse.error();
    EXPECT_FALSE(sparse->is_working);
    EXPECT_EQ(sparse->current_category_id, std::nullopt);
    EXPECT_EQ(sparse->last_action, std::nullopt);
    EXPECT_EQ(sparse->last_action_time, std::nullopt);
}

TEST(JsonReadRecord, ArrayFormMapsElementsToMembersInOrder) {
    // Elements map to members by position, so the null at index 2 leaves last_action unset while
    // index 3 fills last_action_time.
    auto r = read_record(Value::parse(R"([true, 7, null, "2025-04-01T18:00:00+09:00"])"), kWorkStatus);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_working);
    EXPECT_EQ(r->current_category_id, 7);
    EXPECT_EQ(r->last_action, std::nullopt);
    EXPECT_EQ(r->last_action_time, "2025-04-01T18:00:00+09:00");
}

TEST(JsonReadRecord, ErrorTexts) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Keys are checked in byte order: "last_action" sorts before "last_action_time", so its error
    // is the one reported. A missing required field is reported only after every present key reads
    // cleanly. In array form each element is read before the length is compared; a short array
    // names the expected count and a long one asks for fewer elements. Any other kind is a type
    // error naming the record.
    const Case cases[] = {
        // Object form.
        {"{}", "missing field `is_working`"},
        {R"({"current_category_id":1})", "missing field `is_working`"},
        {R"({"is_working":null})", "invalid type: null, expected a boolean"},
        // A type error wins over a missing field.
        {R"({"last_action":5})", "invalid type: integer `5`, expected a string"},
        // Keys are walked in byte order, not in the text's or the declaration's.
        {R"({"last_action":5,"current_category_id":"x"})",
         R"(invalid type: string "x", expected i64)"},
        {R"({"last_action_time":1,"last_action":2,"is_working":true})",
         "invalid type: integer `2`, expected a string"},
        {R"({"is_working":true,"current_category_id":1.0})",
         "invalid type: floating point `1.0`, expected i64"},
        // Array form.
        {R"([true, null, "in"])", "invalid length 3, expected struct WorkStatus with 4 elements"},
        {"[]", "invalid length 0, expected struct WorkStatus with 4 elements"},
        {R"([true, null, "in", null, 1])", "invalid length 5, expected fewer elements in array"},
        {"[5]", "invalid type: integer `5`, expected a boolean"},
        {"[null, null, null, null]", "invalid type: null, expected a boolean"},
        // Element errors come before the length check.
        {R"([true, "x"])", R"(invalid type: string "x", expected i64)"},
        {R"([true, null, null, 4, 5])", "invalid type: integer `4`, expected a string"},
        // Neither form.
        {R"("x")", R"(invalid type: string "x", expected struct WorkStatus)"},
        {"null", "invalid type: null, expected struct WorkStatus"},
        {"1.5", "invalid type: floating point `1.5`, expected struct WorkStatus"},
        {"true", "invalid type: boolean `true`, expected struct WorkStatus"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.text), c.expected) << "for " << c.text;
    }
}

// A record holding another: the inner error comes out as it is.
struct Shift {
    // Shift holds one WorkStatus so errors from a nested read_record can be checked through an
    // outer record.
    WorkStatus status;
};

constexpr MemberSpec<Shift> kShiftMembers[] = {
    {"status", false,
     [](Shift& s, const Value& v) -> std::optional<std::string> {
         auto r = read_record(v, kWorkStatus);
         if (!r) return r.error();
         s.status = std::move(*r);
         return std::nullopt;
     }},
};
constexpr RecordSpec<Shift> kShift{"struct Shift", kShiftMembers};

TEST(JsonReadRecord, NestedErrorsPassThroughAndOneMemberIsSingular) {
    const auto err = [](std::string_view text) {
        auto r = read_record(Value::parse(text), kShift);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(err(R"({"status":{}})"), "missing field `is_working`");
    EXPECT_EQ(err(R"([[true, "x"]])"), R"(invalid type: string "x", expected i64)");
    // With exactly one member the length message says "1 element", singular.
    EXPECT_EQ(err("[]"), "invalid length 0, expected struct Shift with 1 element");
    // An object-form outer record may hold an array-form inner one; the form is chosen separately
    // at each level.
    EXPECT_EQ(err(R"({"status":[false,null,null,null]})"), "ok");
}

}  // namespace

// ---------------------------------------------------------------- nesting

TEST(JsonFirstTooDeep, PointsAtTheBracketThatOpensOneLevelTooMany) {
    // at_limit opens exactly kMaxDepth arrays and closes them all, so it must pass. one_more nests
    // kMaxDepth arrays inside an object, one level too many, so the offending bracket is its last
    // character.
    const std::string at_limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    const std::string one_more = "{\"x\":" + std::string(kMaxDepth, '[');
    struct Case {
        std::string text;
        std::size_t max_depth;
        std::optional<std::size_t> expected;
    };
    // first_too_deep returns the offset of the first bracket that goes past max_depth, or nullopt.
    // Worked case: in {"a":[{}]} with limit 2, '{' at 0 is level 1, '[' at 5 is level 2 and '{' at
    // 6 is level 3, giving 6. In "]][[[" the stray closers do not lower the depth, so the '[' at
    // offset 4 is level 3.
    const Case cases[] = {
        {"", 2, std::nullopt},
        {"[[1],{\"a\":{}}]", 3, std::nullopt},
        {"[[[1]]]", 2, 2},
        {"{\"a\":[{}]}", 2, 6},
        // Brackets inside strings, escaped quotes included, do not count.
        {R"(["[[[", "\"[[", "\\"])", 1, std::nullopt},
        {R"(["\\", [[]]])", 2, 8},
        // Siblings do not add up; closing brackets give levels back.
        {"[[],[],[],[]]", 2, std::nullopt},
        // A stray closer never lets a later level through unchecked.
        {"]][[[", 2, 4},
        {at_limit, kMaxDepth, std::nullopt},
        {one_more, kMaxDepth, one_more.size() - 1},
    };
    for (const Case& c : cases) {
        // Only the first 40 characters are traced, keeping failures readable for the long
        // deep-nesting inputs.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(first_too_deep(c.text, c.max_depth), c.expected);
    }
}

TEST(JsonCredentialMembers, MatchWhateverTheSpelling) {
    // Snake, camel, Pascal and kebab spellings of the same name all match, so "api-jwt-token"
    // counts like "api_jwt_token".
    for (const char* name : {"access_token", "accessToken", "AccessToken", "refresh_token", "refreshToken", "id_token",
                             "idToken", "api_jwt_token", "apiJwtToken", "turso_auth_token", "tursoAuthToken",
                             "token", "Token", "my_token", "code", "code_verifier", "codeVerifier", "client_secret",
                             "clientSecret", "password", "secret", "api-jwt-token"}) {
        EXPECT_TRUE(is_credential_member(name)) << name;
    }
    // A credential word must match whole: "tokens", "codes" and "secretary" do not count,
    // "token_type" does not count although "my_token" does, and the empty name never matches.
    for (const char* name : {"token_type", "tokenType", "expires_in", "state", "user_id", "userId", "name", "scope",
                             "codes", "tokens", "secretary", ""}) {
        EXPECT_FALSE(is_credential_member(name)) << name;
    }
}
