// The browser's return to the loopback listener: reading its query, checking
// the state against the attempt's pending states, and the result handed to
// the waiting sign-in task.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/time.h"

namespace wendrel::features::oauth {

inline constexpr std::string_view kValidatorTarget = "tidewell_lib::features::oauth::callback_validator";

// The query of GET /callback. A key given with an empty value is present
// with the empty text.
struct CallbackQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> error_description;

    // The member a decoded key names, or null for keys the query ignores.
    std::optional<std::string> CallbackQuery::* field_from_name(std::string_view key);

    bool operator==(const CallbackQuery&) const = default;
};

// Reads the text after "?" (form encoding: '&' between pairs, the first '='
// splits, '+' is a space, %XX decoded in keys and values, a malformed escape
// stays as written, bytes that are not UTF-8 become U+FFFD). A key of the four
// given twice fails with "duplicate field `<key>`".
std::expected<CallbackQuery, std::string> parse_callback_query(std::string_view query);

enum class CallbackValidationError { AccessDenied, InvalidRequest, InvalidState, ExpiredState, MissingCode, Unknown };
std::string_view name_of(CallbackValidationError kind);

// What the route hands to the waiting sign-in task; never written anywhere.
struct CallbackResult {
    bool success = false;
    std::optional<std::string> error_message;  // exactly when !success
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<CallbackValidationError> error_kind;
};

// The states one sign-in attempt may still see come back, each accepted at
// most once and only within 660 seconds of its registration.
class CallbackValidator {
public:
    using Clock = std::function<time::TimePoint()>;
    static constexpr std::int64_t kMaxAgeSeconds = 660;

    explicit CallbackValidator(Clock clock = time::now) : clock_(std::move(clock)) {}

    // A state given again gets the new time.
    void register_state(const std::string& state);

    struct Accepted {
        std::string code;
        std::string state;
    };
    struct Refused {
        CallbackValidationError kind;
        std::string message;
        // It named a state this attempt is waiting for: the browser's answer
        // to this attempt (a refusal, a missing code, an expired state), not
        // a stray request from anyone who found the port.
        bool for_this_attempt = false;
    };
    // The checks in their order: an error from the browser, the code, the
    // state's presence, then its lookup (which removes it, fresh or not). An
    // error or a missing code only asks whether the state is pending: it
    // stays registered.
    std::expected<Accepted, Refused> validate_callback(const CallbackQuery& query);

    // The CallbackResult of an outcome of validate_callback for `query`.
    static CallbackResult result_of(const CallbackQuery& query, const std::expected<Accepted, Refused>& outcome);

private:
    bool is_pending(const std::optional<std::string>& state);

    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, time::TimePoint> pending_states_;
};

}  // namespace wendrel::features::oauth
