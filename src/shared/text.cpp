/*
 * Byte-level text routines: a strict UTF-8 decoder step that is_valid_utf8 walks, one escaping
 * loop behind both the quoted debug form and the unquoted log form, and percent-encoding.
 * utf8_step takes any index below s.size() and always returns a length of at least 1, so a caller
 * that adds the length always moves forward. debug_option and debug_quote build on
 * append_debug_quoted, while escape_controls and append_escaped_controls share append_escaped with
 * quoting off.
 */
#include "shared/text.h"

namespace wendrel::text {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    // A byte below 0x80 is a whole character by itself.
    if (lead < 0x80) return {1, true};
    std::size_t trail;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first trailing byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead == 0xE0) {
        trail = 2, lo = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
        trail = 2, hi = 0x9F;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        trail = 2;
    } else if (lead == 0xF0) {
        trail = 3, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        trail = 3;
    } else if (lead == 0xF4) {
        trail = 3, hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= trail; ++k) {
        // A text that ends inside the character reports the k bytes seen, so "\xE2\x82" at the end
        // of the text gives {2, false}.
        if (i + k >= s.size()) return {k, false};
        const unsigned char c = byte(i + k);
        // Only the first trailing byte has the narrowed range; E0 80 80 fails at k = 1 with {1,
        // false}, and the two 80 bytes then become two more invalid steps.
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return {k, false};
    }
    return {trail + 1, true};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

namespace {

// The debug rendering's escapes; quotes and backslashes only when `quoting`.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += quoting ? "\\\"" : "\""; break;
            case '\\': out += quoting ? "\\\\" : "\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
    out += '"';
    append_escaped(out, s, true);
    out += '"';
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s, false);
    return out;
}

void append_escaped_controls(std::string& out, std::string_view s) { append_escaped(out, s, false); }

std::string debug_option(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quote(*v) + ")" : std::string("None");
}

std::string debug_quote(std::string_view s) {
    std::string out;
    append_debug_quoted(out, s);
    return out;
}

std::string percent_encode(std::string_view s, bool space_as_plus) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // The unreserved set passes through unchanged; every other byte, including bytes of
        // multi-byte characters, is encoded separately.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            // Upper-case hex of each byte, so UTF-8 "é" (C3 A9) becomes %C3%A9.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace wendrel::text
