// The update feed's reply (read_feed_reply) and the request address
// (fill_endpoint with a fuzzed template and version).
// Input: status (decimal), NUL, current version, NUL, endpoint template, NUL, reply body.
#include <charconv>
#include <string>

#include "features/updater/feed.h"
#include "features/updater/semver.h"
#include "fuzz_util.h"

namespace {

using namespace wendrel;
namespace up = features::updater;

// Any text from_chars cannot read as a decimal leaves the status at 200. That covers empty text
// and a value past int's range. A readable prefix still counts, so "404x" gives 404.
int status_of(std::string_view s) {
    int status = 200;
    std::from_chars(s.data(), s.data() + s.size(), status);
    return status;
}

// Each '%' followed by two hex digits becomes that byte, and everything else is copied unchanged.
// So "%41b" gives "Ab", while a trailing "%4" or "%zz" stay as written. This holds because
// from_chars must consume exactly those two characters.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned byte = 0;
        if (s[i] == '%' && i + 2 < s.size() &&
            std::from_chars(s.data() + i + 1, s.data() + i + 3, byte, 16).ptr == s.data() + i + 3) {
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// True when the text holds '{', '}' or '%'. Only templates with none of these are held to the
// unchanged-text checks below.
bool has_brace(std::string_view s) {
    return s.find_first_of("{}%") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 4);
    const int status = status_of(parts[0]);
    const std::string_view current_text = parts[1];
    const std::string_view templ = parts[2];
    const std::string_view body = parts[3];
    const up::Platform platform = up::this_platform();

    // The same platform value is used for both fill_endpoint calls and for read_feed_reply.
    const std::string url = up::fill_endpoint(templ, platform, current_text);
    if (!has_brace(templ)) {
        FUZZ_CHECK(url == templ);
        // A placeholder after plain text: the value, percent-encoded, and nothing else changed.
        const std::string filled =
            up::fill_endpoint(std::string(templ) + "{{current_version}}", platform, current_text);
        FUZZ_CHECK(filled.starts_with(templ));
        const std::string_view value = std::string_view(filled).substr(templ.size());
        FUZZ_CHECK(value.find_first_of("{}") == std::string_view::npos);
        // Whatever encoding fill_endpoint applies, decoding the tail after the template must give
        // back the exact version text, with no brace left in it.
        FUZZ_CHECK(percent_decoded(value) == current_text);
    }

    // An unparsable current version falls back to 0.1.19 with empty pre-release and build, so the
    // reply is still read against a concrete version.
    const auto current = up::parse_version(current_text).value_or(up::Version{0, 1, 19, {}, {}});
    const auto reply = up::read_feed_reply(status, body, platform, current);
    // There are two outcomes without a release: an error, whose text must not be empty, or an
    // empty result when nothing is offered.
    if (!reply) {
        FUZZ_CHECK(!reply.error().empty());
        return 0;
    }
    if (!*reply) return 0;
    const up::Release& release = **reply;
    // A release may only come from a 2xx status other than 204.
    FUZZ_CHECK(status >= 200 && status <= 299 && status != 204);
    const auto offered = up::parse_version(release.version);
    FUZZ_CHECK(offered && offered->text() == release.version && *offered > current);
    FUZZ_CHECK(release.url.starts_with("https://"));
    FUZZ_CHECK(!release.signature.empty());
    if (release.pub_date) FUZZ_CHECK(up::is_rfc3339(*release.pub_date));
    return 0;
}
