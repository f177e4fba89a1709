#include "state.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "files.h"
#include "protocol.h"

namespace wendrel::standin {
namespace {

using Json = nlohmann::json;
// The file keeps its members in the order written, for a reader of it.
using OrderedJson = nlohmann::ordered_json;

// Written by to_json_text and matched exactly by read_state, so a file with any other value is
// refused as "an unknown format".
constexpr int kFormat = 1;

// Writes an empty optional as JSON null and otherwise the value itself, which is what
// optional_text and the null checks in read_state accept back.
OrderedJson optional_json(const auto& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }

// Thrown only inside from_json_text, which turns it into its error.
struct Bad {
    // Built only from member names and fixed words, so the error never carries the file's own
    // text.
    std::string what;
};

// Callers run object_of first, so this lookup is always made on an object; an absent member throws
// "missing <name>".
const Json& member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) throw Bad{std::string("missing ") + name};
    return *it;
}

std::string text(const Json& object, const char* name) {
    const Json& v = member(object, name);
    if (!v.is_string()) throw Bad{std::string(name) + " is not text"};
    return v.get<std::string>();
}

// A float such as 3.0 fails is_number_integer and is refused, even though its value is whole.
std::int64_t integer(const Json& object, const char* name) {
    const Json& v = member(object, name);
    if (!v.is_number_integer()) throw Bad{std::string(name) + " is not a whole number"};
    return v.get<std::int64_t>();
}

// An absent member and an explicit null both give nullopt; any other non-string value throws.
std::optional<std::string> optional_text(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Bad{std::string(name) + " is not text"};
    return it->get<std::string>();
}

const Json& array(const Json& object, const char* name) {
    const Json& v = member(object, name);
    if (!v.is_array()) throw Bad{std::string(name) + " is not a list"};
    return v;
}

const Json& object_of(const Json& v, const char* what) {
    if (!v.is_object()) throw Bad{std::string(what) + " is not an object"};
    return v;
}

// Every member is checked in turn, and the first fault throws Bad, so one bad entry refuses the
// whole file.
State read_state(const Json& root) {
    object_of(root, "the state");
    if (integer(root, "format") != kFormat) throw Bad{"an unknown format"};
    State s;
    const auto key = from_base64url(text(root, "signing_key"));
    // The text must decode as base64url and give at least 32 bytes.
    if (!key || key->size() < 32) throw Bad{"signing_key is not a key"};
    s.signing_key = *key;
    for (const Json& u : array(root, "users")) {
        object_of(u, "a user");
        User user{text(u, "id"), text(u, "email"), text(u, "name"), text(u, "picture")};
        // A user whose id repeats replaces the earlier entry, and the last one read is kept.
        s.users[user.id] = std::move(user);
    }
    // Each user record only has to be an object; its members are kept as they are, unchecked.
    for (const auto& [id, record] : object_of(member(root, "user_records"), "user_records").items())
        s.user_records[id] = object_of(record, "a user record");
    for (const Json& t : array(root, "refresh_tokens")) {
        object_of(t, "a refresh token");
        // A token that repeats keeps the user id from its last entry.
        s.refresh_tokens[text(t, "token")] = text(t, "user_id");
    }
    for (const Json& c : array(root, "categories")) {
        object_of(c, "a category");
        s.categories.push_back({integer(c, "id"), text(c, "user_id"), text(c, "name"), optional_text(c, "color"),
                                integer(c, "sort_order"), text(c, "category_type"), optional_text(c, "unit"),
                                text(c, "created_at"), text(c, "updated_at")});
    }
    for (const Json& r : array(root, "records")) {
        object_of(r, "a record");
        Record record;
        record.id = integer(r, "id");
        record.user_id = text(r, "user_id");
        record.user_name = text(r, "user_name");
        record.action = text(r, "action");
        if (const auto it = r.find("category_id"); it != r.end() && !it->is_null())
            record.category_id = integer(r, "category_id");
        record.memo = text(r, "memo");
        if (const auto it = r.find("value"); it != r.end() && !it->is_null()) {
            // Integers are also accepted here and stored as doubles, so 5 reads as 5.0.
            if (!it->is_number()) throw Bad{"value is not a number"};
            record.value = it->get<double>();
        }
        record.slack_user_id = optional_text(r, "slack_user_id");
        record.datetime = text(r, "datetime");
        // The file does not store `at`; it is parsed again from datetime on each load, and a
        // datetime that does not parse refuses the file.
        const auto at = parse_rfc3339(record.datetime);
        if (!at) throw Bad{"a record's datetime does not read"};
        record.at = *at;
        record.created_at = text(r, "created_at");
        record.updated_at = text(r, "updated_at");
        s.records.push_back(std::move(record));
    }
    // Never give out an id twice, whatever the counters say.
    s.next_category_id = integer(root, "next_category_id");
    s.next_record_id = integer(root, "next_record_id");
    // If the file says next_category_id is 3 but holds a category with id 7, the counter becomes
    // 8.
    for (const Category& c : s.categories) s.next_category_id = std::max(s.next_category_id, c.id + 1);
    for (const Record& r : s.records) s.next_record_id = std::max(s.next_record_id, r.id + 1);
    return s;
}

