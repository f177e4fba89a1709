/*
 * JSON writing and reading of UserProfile. Reading sends each member through read_member, keyed by
 * the Member enum. The enum's order matches kMemberNames and the array layout, so the enum, the
 * names table and kMembers must change together. The reader helpers write into the profile as they
 * go and return the error text, or nullopt on success.
 */
#include "shared/user_profile.h"

namespace wendrel::shared {

namespace {

constexpr std::string_view kName = "struct UserProfile";
constexpr std::size_t kMembers = 6;
// The array form may stop after `picture`: the last two have defaults.
constexpr std::size_t kRequiredInArray = 4;

enum Member { Id, Email, Name, Picture, VerifiedEmail, Locale };
// Index i holds the name of Member i; read() relies on this to turn a name match into a Member.
constexpr std::string_view kMemberNames[kMembers] = {"id", "email", "name", "picture", "verified_email", "locale"};

std::optional<std::string> read_text(std::string& into, const json::Value& v) {
    auto s = json::read_string(v);
    if (!s) return s.error();
    into = std::move(*s);
    return std::nullopt;
}

// null is "absent"; anything else must be a string.
std::optional<std::string> read_optional_text(std::optional<std::string>& into, const json::Value& v) {
    if (v.is_null()) {
        into.reset();
        return std::nullopt;
    }
    auto s = json::read_string(v);
    if (!s) return s.error();
    into = std::move(*s);
    return std::nullopt;
}

std::optional<std::string> read_member(UserProfile& p, Member m, const json::Value& v) {
    switch (m) {
        case Id: return read_text(p.id, v);
        case Email: return read_text(p.email, v);
        case Name: return read_text(p.name, v);
        case Picture: return read_optional_text(p.picture, v);
        case VerifiedEmail: {
            // Only absence defaults to true; null is the wrong kind.
            auto b = json::read_bool(v);
            if (!b) return b.error();
            p.verified_email = *b;
            return std::nullopt;
        }
        case Locale: return read_optional_text(p.locale, v);
    }
    // Reached only for a value outside the enum, which reads nothing and reports no error.
    return std::nullopt;
}

}  // namespace

void UserProfile::write(json::Writer& out) const {
    out.begin_object();
    out.key("id").string(id);
    out.key("email").string(email);
    out.key("name").string(name);
    out.key("picture").string(picture);
    out.key("verified_email").boolean(verified_email);
    out.key("locale").string(locale);
    out.end_object();
}

std::string UserProfile::to_json_text() const {
    json::Writer w;
    write(w);
    return w.take();
}

json::Value UserProfile::to_json_value() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["email"] = email;
    v["name"] = name;
    // Absent optionals become explicit nulls, which read() turns back into absent ones, so reading
    // to_json_value() gives an equal profile.
    v["picture"] = picture ? json::Value(*picture) : json::Value(nullptr);
    v["verified_email"] = verified_email;
    v["locale"] = locale ? json::Value(*locale) : json::Value(nullptr);
    return v;
}

std::expected<UserProfile, std::string> UserProfile::read(const json::Value& v) {
    UserProfile p;
    if (v.is_object()) {
        bool present[kMembers] = {};
        // Keys come in ascending byte order; the first bad member stops the read.
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t m = 0; m < kMembers; ++m) {
                // Unknown keys match no name and are skipped. A match marks the member present
                // even when its value then fails.
                if (kMemberNames[m] != it.key()) continue;
                present[m] = true;
                if (auto err = read_member(p, static_cast<Member>(m), *it)) return std::unexpected(std::move(*err));
                break;
            }
        }
        // Only id, email and name are required: an object with just id and email fails with
        // missing_field("name"). An error in a member's value, found in the loop above, is
        // reported ahead of any missing member.
        for (Member m : {Id, Email, Name}) {
            if (!present[m]) return std::unexpected(json::missing_field(kMemberNames[m]));
        }
        return p;
    }
    if (v.is_array()) {
        const std::size_t total = v.size();
        for (std::size_t m = 0; m < total && m < kMembers; ++m) {
            // Elements are read before the length checks, so a wrong-kind element among the first
            // ones is reported ahead of a short length.
            if (auto err = read_member(p, static_cast<Member>(m), v[m])) return std::unexpected(std::move(*err));
        }
        // Three elements fail here. With four, verified_email stays true and locale stays absent;
        // with five, only locale stays absent.
        if (total < kRequiredInArray) {
            return std::unexpected(json::invalid_length(total, std::string(kName) + " with 6 elements"));
        }
        // With more than six elements, the first six have already been read, and the extra ones
        // make the whole read an error.
        if (total > kMembers) return std::unexpected(json::invalid_length(total, "fewer elements in array"));
        return p;
    }
    // Any value that is neither an object nor an array ends here.
    return std::unexpected(json::invalid_type(json::describe(v), kName));
}

}  // namespace wendrel::shared
