// Small text helpers shared across modules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel::text {

// One step through UTF-8 text from byte `i`: the bytes of a well-formed
// character, or of the longest ill-formed prefix that becomes one U+FFFD
// (the "maximal subpart" rule, so a truncated character costs one replacement).
struct Utf8Step {
    std::size_t length;
    bool valid;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// A text in a debug rendering: double-quoted, with \" \\ \n \r \t \0 and
// \u{..} for the other control characters; everything else as it is.
std::string debug_quote(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);
// An optional text in the debug rendering: Some("...") or None.
std::string debug_option(const std::optional<std::string>& v);

// Percent-encoding of every byte but the unreserved A-Z a-z 0-9 - . _ ~
// (a URL path segment or query value); with `space_as_plus`, a space becomes
// "+" as in application/x-www-form-urlencoded.
std::string percent_encode(std::string_view s, bool space_as_plus = false);

// A text from outside for a log line: control characters written as in the
// debug rendering (\n, \u{1b}, ...), so it cannot start a line of its own
// or drive a terminal; everything else as it is, without quotes.
std::string escape_controls(std::string_view s);
void append_escaped_controls(std::string& out, std::string_view s);

}  // namespace wendrel::text
