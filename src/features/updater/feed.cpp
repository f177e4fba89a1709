/*
 * Builds the update feed's request address and works out what a feed reply means. fill_endpoint
 * scans the endpoint template for doubled braces around one of three names and puts in
 * percent-encoded values. read_feed_reply checks the HTTP status and parses the body without
 * exceptions. It then reads the version, the optional notes and an RFC 3339 pub_date, and takes
 * url and signature either from the top level or from the platforms table entry for this build.
 * The helpers in the anonymous namespace report failures as error texts through std::expected, and
 * each failure is passed straight up as the reply's reason.
 */
#include "features/updater/feed.h"

#include <nlohmann/json.hpp>

#include <array>

#include "shared/api_client.h"
#include "shared/text.h"

namespace wendrel::features::updater {
namespace {

// The length check comes first, so indexing at+1 and at+2 is always in bounds; only the characters
// of s are lowered, so callers must pass hi and lo in lowercase.
bool hex_pair_is(std::string_view s, std::size_t at, char hi, char lo) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return at + 3 <= s.size() && s[at] == '%' && lower(s[at + 1]) == hi && lower(s[at + 2]) == lo;
}

// Length of a brace ("{" or "%7B"; "}" or "%7D") at `at`, or 0.
std::size_t brace_at(std::string_view s, std::size_t at, bool open) {
    if (at < s.size() && s[at] == (open ? '{' : '}')) return 1;
    if (hex_pair_is(s, at, '7', open ? 'b' : 'd')) return 3;
    return 0;
}

// Reads exactly n decimal digits into value and fails on short input or any non-digit; on failure
// value may hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Optional text member: absent and null are the same.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& obj,
                                                                     const char* name) {
    const auto it = obj.find(name);
    // A member that is missing, or present as null, both give nullopt; any other non-string type
    // is an error naming the member.
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(std::string(name) + " が文字列ではありません");
    return it->get<std::string>();
}

std::expected<std::string, std::string> required_text(const nlohmann::json& obj, const char* name,
                                                      std::string_view where) {
    auto value = optional_text(obj, name);
    if (!value) return std::unexpected(value.error());
    // An empty string counts as missing, so the error text, built from `where` and the member
    // name, is the same for "" and for an absent member.
    if (!*value || (*value)->empty())
        return std::unexpected(std::string(where) + "に " + name + " がありません");
    return std::move(**value);
}

}  // namespace

// Chosen at compile time; the target is always "linux", and a build for any other architecture
// fails.
Platform this_platform() {
#if defined(__x86_64__)
    return {"linux", "x86_64"};
#elif defined(__aarch64__)
    return {"linux", "aarch64"};
#else
#error "no update platform for this architecture"
#endif
}