// "20270101T000000Z", and a count after it when that name is taken.
std::filesystem::path broken_name(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The stamp is in UTC, to the second.
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path aside = path.string() + ".broken-" + stamp;
    std::error_code ec;
    // A second failed load in the same second gives ".broken-<stamp>-2", then "-3". If exists
    // reports an error, it returns false and that name is used.
    for (int n = 2; std::filesystem::exists(aside, ec); ++n)
        aside = path.string() + ".broken-" + stamp + "-" + std::to_string(n);
    return aside;
}

}  // namespace

nlohmann::ordered_json category_json(const Category& c) {
    return {{"id", c.id},
            {"user_id", c.user_id},
            {"name", c.name},
            {"color", optional_json(c.color)},
            {"sort_order", c.sort_order},
            {"category_type", c.type},
            {"unit", optional_json(c.unit)},
            {"created_at", c.created_at},
            {"updated_at", c.updated_at}};
}

std::string to_json_text(const State& s) {
    // The members are written in the order they are added: format and signing_key first, the
    // records last.
    OrderedJson root = {{"format", kFormat}, {"signing_key", base64url(s.signing_key)}};
    OrderedJson users = OrderedJson::array();
    // std::map iterates in key order, so users are written sorted by id and refresh tokens by
    // token text.
    for (const auto& [id, u] : s.users)
        users.push_back({{"id", u.id}, {"email", u.email}, {"name", u.name}, {"picture", u.picture}});
    root["users"] = std::move(users);
    OrderedJson user_records = OrderedJson::object();
    for (const auto& [id, record] : s.user_records) user_records[id] = record;
    root["user_records"] = std::move(user_records);
    OrderedJson tokens = OrderedJson::array();
    for (const auto& [token, user] : s.refresh_tokens) tokens.push_back({{"token", token}, {"user_id", user}});
    root["refresh_tokens"] = std::move(tokens);
    root["next_category_id"] = s.next_category_id;
    root["next_record_id"] = s.next_record_id;
    OrderedJson categories = OrderedJson::array();
    for (const Category& c : s.categories) categories.push_back(category_json(c));
    root["categories"] = std::move(categories);
    OrderedJson records = OrderedJson::array();
    for (const Record& r : s.records) {
        records.push_back({{"id", r.id},
                           {"user_id", r.user_id},
                           {"user_name", r.user_name},
                           {"action", r.action},
                           {"category_id", optional_json(r.category_id)},
                           {"memo", r.memo},
                           {"value", optional_json(r.value)},
                           {"slack_user_id", optional_json(r.slack_user_id)},
                           {"datetime", r.datetime},
                           {"created_at", r.created_at},
                           {"updated_at", r.updated_at}});
    }
    root["records"] = std::move(records);
    // Indented by one space, with a closing newline.
    return root.dump(1) + "\n";
}

std::expected<State, std::string> from_json_text(const std::string& text) {
    // With exceptions off, a syntax error gives a discarded value instead of throwing.
    const Json root = Json::parse(text, nullptr, /*allow_exceptions*/ false);
    if (root.is_discarded()) return std::unexpected(std::string("not JSON"));
    try {
        return read_state(root);
    } catch (const Bad& bad) {
        return std::unexpected(bad.what);
    } catch (const Json::exception&) {
        // Its message may quote the file; the kind of fault is enough.
        return std::unexpected(std::string("a member of the wrong kind"));
    }
}

std::expected<std::optional<State>, std::string> StateFile::load() const {
    const auto text = read_if_present(path_);
    if (!text) return std::unexpected(text.error());
    // No file at all is not an error; the caller gets an empty state.
    if (!*text) return std::optional<State>{};
    auto state = from_json_text(**text);
    if (state) return std::optional<State>(std::move(*state));

    const auto aside = broken_name(path_);
    std::error_code ec;
    std::filesystem::rename(path_, aside, ec);
    // If the rename fails, the unreadable file stays at path_ and load returns an error instead of
    // an empty state.
    if (ec) return std::unexpected("cannot move the unreadable " + path_.string() + " aside: " + ec.message());
    std::fprintf(stderr, "wendrel-standin: %s does not read (%s); kept as %s, starting afresh\n", path_.c_str(),
                 state.error().c_str(), aside.c_str());
    return std::optional<State>{};
}

std::expected<void, std::string> StateFile::save(const State& state) const {
    // The same 0600 mode is used on every save, whatever mode the file had before.
    return write_atomically(path_, to_json_text(state), 0600);
}

}  // namespace wendrel::standin
