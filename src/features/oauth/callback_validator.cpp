/*
 * Reads the browser's return to the loopback listener and judges it against the sign-in attempt's
 * pending states. parse_callback_query decodes the form-encoded query into the four fields it
 * knows. CallbackValidator keeps a map from state to registration time under one mutex:
 * register_state adds entries, validate_callback checks a query and consumes its state, and
 * result_of turns the outcome into the CallbackResult for the waiting task. A state must therefore
 * be registered before its callback arrives to be accepted.
 */
#include "features/oauth/callback_validator.h"

#include <chrono>

#include "shared/log.h"
#include "shared/text.h"

namespace wendrel::features::oauth {
namespace {

constexpr std::string_view kTarget = kValidatorTarget;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Returns -1 for a non-hex character, which the caller uses to reject a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One key or value of a form-encoded query, decoded to UTF-8.
std::string decode_component(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            bytes += c;  // a malformed escape stays as written
        }
    }
    // Decoded escapes can form bytes that are not UTF-8. When they do, each step utf8_step marks
    // invalid is replaced by one kReplacement, and valid sequences are copied as they are.
    if (text::is_valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const text::Utf8Step step = text::utf8_step(bytes, i);
        if (step.valid) out.append(bytes, i, step.length);
        else out += kReplacement;
        i += step.length;
    }
    return out;
}

}  // namespace

std::optional<std::string> CallbackQuery::* CallbackQuery::field_from_name(std::string_view key) {
    if (key == "code") return &CallbackQuery::code;
    if (key == "state") return &CallbackQuery::state;
    if (key == "error") return &CallbackQuery::error;
    if (key == "error_description") return &CallbackQuery::error_description;
    return nullptr;
}

std::expected<CallbackQuery, std::string> parse_callback_query(std::string_view query) {
    CallbackQuery out;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pieces, as in "a&&b" or a trailing '&', are skipped.
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // The key is decoded before lookup, so "%63ode" names code. Unknown keys are ignored, even
        // when repeated.
        const std::string key = decode_component(piece.substr(0, eq));
        const auto field = out.field_from_name(key);
        if (!field) continue;
        // Any earlier value counts, even an empty one, so "code=&code=x" fails.
        if (out.*field) return std::unexpected("duplicate field `" + key + "`");
        out.*field = eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1));
    }
    return out;
}

std::string_view name_of(CallbackValidationError kind) {
    switch (kind) {
        case CallbackValidationError::AccessDenied: return "AccessDenied";
        case CallbackValidationError::InvalidRequest: return "InvalidRequest";
        case CallbackValidationError::InvalidState: return "InvalidState";
        case CallbackValidationError::ExpiredState: return "ExpiredState";
        case CallbackValidationError::MissingCode: return "MissingCode";
        case CallbackValidationError::Unknown: return "Unknown";
    }
    return "Unknown";
}

void CallbackValidator::register_state(const std::string& state) {
    // The time is read before taking the lock, so the clock is never called while the mutex is
    // held.
    const time::TimePoint now = clock_();
    std::lock_guard lock(mutex_);
    pending_states_[state] = now;
    log::info(kTarget, "新しいstateパラメータを登録しました: " + state);
}

std::expected<CallbackValidator::Accepted, CallbackValidator::Refused> CallbackValidator::validate_callback(
    const CallbackQuery& query) {
    using Kind = CallbackValidationError;
    if (query.error) {
        const std::string& error = *query.error;
        Refused refused{Kind::Unknown, {}};
        if (error == "access_denied") {
            refused = {Kind::AccessDenied, "ユーザーによって認証がキャンセルされました"};
        } else if (error == "invalid_request") {
            refused = {Kind::InvalidRequest, "認証リクエストが無効です"};
        } else {
            // Only an unrecognised error text carries the browser's description in its message,
            // with fixed text in its place when there is none.
            refused.message = "OAuth認証エラー: " + error + " - " + query.error_description.value_or("詳細不明");
        }
        log::error(kTarget, "OAuth認証エラー: " + error + " - " +
                                text::debug_option(query.error_description));
        // is_pending takes mutex_ itself. Since std::mutex is not recursive, it is called here
        // outside any lock, and the state is only looked at, not consumed.
        refused.for_this_attempt = is_pending(query.state);
        return std::unexpected(std::move(refused));
    }
    if (!query.code || query.code->empty()) {
        log::warn(kTarget, "認証コードが不足しています");
        return std::unexpected(Refused{Kind::MissingCode, "認証コードが含まれていません", is_pending(query.state)});
    }
    if (!query.state || query.state->empty()) {
        log::warn(kTarget, "stateパラメータが不足しています");
        // Not marked for this attempt, because without a state there is nothing to tie the request
        // to.
        return std::unexpected(Refused{Kind::InvalidState, "stateパラメータが含まれていません"});
    }

    const std::string& state = *query.state;
    std::optional<Refused> refused;
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_states_.find(state);
        if (it == pending_states_.end()) {
            log::warn(kTarget, "無効なstateパラメータです: " + state);
            refused = Refused{Kind::InvalidState, "無効なstateパラメータです"};
        } else {
            const auto registered = it->second;
            // The state is removed before its age is checked, so a second callback with the same
            // state is refused as InvalidState even when the first was expired.
            pending_states_.erase(it);
            // Whole seconds, truncated; a clock set back (negative age) still accepts.
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - registered).count();
            if (elapsed >= kMaxAgeSeconds) {
                log::warn(kTarget, "stateパラメータが期限切れです: " + state + " (" + std::to_string(elapsed / 60) +
                                       "分経過)");
                refused = Refused{Kind::ExpiredState, "stateパラメータが期限切れです", true};
            } else {
                log::info(kTarget, "stateパラメータの検証が成功しました: " + state);
            }
        }
    }
    // The failure is logged after the lock is released, so the mutex is held only for the lookup
    // and removal.
    if (refused) {
        log::warn(kTarget, "stateパラメータの検証に失敗しました: " + std::string(name_of(refused->kind)));
        return std::unexpected(std::move(*refused));
    }
    log::info(kTarget, "コールバック検証が成功しました");
    return Accepted{*query.code, state};
}

bool CallbackValidator::is_pending(const std::optional<std::string>& state) {
    // A missing or empty state is never pending, and the lock is not taken for it.
    if (!state || state->empty()) return false;
    std::lock_guard lock(mutex_);
    return pending_states_.contains(*state);
}

CallbackResult CallbackValidator::result_of(const CallbackQuery& query,
                                            const std::expected<Accepted, Refused>& outcome) {
    if (outcome) return {true, std::nullopt, outcome->code, outcome->state, std::nullopt};
    const auto kind = outcome.error().kind;
    CallbackResult r{false, outcome.error().message, std::nullopt, std::nullopt, kind};
    switch (kind) {
        case CallbackValidationError::AccessDenied:
        case CallbackValidationError::InvalidRequest:
        case CallbackValidationError::Unknown: break;  // an error from the browser: neither
        // MissingCode sends the state back as received, even when it is empty. InvalidState and
        // ExpiredState send back the code as received, and the state only when it is not empty.
        case CallbackValidationError::MissingCode: r.state = query.state; break;
        case CallbackValidationError::InvalidState:
        case CallbackValidationError::ExpiredState:
            r.code = query.code;
            // Absent when the state itself was missing or empty.
            if (query.state && !query.state->empty()) r.state = query.state;
            break;
    }
    return r;
}

}  // namespace wendrel::features::oauth