// Example: at "{{target}}", o1 and o2 are 1, the name matches, c1 and c2 are 1, and i moves past
// all 10 characters; "%7B%7Btarget%7D%7D" gives 3 for each brace. Each brace is checked on its
// own, so mixed forms such as "{%7Btarget}}" also match. Inserted values are not scanned again.
std::string fill_endpoint(std::string_view templ, const Platform& platform, std::string_view current_version) {
    const std::array<std::pair<std::string_view, std::string>, 3> values{{
        {"current_version", text::percent_encode(current_version)},
        {"target", text::percent_encode(platform.target)},
        {"arch", text::percent_encode(platform.arch)},
    }};
    std::string out;
    std::size_t i = 0;
    while (i < templ.size()) {
        bool replaced = false;
        if (const auto o1 = brace_at(templ, i, true)) {
            if (const auto o2 = brace_at(templ, i + o1, true)) {
                const std::size_t name_at = i + o1 + o2;
                for (const auto& [name, value] : values) {
                    if (templ.substr(name_at, name.size()) != name) continue;
                    const std::size_t c1 = brace_at(templ, name_at + name.size(), false);
                    const std::size_t c2 = c1 ? brace_at(templ, name_at + name.size() + c1, false) : 0;
                    // A name without two closing braces is not replaced; the next name is tried,
                    // and if none matches, the single character at i is copied and scanning
                    // resumes one character later.
                    if (!c2) continue;
                    out += value;
                    i = name_at + name.size() + c1 + c2;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(templ[i++]);
    }
    return out;
}

bool is_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // digits checks its own bounds, and once the size is at least 20, every fixed index up to 19
    // used below is valid.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return false;
    }
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The table allows February 29, and the leap rule below rejects it in other years: 1900-02-29
    // fails (divisible by 100 but not 400), while 2000-02-29 passes.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    // A second of 60 is accepted so that a leap second is valid.
    if (hour > 23 || minute > 59 || second > 60) return false;
    std::size_t at = 19;
    // A fraction must have at least one digit; "12:00:00.Z" is rejected.
    if (s[at] == '.') {
        const std::size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == start) return false;
    }
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
    int oh, om;
    // The offset must be exactly six characters, as in "+09:00", and end the string; the size test
    // runs first, so the later indexes are in bounds.
    return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, oh) && s[at + 3] == ':' &&
           digits(s, at + 4, 2, om) && oh <= 23 && om <= 59;
}

std::expected<std::optional<Release>, std::string> read_feed_reply(int status, std::string_view body,
                                                                   const Platform& platform,
                                                                   const Version& current) {
    // 204 means no update, and the body is not read at all.
    if (status == 204) return std::nullopt;
    if (status < 200 || status > 299)
        return std::unexpected("フィードが失敗のステータスを返しました: " + shared::status_with_reason(status));

    // With the callback set to nullptr and exceptions off, bad JSON gives a discarded value
    // instead of throwing.
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded()) return std::unexpected(std::string("フィードの応答が JSON ではありません"));
    if (!reply.is_object()) return std::unexpected(std::string("フィードの応答が JSON オブジェクトではありません"));

    Release release;
    auto version_text = required_text(reply, "version", "フィードの応答");
    if (!version_text) return std::unexpected(version_text.error());
    const auto version = parse_version(*version_text);
    if (!version) return std::unexpected("バージョンを読めません: " + *version_text);
    // Stores the parsed version's own text form rather than the raw member.
    release.version = version->text();

    auto notes = optional_text(reply, "notes");
    if (!notes) return std::unexpected(notes.error());
    release.notes = std::move(*notes);
    auto pub_date = optional_text(reply, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    if (*pub_date && !is_rfc3339(**pub_date))
        return std::unexpected("pub_date が RFC 3339 の日時ではありません: " + **pub_date);
    release.pub_date = std::move(*pub_date);

    // Either one package for every platform at the top, or a table by platform.
    const nlohmann::json* entry = &reply;
    std::string where = "フィードの応答";
    // When platforms is present, the top-level url and signature are ignored. The entry under a
    // key such as "linux-x86_64" must be an object, and later errors name that entry through
    // `where`.
    if (const auto platforms = reply.find("platforms"); platforms != reply.end()) {
        if (!platforms->is_object()) return std::unexpected(std::string("platforms がオブジェクトではありません"));
        const auto it = platforms->find(platform.key());
        if (it == platforms->end() || !it->is_object())
            return std::unexpected("platforms に " + platform.key() + " のエントリがありません");
        entry = &*it;
        where = "platforms の " + platform.key() + " ";
    }
    auto url = required_text(*entry, "url", where);
    if (!url) return std::unexpected(url.error());
    if (!url->starts_with("https://")) return std::unexpected("パッケージの url が https ではありません: " + *url);
    auto signature = required_text(*entry, "signature", where);
    if (!signature) return std::unexpected(signature.error());
    release.url = std::move(*url);
    release.signature = std::move(*signature);

    // An equal version, like an older one, gives nullopt.
    if (!(*version > current)) return std::nullopt;
    return release;
}

}  // namespace wendrel::features::updater
