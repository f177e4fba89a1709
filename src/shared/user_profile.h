// The signed-in Google user, shared by the sign-in, session and account code.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shared/json.h"

namespace wendrel::shared {

struct UserProfile {
    std::string id;
    std::string email;
    std::string name;  // display name
    std::optional<std::string> picture;
    bool verified_email = true;
    std::optional<std::string> locale;

    bool operator==(const UserProfile&) const = default;

    // Command results: the six members in the order above, absent ones as null.
    void write(json::Writer& out) const;
    std::string to_json_text() const;
    std::string write_json() const { return to_json_text(); }

    // The in-memory form (stored under `google_user_profile`, the `user` of
    // events): the same members with null for absent ones; keys sort on output.
    json::Value to_json_value() const;

    // Reads an object by member name (unknown members ignored; `picture` and
    // `locale` may be absent or null, `verified_email` absent means true) or an
    // array in member order, which may leave off `verified_email` and `locale`.
    // Errors are the JSON reader's texts and call the record "struct UserProfile".
    static std::expected<UserProfile, std::string> read(const json::Value& v);

    // The secure store's record interface.
    json::Value to_stored_json() const { return to_json_value(); }
    static std::expected<UserProfile, std::string> read_stored(const json::Value& v) { return read(v); }
};

}  // namespace wendrel::shared
