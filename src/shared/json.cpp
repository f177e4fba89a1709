/*
 * Implements the JSON conventions: error wording, float text, depth limits, guarded parsing of
 * outside text, typed readers and the compact Writer. Both found-value wording
 * (format_found_float) and written records (format_number) take their digits from shortest_decimal
 * and lay them out through positional, so the two forms always agree on digits. quoted does the
 * UTF-8 walk for both describe_string and quote, each passing its own ASCII escaping.
 * parse_outside runs first_too_deep over the raw text before nlohmann sees it, and turns parser
 * exceptions into texts that never quote the input.
 */
#include "shared/json.h"
#include "shared/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace wendrel::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Lower-case digits indexed by a nibble, shared by both escape forms.
constexpr char kHex[] = "0123456789abcdef";

// Quotes `s`: well-formed characters above ASCII as they are, ill-formed
// bytes as U+FFFD, and each ASCII byte through `ascii` (which appends it,
// escaped as the caller's form wants).
template <class Ascii>
std::string quoted(std::string_view s, Ascii ascii) {
    std::string out;
    // Two extra bytes for the quotes; escapes and replacements can still grow the string past
    // this.
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // The loop advances by step.length, so it relies on utf8_step reporting a length of at
        // least one, also for an ill-formed byte.
        const text::Utf8Step step = text::utf8_step(s, i);
        if (!step.valid) out += kReplacement;
        else if (step.length > 1) out.append(s.substr(i, step.length));
        else ascii(out, static_cast<unsigned char>(s[i]));
        i += step.length;
    }
    out += '"';
    return out;
}

// The found string as the reader's error texts show it: backslash escapes
// and \u{..} for the other control characters.
std::string describe_string(std::string_view s) {
    return quoted(s, [](std::string& out, unsigned char c) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    });
}

// --- numbers -----------------------------------------------------------------

// A finite double as its shortest round-trip digits: value = 0.digits × 10^point.
struct Decimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};

// Worked: 2.5 prints as "2.5e+00", giving digits "25" and point 1; 0.012 prints as "1.2e-02",
// giving digits "12" and point -1. The point is the exponent plus one because the digits are read
// as 0.d1d2...
Decimal shortest_decimal(double v) {
    char buf[64];
    // Scientific keeps the digits shortest; fixed would print 2^64 exactly.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] != '.') d.digits += text[i];
    }
    // The '+' is skipped by hand because from_chars for int accepts a leading '-' but not '+'.
    ++i;  // 'e'
    if (i < text.size() && text[i] == '+') ++i;
    int exponent = 0;
    std::from_chars(text.data() + i, text.data() + text.size(), exponent);
    d.point = exponent + 1;
    return d;
}

// Three layouts: point <= 0 puts zeros after "0." (digits "12", point -1 gives "0.012"); point at
// or past the digit count pads zeros and adds ".0" (digits "3", point 3 gives "300.0"); otherwise
// the dot goes inside the digits ("25", point 1 gives "2.5").
std::string positional(const Decimal& d) {
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - n), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(d.point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.point));
    }
    return out;
}

template <class J>
std::string describe_any(const J& v) {
    using Kind = typename J::value_t;
    switch (v.type()) {
        case Kind::null:
        // A discarded value is worded the same as null.
        case Kind::discarded:
            return "null";
        case Kind::boolean:
            return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
        case Kind::number_integer:
            return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
        case Kind::number_unsigned:
            return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
        case Kind::number_float:
            return "floating point `" + format_found_float(v.template get<double>()) + "`";
        case Kind::string:
            return "string " + describe_string(v.template get_ref<const std::string&>());
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
        case Kind::binary:
            return "byte array";
    }
    // Reached only for a kind outside those listed, so every path returns text.
    return "null";
}

// Integers only; a number written with a fraction or exponent is a float to
// nlohmann and so the wrong kind, even when its value is whole.
template <class Int, class J>
std::expected<Int, std::string> read_integer(const J& v, std::string_view expected) {
    // Unsigned is tested first because nlohmann's is_number_integer also holds for unsigned
    // values, and a value above the int64 range must not be read through get<std::int64_t>. Worked
    // for u16: 70000 gives "invalid value: integer `70000`, expected u16"; -1 takes the signed
    // branch and fails in_range the same way; 2.0 gives "invalid type: floating point `2.0`,
    // expected u16".
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (!std::in_range<Int>(u)) return std::unexpected(invalid_value(describe(v), expected));
        return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
        const auto s = v.template get<std::int64_t>();
        if (!std::in_range<Int>(s)) return std::unexpected(invalid_value(describe(v), expected));
        return static_cast<Int>(s);
    }
    return std::unexpected(invalid_type(describe(v), expected));
}

}  // namespace

// --- error texts -------------------------------------------------------------

std::string missing_field(std::string_view name) {
    std::string out = "missing field `";
    out += name;
    out += '`';
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    std::string out = "invalid length ";
    out += std::to_string(length);
    out += ", expected ";
    out += expected;
    return out;
}

