// What every route of the stand-in shares: the state behind one mutex, its
// file, the secrets log, and what lives in memory only (sign-in attempts,
// codes, Google access tokens). Routes take an Incoming and give a Reply, so
// they know nothing of the server library.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol.h"
#include "state.h"

namespace wendrel::standin {

struct Incoming {
    std::string path;    // as sent, without the query
    std::string query;   // raw, without "?"
    std::string bearer;  // of "Authorization: Bearer …"; empty when none
    std::string body;
    std::string id;      // the {id} of the path, when the route has one
};

struct Reply {
    int status = 200;
    std::string body;  // none: no Content-Type either
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(int status, const nlohmann::ordered_json& body);

// Appends each secret on its own line (file 0600), for tests that look for
// them where they must not be. Off without a path.
class SecretsLog {
public:
    SecretsLog() = default;
    ~SecretsLog();
    SecretsLog(const SecretsLog&) = delete;
    SecretsLog& operator=(const SecretsLog&) = delete;
    std::expected<void, std::string> open(const std::string& path);
    void note(std::string_view secret) const;

private:
    int fd_ = -1;
};

struct SignInAttempt {
    std::string redirect_uri;
    std::string code_verifier;
    std::chrono::steady_clock::time_point made;
};

struct SignInCode {
    std::string state;
    bool used = false;
    std::chrono::steady_clock::time_point made;
};

struct GoogleAccess {
    std::string user_id;
    std::chrono::steady_clock::time_point ends;
};

struct Context {
    std::mutex mutex;  // around everything below
    State state;
    StateFile file;
    SecretsLog secrets;
    std::string public_base;  // "https://127.0.0.1:<port>"
    std::string demo_user_id;  // who signs in on the consent page
    std::map<std::string, SignInAttempt> attempts;  // by state
    std::map<std::string, SignInCode> codes;        // by code
    std::map<std::string, GoogleAccess, std::less<>> google_tokens;

    explicit Context(StateFile f) : file(std::move(f)) {}
    // Writes the state file; false (and a line on stderr) when it cannot.
    bool persist();
};

// A JSON object body; anything else reads as an empty object.
nlohmann::json object_body(const Incoming& in);
// A member's text; nullopt when absent or not text.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name);

// The token's claims when it is signed with the state's key and not expired.
std::optional<ServiceTokenClaims> live_service_token(const Context& context, std::string_view token);

// What the stand-in answers when the state could not be saved.
Reply not_saved();

}  // namespace wendrel::standin
