/*
 * The code turns an invoke message's body into the typed values a command's spec asks for, and
 * writes such values back as JSON. read_args walks the spec in order and takes the application
 * handle straight from the message. It looks up every other key in the body object and hands it to
 * read_value, which picks a JSON reader or a record reader by kind and wraps the result through
 * lift or read_record. The first failure stops the walk and is returned wrapped by failure.
 */
#include "bridge/args.h"

#include "shell/page_policy.h"

namespace wendrel::bridge {
namespace {

using Reason = std::expected<ArgValue, std::string>;

// Naming R through in_place_type matters because ArgValue holds three integer types and a double,
// so building from the bare value could select another alternative. T is the reader's result type;
// R is the alternative stored.
template <class T, class R>
Reason lift(std::expected<T, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return ArgValue(std::in_place_type<R>, static_cast<R>(*r));
}

// An empty reader is refused before anything is read. Otherwise the reader sees the value
// converted to json::Value, and its result is kept as the std::any alternative.
Reason read_record(const RecordReader& reader, const json::OrderedValue& v) {
    if (!reader) return std::unexpected(std::string("no reader for this record"));
    auto r = reader(json::Value(v));
    if (!r) return std::unexpected(r.error());
    return ArgValue(std::in_place_type<std::any>, std::move(*r));
}

bool optional_kind(ArgKind k) {
    return k == ArgKind::OptionalText || k == ArgKind::OptionalI64 || k == ArgKind::OptionalF64 ||
           k == ArgKind::OptionalU16;
}

// For an optional kind, null becomes monostate before any reader runs. AppHandle never arrives
// here from read_args, which fills it first, so it falls through to the error text.
Reason read_value(ArgKind kind, const json::OrderedValue& v, const RecordReaders& readers) {
    if (optional_kind(kind) && v.is_null()) return ArgValue{};
    switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return lift<std::string, std::string>(json::read_string(v));
    case ArgKind::I64:
    case ArgKind::OptionalI64: return lift<std::int64_t, std::int64_t>(json::read_i64(v));
    case ArgKind::I32: return lift<std::int32_t, std::int32_t>(json::read_i32(v));
    case ArgKind::OptionalF64: return lift<double, double>(json::read_f64(v));
    case ArgKind::OptionalU16: return lift<std::uint16_t, std::uint16_t>(json::read_u16(v));
    case ArgKind::UserConfig: return read_record(readers.user_config, v);
    case ArgKind::OAuthConfig: return read_record(readers.oauth_config, v);
    case ArgKind::UserProfile: return read_record(readers.user_profile, v);
    case ArgKind::AppHandle: break;
    }
    return std::unexpected(std::string("unreadable argument kind"));
}

std::string failure(const ArgSpec& arg, const CommandSpec& command, const std::string& reason) {
    return "invalid args `" + std::string(arg.key) + "` for command `" + std::string(command.name) + "`: " + reason;
}

}  // namespace

std::expected<std::vector<ArgValue>, std::string> read_args(const CommandSpec& command, const shell::InvokeMessage& message,
                                                            const RecordReaders& readers) {
    std::vector<ArgValue> out;
    out.reserve(command.args.size());
    // get_if yields null for a bytes payload. A command whose spec holds only AppHandle, or
    // nothing, still reads in that case.
    const auto* body = std::get_if<json::OrderedValue>(&message.body);
    // Reading copies values level by level: whoever built the message, a
    // value deeper than the window lets through is refused as the window would.
    if (body && json::nests_deeper(*body)) return std::unexpected(std::string(shell::kMalformedArguments));
    for (const ArgSpec& arg : command.args) {
        if (arg.kind == ArgKind::AppHandle) {
            out.emplace_back(message.app);
            continue;
        }
        if (!body)
            return std::unexpected(failure(arg, command,
                                           "command " + std::string(command.name) + " expected a value for key " +
                                               std::string(arg.key) + " but the IPC call used a bytes payload"));
        // Only an object has members: any other body leaves every key absent.
        const json::OrderedValue* value = nullptr;
        if (body->is_object()) {
            auto it = body->find(arg.key);
            if (it != body->end()) value = &*it;
        }
        // Absent optional keys take a monostate slot, so the output keeps one value per spec
        // entry. For example, create_category without "unit" still yields five values.
        if (!value) {
            if (optional_kind(arg.kind)) {
                out.emplace_back();
                continue;
            }
            return std::unexpected(failure(
                arg, command, "command " + std::string(command.name) + " missing required key " + std::string(arg.key)));
        }
        auto read = read_value(arg.kind, *value, readers);
        if (!read) return std::unexpected(failure(arg, command, read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

// The int64, int32 and uint16 alternatives all go through integer. Only the std::any alternative
// reaches the last two branches, where a non-string record prints as "record".
void write_arg(json::Writer& w, const ArgValue& arg) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) w.null();
            else if constexpr (std::is_same_v<T, std::string>) w.string(v);
            else if constexpr (std::is_same_v<T, double>) w.number(v);
            else if constexpr (std::is_integral_v<T>) w.integer(v);
            else if constexpr (std::is_same_v<T, shell::AppHandle>) w.string("app");
            else if (const auto* text = std::any_cast<std::string>(&v)) w.string(*text);
            else w.string("record");
        },
        arg);
}

}  // namespace wendrel::bridge
