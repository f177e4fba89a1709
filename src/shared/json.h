// JSON conventions shared by command arguments, service replies and files:
// the reader's English error texts, typed readers, the compact writer for
// command results and the two-space form for files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendrel::json {

// Objects keep their keys in ascending byte order, one entry per key.
using Value = nlohmann::json;
// Objects keep the order they were written in (command arguments).
using OrderedValue = nlohmann::ordered_json;

// --- error texts -------------------------------------------------------------
std::string missing_field(std::string_view name);                                // missing field `name`
std::string invalid_type(std::string_view found, std::string_view expected);     // invalid type: {}, expected {}
std::string invalid_value(std::string_view found, std::string_view expected);    // invalid value: {}, expected {}
std::string invalid_length(std::size_t length, std::string_view expected);       // invalid length {}, expected {}

// How a value found in the input is worded in those texts: `null`,
// boolean `true`, integer `42`, floating point `2.5`, string "x", sequence, map.
std::string describe(const Value& v);
std::string describe(const OrderedValue& v);

// A found float: shortest digits that read back, positional, whole values with ".0".
std::string format_found_float(double v);

// --- nesting -----------------------------------------------------------------
// Outside JSON (files, replies, the page's arguments) is refused past this
// depth before it is parsed: copying, writing and comparing values recurse
// once per level, and a few hundred kilobytes of brackets would overflow the stack.
inline constexpr std::size_t kMaxDepth = 128;
// The offset of the first '[' or '{' outside strings that opens a level deeper
// than `max_depth`, or nullopt. Exact for any text that is valid JSON up to that byte.
std::optional<std::size_t> first_too_deep(std::string_view text, std::size_t max_depth = kMaxDepth);
// The same limit for a value already parsed: true when its arrays and objects
// nest deeper than `max_depth`. Walks without recursion, so any value is safe to ask.
bool nests_deeper(const OrderedValue& v, std::size_t max_depth = kMaxDepth);

// Parses outside JSON (a peer's reply, a token's payload): refused past
// kMaxDepth, and the error text names only the kind of fault and its byte
// ("syntax error at byte 3"), never the input, which may hold a credential.
// A member of the top-level object named in `unique_members` that occurs
// twice fails with "duplicate field `name`" (the parser would keep the last).
std::expected<Value, std::string> parse_outside(std::string_view text,
                                                std::span<const std::string_view> unique_members = {});

// A member of an object: nullptr when `object` is no object or lacks it.
const Value* find_member(const Value& object, std::string_view name);
// The member's text when it is a JSON string.
std::optional<std::string> text_member(const Value& object, std::string_view name);

// --- credentials -------------------------------------------------------------
// Whether a member of this name holds a credential, whatever its spelling
// (access_token, accessToken, api-jwt-token, ...): wherever a value is
// rendered for the log, such a member shows its length only.
bool is_credential_member(std::string_view name);

// --- typed readers -----------------------------------------------------------
// Each gives the value or the reader's error text. Integers accept only JSON
// integers (never a number written with a fraction or exponent); out of range
// is "invalid value", any other kind "invalid type".
// Expected texts: "a string", "a boolean", "i64", "i32", "u16", "f64".
// Defined in json.cpp for Value and OrderedValue only.
template <class J> std::expected<std::string, std::string> read_string(const J& v);
template <class J> std::expected<bool, std::string> read_bool(const J& v);
template <class J> std::expected<std::int64_t, std::string> read_i64(const J& v);
template <class J> std::expected<std::int32_t, std::string> read_i32(const J& v);
template <class J> std::expected<std::uint16_t, std::string> read_u16(const J& v);
template <class J> std::expected<double, std::string> read_f64(const J& v);  // any number

// --- writing -----------------------------------------------------------------
// A JSON string: escapes only '"', '\' and characters below U+0020; UTF-8 is
// kept as it is; invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view s);
// A number member of a record: shortest digits that read back; whole values
// get ".0" (3 -> "3.0"); positional for 1e-5 <= |v| < 1e16, otherwise
// mantissa + "e" + exponent (1e16, 1.5e-7); non-finite values become null.
std::string format_number(double v);

// Compact writer for records: members in the order written, no blanks.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);  // next value is this member's
    Writer& string(std::string_view s);
    // Without these, a literal or std::string would match both string overloads.
    Writer& string(const char* s) { return string(std::string_view(s)); }
    Writer& string(const std::string& s) { return string(std::string_view(s)); }
    Writer& integer(std::int64_t v);
    Writer& number(double v);  // format_number
    Writer& boolean(bool v);
    Writer& null();
    Writer& raw(std::string_view json_text);  // an already written value
    // Optional helpers: write the value or null.
    Writer& string(const std::optional<std::string>& s);
    Writer& integer(const std::optional<std::int64_t>& v);
    Writer& number(const std::optional<double>& v);
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    bool need_comma_ = false;
};

// Values built key by key (request bodies, event payloads, store objects):
// keys in ascending byte order, compact, invalid UTF-8 replaced.
std::string dump_compact(const Value& v);
// Files: two-space indentation, keys in ascending byte order, invalid UTF-8 replaced.
std::string dump_pretty(const Value& v);

// --- records -----------------------------------------------------------------
template <class T>
struct MemberSpec {
    std::string_view name;
    bool optional;  // may be absent or null
    // Reads a present, non-null-or-required value into the record; the error text otherwise.
    std::optional<std::string> (*read)(T& record, const Value& v);
};

template <class T>
struct RecordSpec {
    std::string_view name_text;  // "struct WorkStatus"
    std::span<const MemberSpec<T>> members;
};

// Object form: walks the keys in ascending byte order, skips undeclared
// ones, stops at the first value that fails; then names the first missing
// required member in declaration order. Array form: elements map to members
// in order, every member needs one (null only for optional ones), a short
// array gives invalid length N "<name_text> with M elements" ("with 1 element"
// for a one-member record), a long one invalid length N "fewer elements in
// array". Any other kind: invalid type with the name text. Errors from nested
// records pass through unchanged.
template <class T>
std::expected<T, std::string> read_record(const Value& v, const RecordSpec<T>& shape) {
    const auto& members = shape.members;
    T record{};
    if (v.is_object()) {
        std::vector<bool> present(members.size(), false);
        // std::map iteration gives the keys in ascending byte order.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& k = it.key();
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].name != k) continue;
                present[i] = true;
                if (!(members[i].optional && it->is_null())) {
                    if (auto err = members[i].read(record, *it)) return std::unexpected(std::move(*err));
                }
                break;
            }
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!present[i] && !members[i].optional) return std::unexpected(missing_field(members[i].name));
        }
        return record;
    }
    if (v.is_array()) {
        const std::size_t total = v.size();
        const std::size_t used = total < members.size() ? total : members.size();
        for (std::size_t i = 0; i < used; ++i) {
            const Value& e = v[i];
            if (members[i].optional && e.is_null()) continue;
            if (auto err = members[i].read(record, e)) return std::unexpected(std::move(*err));
        }
        if (total < members.size()) {
            std::string expected(shape.name_text);
            expected += " with ";
            expected += std::to_string(members.size());
            expected += members.size() == 1 ? " element" : " elements";
            return std::unexpected(invalid_length(total, expected));
        }
        if (total > members.size()) return std::unexpected(invalid_length(total, "fewer elements in array"));
        return record;
    }
    return std::unexpected(invalid_type(describe(v), shape.name_text));
}

}  // namespace wendrel::json
