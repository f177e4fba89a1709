// Reading a call's arguments by key, with the bridge's error texts.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/command_table.h"
#include "shared/json.h"
#include "shell/invoke.h"

namespace wendrel::bridge {

// One read argument. Optional kinds that are absent or null hold monostate;
// records hold the reader's value.
using ArgValue = std::variant<std::monostate, std::string, std::int64_t, std::int32_t, double, std::uint16_t,
                              std::any, shell::AppHandle>;

// A record argument's own reader: the record (in a std::any) or its error text.
using RecordReader = std::function<std::expected<std::any, std::string>(const json::Value&)>;

// The readers for UserConfig, OAuthConfig and UserProfile arguments. A kind
// without a reader fails to read (its commands are not routed then).
struct RecordReaders {
    RecordReader user_config;
    RecordReader oauth_config;
    RecordReader user_profile;
};

// The arguments of `command` from the message, in order; at the first failure,
// the call's error text: "invalid args `{key}` for command `{name}`: {reason}".
std::expected<std::vector<ArgValue>, std::string> read_args(const CommandSpec& command, const shell::InvokeMessage& message,
                                                            const RecordReaders& readers);

// Writes a read argument as JSON, for test echoes and diagnostics: absent as
// null, the application handle as "app", a record as its text when it is one,
// else "record".
void write_arg(json::Writer& w, const ArgValue& arg);

}  // namespace wendrel::bridge