std::string describe(const Value& v) { return describe_any(v); }
std::string describe(const OrderedValue& v) { return describe_any(v); }

// NaN and infinities are handled here because shortest_decimal expects to_chars output that has an
// 'e' and digits.
std::string format_found_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return positional(shortest_decimal(v));
}

// --- nesting -----------------------------------------------------------------

std::optional<std::size_t> first_too_deep(std::string_view text, std::size_t max_depth) {
    // Scans bytes without parsing; string state is tracked so brackets inside strings do not
    // count. With max_depth 2, "[[[" returns 2, while "[\"[[[\"]" returns nullopt.
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A byte after a backslash, including a quote, never ends the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Closers at depth zero are ignored, so the unsigned counter cannot wrap below zero.
            --depth;
        }
    }
    return std::nullopt;
}

bool nests_deeper(const OrderedValue& v, std::size_t max_depth) {
    // Each value with the number of arrays and objects around it.
    std::vector<std::pair<const OrderedValue*, std::size_t>> todo{{&v, 0}};
    // An explicit stack replaces recursion. With max_depth 1, [[1]] passes at the outer array (0 +
    // 1 is not above 1) and fails at the inner one (1 + 1 > 1).
    while (!todo.empty()) {
        const auto [at, around] = todo.back();
        todo.pop_back();
        // Scalars add no level, so [1] nests exactly one deep.
        if (!at->is_structured()) continue;
        if (around + 1 > max_depth) return true;
        for (const OrderedValue& inner : *at) todo.emplace_back(&inner, around + 1);
    }
    return false;
}

// --- credentials -------------------------------------------------------------

bool is_credential_member(std::string_view name) {
    // Compared without case, underscores or hyphens, so the page's camelCase
    // names match the services' snake_case ones.
    std::string folded;
    // ASCII-only folding: "Access-Token", "access_token" and "accessToken" all become
    // "accesstoken", which ends in "token".
    folded.reserve(name.size());
    for (const char c : name) {
        if (c == '_' || c == '-') continue;
        folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Exact matches after folding, e.g. "code_verifier" folds to "codeverifier"; "zipcode" does
    // not match.
    static constexpr std::string_view kNames[] = {"code", "codeverifier", "clientsecret", "password", "secret"};
    for (const std::string_view n : kNames) {
        if (folded == n) return true;
    }
    // access, refresh, id, api jwt, turso auth ... tokens, and a bare "token".
    return folded.ends_with("token");
}

std::expected<Value, std::string> parse_outside(std::string_view text,
                                                std::span<const std::string_view> unique_members) {
    // Checked on the raw text, so over-deep input is refused before the parser runs; the reported
    // offset is a byte index into `text`.
    if (const auto deep = first_too_deep(text)) {
        return std::unexpected("nesting deeper than " + std::to_string(kMaxDepth) + " at byte " + std::to_string(*deep));
    }
    try {
        // With nothing to watch, a plain parse without a callback.
        if (unique_members.empty()) return Value::parse(text);
        std::vector<std::string> seen;
        std::optional<std::string> duplicate;
        // The callback always returns true, so no value is dropped; it only watches keys, and once
        // a duplicate is set it stops recording, so the error names the first repeated member.
        const Value::parser_callback_t watch = [&](int depth, Value::parse_event_t event, Value& parsed) {
            // Depth 1 holds the keys of a top-level object only.
            if (event != Value::parse_event_t::key || depth != 1 || duplicate) return true;
            const std::string& key = parsed.get_ref<const std::string&>();
            if (std::find(unique_members.begin(), unique_members.end(), key) == unique_members.end()) return true;
            // Worked: unique_members {"id"} and text {"id":1,"id":2}: the first key is stored in
            // seen, the second sets duplicate to "id"; the parse still completes, then the error
            // is returned instead of the value.
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) duplicate = key;
            else seen.push_back(key);
            return true;
        };
        Value value = Value::parse(text, watch);
        if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
        return value;
    } catch (const Value::parse_error& e) {
        // The parser's own message quotes the input: only its category is kept.
        const std::string_view what = e.what();
        std::string_view category = "syntax error";
        // Order matters: "unexpected end of input" contains "expected end of input", so it is
        // tested first, or truncated input would be reported as trailing characters.
        if (what.find("unexpected end of input") != what.npos) category = "unexpected end of input";
        else if (what.find("expected end of input") != what.npos) category = "trailing characters";
        else if (what.find("UTF-8") != what.npos) category = "invalid UTF-8 in string";
        else if (what.find("control character") != what.npos) category = "control character in string";
        return std::unexpected(std::string(category) + " at byte " + std::to_string(e.byte));
    } catch (const std::exception&) {
        // Any other exception, including one thrown inside the callback, becomes a fixed text that
        // quotes nothing.
        return std::unexpected(std::string("invalid JSON"));
    }
}

