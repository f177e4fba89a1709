// Service replies: parsed the way the HTTPS client parses a reply body (depth
// check, then nlohmann), then the JSON conventions (describe, the two dumps,
// the typed readers, quote and format_number) and every reader of a reply
// record: the record service's records, UserProfile, AuthApiResponse and the
// debug rendering of a body for log lines.
#include <cmath>
#include <string>

#include "features/record/records.h"
#include "fuzz_util.h"
#include "shared/api_client.h"
#include "shared/auth_api.h"
#include "shared/json.h"
#include "shared/text.h"
#include "shared/user_profile.h"

namespace {

using namespace wendrel;
namespace rec = features::record;

// Refuses empty text, and any text first_too_deep flags, before nlohmann sees it, and turns parse
// exceptions into nullopt, so every caller treats unreadable text as absent.
std::optional<json::Value> parse_reply(const std::string& text) {
    if (text.empty() || json::first_too_deep(text)) return std::nullopt;
    try {
        return json::Value::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Written text of a record must read back as the same record.
template <class T>
void round_trip(const json::Value& v) {
    // A refused record must still explain itself with a non-empty error.
    auto read = T::from_json(v);
    if (!read) {
        FUZZ_CHECK(!read.error().empty());
        return;
    }
    (void)read->debug_form();
    // After one read, writing must be stable: the written text parses, reads back to an equal
    // record and writes to the identical text again.
    const std::string written = read->write_json();
    auto again = parse_reply(written);
    FUZZ_CHECK(again.has_value());
    auto reread = T::from_json(*again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(*reread == *read);
    FUZZ_CHECK(reread->write_json() == written);
}

// The reader's result wraps an optional list. A failed read or an absent list has nothing to
// check; otherwise the list is rebuilt from each item's own written form and must read back equal.
template <class T, class Reader>
void list_round_trip(const json::Value& v, Reader reader) {
    auto read = reader(v);
    if (!read || !*read) return;
    json::Writer w;
    w.begin_array();
    for (const T& item : **read) w.raw(item.write_json());
    w.end_array();
    auto again = parse_reply(w.text());
    FUZZ_CHECK(again.has_value());
    auto reread = reader(*again);
    FUZZ_CHECK(reread.has_value() && reread->has_value());
    FUZZ_CHECK(**reread == **read);
}

void typed_readers(const json::Value& v) {
    const auto s = json::read_string(v);
    // Succeeds exactly for JSON strings, and for no other kind.
    FUZZ_CHECK(s.has_value() == v.is_string());
    if (s) {
        // quote keeps valid UTF-8 as it is, so the text reads back unchanged.
        auto quoted = parse_reply(json::quote(*s));
        FUZZ_CHECK(quoted && quoted->is_string() && quoted->get<std::string>() == *s);
    }
    FUZZ_CHECK(json::read_bool(v).has_value() == v.is_boolean());
    const auto i64 = json::read_i64(v);
    const auto i32 = json::read_i32(v);
    const auto u16 = json::read_u16(v);
    // The narrower integer readers must agree with read_i64. For example, 42 accepted by read_i32
    // must also come back from read_i64 as 42.
    if (i32) FUZZ_CHECK(i64 && *i64 == *i32);
    if (u16) FUZZ_CHECK(i64 && *i64 == *u16);
    if (i64) FUZZ_CHECK(v.is_number_integer());
    const auto f64 = json::read_f64(v);
    // Accepts every JSON number, integers included.
    FUZZ_CHECK(f64.has_value() == v.is_number());
    if (f64) {
        // Shortest digits that read back.
        const std::string n = json::format_number(*f64);
        auto back = parse_reply(n);
        FUZZ_CHECK(back && back->is_number() && back->get<double>() == *f64);
        (void)json::format_found_float(*f64);
    }
    (void)json::describe(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copied because parse_reply takes a std::string.
    const std::string text(fuzz::as_text(data, size));
    const auto parsed = parse_reply(text);
    if (!parsed) return 0;
    const json::Value& v = *parsed;

    (void)json::describe(v);
    (void)json::describe(json::OrderedValue::parse(text));
    // Both dump styles must parse back to the same value. Compact-dumping the value read from the
    // pretty text must also reproduce the compact text.
    const std::string compact = json::dump_compact(v);
    const std::string pretty = json::dump_pretty(v);
    auto from_compact = parse_reply(compact);
    auto from_pretty = parse_reply(pretty);
    FUZZ_CHECK(from_compact && *from_compact == v);
    FUZZ_CHECK(from_pretty && *from_pretty == v);
    FUZZ_CHECK(json::dump_compact(*from_pretty) == compact);

    typed_readers(v);
    // Only the direct elements of an array or object go through the typed readers, one level deep.
    if (v.is_structured()) {
        for (const auto& e : v) typed_readers(e);
    }

    // Every record type is tried on every input. Most inputs are refused, which round_trip accepts
    // as long as an error message is given.
    round_trip<rec::RecordApiResponse>(v);
    round_trip<rec::RecordResponse>(v);
    round_trip<rec::HistoryResponse>(v);
    round_trip<rec::HistoryRecord>(v);
    round_trip<rec::WorkStatus>(v);
    round_trip<rec::CategoryResponse>(v);
    round_trip<rec::Category>(v);
    // The list readers are passed as function pointers and called with the value.
    list_round_trip<rec::Category>(v, &rec::Category::list_from_json);
    list_round_trip<rec::HistoryRecord>(v, &rec::HistoryRecord::list_from_json);
    (void)rec::RecordApiResponse::outcome_to_reply(rec::RecordApiResponse::from_json(v));
    (void)rec::CategoryResponse::outcome_to_reply(rec::CategoryResponse::from_json(v));

    // A profile must read back equal both from its JSON text and from its JSON value.
    if (auto profile = shared::UserProfile::read(v)) {
        auto again = parse_reply(profile->to_json_text());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(shared::UserProfile::read(*again) == *profile);
        FUZZ_CHECK(shared::UserProfile::read(profile->to_json_value()) == *profile);
    }

    const shared::AuthApiResponse auth = shared::AuthApiResponse::read(v);
    // Any input that is not an object must read as a default-constructed response.
    if (!v.is_object()) FUZZ_CHECK(auth == shared::AuthApiResponse{});
    if (auth.user) (void)auth.user->to_json_text();

    (void)shared::debug_redacted(v);
    return 0;
}
