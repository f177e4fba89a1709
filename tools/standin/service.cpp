/*
 * Implements the pieces every route uses: JSON replies, the append-only secrets log, saving state,
 * reading request bodies, and checking service tokens against the state's signing key. persist and
 * live_service_token both read the Context's state, so callers hold its mutex around them, as
 * as_user does.
 */
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wendrel::standin {

Reply json_reply(int status, const nlohmann::ordered_json& body) {
    return Reply{status, body.dump(), "application/json", {}};
}

SecretsLog::~SecretsLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> SecretsLog::open(const std::string& path) {
    // O_APPEND puts each write at the current end of the file, and the mode 0600 applies only when
    // the file is created.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
    return {};
}

void SecretsLog::note(std::string_view secret) const {
    if (fd_ < 0 || secret.empty()) return;
    // One write per line: lines from several threads never interleave.
    const std::string line = std::string(secret) + "\n";
    // A short or failed write is reported on stderr but not retried.
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fputs("wendrel-standin: cannot append to the secrets log\n", stderr);
}

bool Context::persist() {
    const auto saved = file.save(state);
    if (!saved) std::fprintf(stderr, "wendrel-standin: state not saved: %s\n", saved.error().c_str());
    return saved.has_value();
}

nlohmann::json object_body(const Incoming& in) {
    nlohmann::json body = nlohmann::json::parse(in.body, nullptr, /*allow_exceptions*/ false);
    // A body that does not parse, or parses to something other than an object, reads as {}, so
    // member lookups simply find nothing.
    return body.is_object() ? body : nlohmann::json::object();
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<ServiceTokenClaims> live_service_token(const Context& context, std::string_view token) {
    auto claims = signed_claims(token, context.state.signing_key);
    // A token with an empty sub is refused, since every route scopes data by it.
    if (!claims || claims->sub.empty()) return std::nullopt;
    // A token whose exp equals the current whole second already counts as expired.
    if (claims->exp <= std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) return std::nullopt;
    return claims;
}

Reply not_saved() {
    return json_reply(500, {{"success", false}, {"message", "状態を保存できませんでした"}, {"error", "STATE_NOT_SAVED"}});
}

}  // namespace wendrel::standin