const Value* find_member(const Value& object, std::string_view name) {
    // Any non-object, such as an array, string or null, gives nullptr instead of a throwing
    // lookup.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Value& object, std::string_view name) {
    const Value* v = find_member(object, name);
    // A present member of another kind gives nullopt, just as an absent one does.
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// --- typed readers -----------------------------------------------------------

template <class J>
std::expected<std::string, std::string> read_string(const J& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(describe(v), "a string"));
    return v.template get_ref<const std::string&>();
}

template <class J>
std::expected<bool, std::string> read_bool(const J& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(describe(v), "a boolean"));
    return v.template get<bool>();
}

template <class J>
std::expected<std::int64_t, std::string> read_i64(const J& v) {
    return read_integer<std::int64_t>(v, "i64");
}

template <class J>
std::expected<std::int32_t, std::string> read_i32(const J& v) {
    return read_integer<std::int32_t>(v, "i32");
}

template <class J>
std::expected<std::uint16_t, std::string> read_u16(const J& v) {
    return read_integer<std::uint16_t>(v, "u16");
}

template <class J>
std::expected<double, std::string> read_f64(const J& v) {
    // Integers widen to double, so JSON 3 reads as 3.0; only non-numbers fail.
    if (v.is_number_unsigned()) return static_cast<double>(v.template get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.template get<std::int64_t>());
    if (v.is_number_float()) return v.template get<double>();
    return std::unexpected(invalid_type(describe(v), "f64"));
}

// Explicit instantiations for the two value types; the header declares these templates but defines
// none, so no other J links.
#define WENDREL_JSON_READERS(J)                                                     \
    template std::expected<std::string, std::string> read_string<J>(const J&);     \
    template std::expected<bool, std::string> read_bool<J>(const J&);              \
    template std::expected<std::int64_t, std::string> read_i64<J>(const J&);       \
    template std::expected<std::int32_t, std::string> read_i32<J>(const J&);       \
    template std::expected<std::uint16_t, std::string> read_u16<J>(const J&);      \
    template std::expected<double, std::string> read_f64<J>(const J&);
WENDREL_JSON_READERS(Value)
WENDREL_JSON_READERS(OrderedValue)
#undef WENDREL_JSON_READERS

// --- writing -----------------------------------------------------------------

std::string quote(std::string_view s) {
    return quoted(s, [](std::string& out, unsigned char c) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    });
}

std::string format_number(double v) {
    if (!std::isfinite(v)) return "null";
    const Decimal d = shortest_decimal(v);
    // Worked: 1e16 gives digits "1", point 17, outside the range, so "1e16"; 1e-5 gives point -4,
    // so "0.00001"; 1.5e-7 gives point -6, so "1.5e-7".
    if (d.point > -5 && d.point <= 16) return positional(d);
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    // point - 1 restores the scientific exponent, written with no '+' and no padding.
    out += std::to_string(d.point - 1);
    return out;
}

// need_comma_ is true right after a finished value; openers and keys clear it.
void Writer::separate() {
    if (need_comma_) out_ += ',';
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    // Cleared so the first member or element gets no comma.
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    // No separate(): a closer follows its last value directly. The writer keeps no nesting stack,
    // so callers pair every begin with an end and put a key before each member value. For example,
    // begin_object, key("a"), integer(1), key("b"), null(), end_object gives {"a":1,"b":null}.
    out_ += '}';
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view k) {
    separate();
    out_ += quote(k);
    out_ += ':';
    need_comma_ = false;  // the member's value follows directly
    return *this;
}

Writer& Writer::string(std::string_view s) {
    separate();
    out_ += quote(s);
    need_comma_ = true;
    return *this;
}

Writer& Writer::integer(std::int64_t v) {
    separate();
    out_ += std::to_string(v);
    need_comma_ = true;
    return *this;
}

Writer& Writer::number(double v) {
    separate();
    out_ += format_number(v);
    need_comma_ = true;
    return *this;
}

Writer& Writer::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    need_comma_ = true;
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    separate();
    // Inserted unchecked as one value, so the text must be a complete JSON value.
    out_ += json_text;
    need_comma_ = true;
    return *this;
}

// Nullopt writes null in the value's slot, keeping the comma bookkeeping the same as for a present
// value.
Writer& Writer::string(const std::optional<std::string>& s) { return s ? string(std::string_view(*s)) : null(); }
Writer& Writer::integer(const std::optional<std::int64_t>& v) { return v ? integer(*v) : null(); }
Writer& Writer::number(const std::optional<double>& v) { return v ? number(*v) : null(); }

// With the replace handler, dump has no invalid-UTF-8 error left to throw.
std::string dump_compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
// Same replace handler as the compact form, so this cannot throw on bad UTF-8 either; key order
// comes from Value's sorted objects.
std::string dump_pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

}  // namespace wendrel::json
