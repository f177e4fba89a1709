/*
 * Counts authentication failures for the process and reports or ends a lock-out from them.
 * record_failure and check share the count and the monotonic time of the last failure in the
 * single tracker from process(); each of the three commands calls one of its methods and wraps the
 * answer. A failure over an hour after the previous one restarts the count, the fifth clears the
 * stored Google tokens and starts a thirty-minute lock-out timed from the last failure, and
 * check() forgets a lock-out that has run out.
 */
#include "features/oauth/lockout.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "features/oauth/store_keys.h"
#include "shared/console.h"
#include "shared/json.h"
#include "shared/secure_storage.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {

namespace {

#ifdef WENDREL_TEST_HOOKS
// While set, monotonic_now() answers g_frozen_ns instead of the steady clock; the release store
// pairs with the acquire load there.
std::atomic<bool> g_frozen{false};
std::atomic<std::int64_t> g_frozen_ns{0};
#endif

constexpr std::string_view kViolationMessage =
    "セキュリティ上の理由により、一時的にログイン機能が無効化されました。30分後に再試行してください。";

// Counts three and four also say how many failures remain before the lock: 3 gives 2, 4 gives 1.
// Callers pass only counts below kLockoutThreshold, so the subtraction stays positive.
std::string failure_message(std::uint32_t n) {
    if (n >= 3) {
        return "認証に" + std::to_string(n) + "回失敗しました。あと" +
               std::to_string(AuthFailureTracker::kLockoutThreshold - n) +
               "回失敗するとアカウントが一時的にロックされます。";
    }
    return "認証に失敗しました。再試行してください。";
}

}  // namespace

MonotonicTime monotonic_now() {
#ifdef WENDREL_TEST_HOOKS
    if (g_frozen.load(std::memory_order_acquire)) {
        return MonotonicTime{std::chrono::nanoseconds{g_frozen_ns.load()}};
    }
#endif
    return std::chrono::steady_clock::now();
}

#ifdef WENDREL_TEST_HOOKS
void freeze_monotonic_clock_for_tests(MonotonicTime t) {
    g_frozen_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    g_frozen.store(true, std::memory_order_release);
}
void advance_monotonic_clock_for_tests(std::chrono::nanoseconds by) { g_frozen_ns.fetch_add(by.count()); }
void unfreeze_monotonic_clock_for_tests() { g_frozen.store(false, std::memory_order_release); }
#endif

std::string SecurityStatus::write_json() const {
    json::Writer out;
    out.begin_object().key("is_violation").boolean(is_violation).key("failure_count").integer(failure_count);
    out.key("lockout_until");
    if (lockout_until) out.string(time::rfc3339_z(*lockout_until));
    else out.null();
    out.key("message").string(message).key("requires_admin_intervention").boolean(requires_admin_intervention);
    return out.end_object().take();
}

std::string SecurityLockoutStatus::write_json() const {
    json::Writer out;
    out.begin_object().key("is_locked").boolean(is_locked);
    out.key("remaining_seconds").integer(static_cast<std::int64_t>(remaining_seconds));
    out.key("failure_count").integer(failure_count).key("message").string(message);
    return out.end_object().take();
}

AuthFailureTracker& AuthFailureTracker::process() {
    static AuthFailureTracker tracker;
    return tracker;
}

SecurityStatus AuthFailureTracker::record_failure(std::string_view error_type) {
    const MonotonicTime now = monotonic_now();
    // Held to the end, store clearing and lines included, so that failures
    // recorded at once are counted one after the other.
    std::lock_guard lock(mutex_);
    // A failure more than kRestartGap after the previous one starts from zero, so failures over an
    // hour apart never add up to a lock-out.
    if (last_failure_ && now - *last_failure_ > kRestartGap) count_.store(0);
    last_failure_ = now;
    // Saturating: a count that wrapped to 0 would unlock.
    std::uint32_t seen = count_.load();
    std::uint32_t n = 0;
    do {
        n = seen == std::numeric_limits<std::uint32_t>::max() ? seen : seen + 1;
    } while (!count_.compare_exchange_weak(seen, n));

    SecurityStatus status;
    status.failure_count = n;
    if (n < kLockoutThreshold) {
        status.message = failure_message(n);
        return status;
    }
    auto store = shared::SecureStorage::create();
    // A failure to clear the tokens is printed but does not stop the violation being reported.
    if (auto cleared = store.clear_tokens(kGoogleTokens); !cleared) {
        shared::print_error_line("セキュリティ違反時のトークンクリアに失敗: " + cleared.error());
    }
    shared::print_error_line("セキュリティ違反を検出: " + std::to_string(n) + "回の認証失敗 (エラータイプ: " +
                             std::string(error_type) + ")");
    status.is_violation = true;
    // Out of range only some 240 years from now; then the page gets no date.
    status.lockout_until = time::add_seconds(time::now(), kLockout.count());
    status.message = kViolationMessage;
    // From the tenth failure on, the answer also asks for admin intervention.
    status.requires_admin_intervention = n >= kAdminThreshold;
    return status;
}

SecurityLockoutStatus AuthFailureTracker::check() {
    SecurityLockoutStatus status;
    status.failure_count = count_.load();
    // Below the threshold no lock can hold, so the mutex is taken only when a lock-out may need
    // checking or ending.
    if (status.failure_count >= kLockoutThreshold) {
        std::lock_guard lock(mutex_);
        if (last_failure_) {
            // Clamped at zero, so a clock reading earlier than the last failure counts as no time
            // passed and leaves the full lock-out.
            const auto elapsed = std::max(monotonic_now() - *last_failure_, MonotonicTime::duration::zero());
            if (elapsed < kLockout) {
                // A started second counts as gone: 0.3 s elapsed leaves 1799.
                const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(kLockout - elapsed).count();
                status.is_locked = true;
                status.remaining_seconds = static_cast<std::uint64_t>(remaining);
                // For example 1799 seconds reads as 29 minutes 59 seconds.
                status.message = "セキュリティロックアウト中です。あと" + std::to_string(remaining / 60) + "分" +
                                 std::to_string(remaining % 60) + "秒後に再試行できます。";
                return status;
            }
            // The lock-out has run out, so the count starts over; status keeps the old count it
            // already read.
            count_.store(0);
            last_failure_.reset();
        }
    }
    status.message = "ログイン可能です。";
    return status;
}

void AuthFailureTracker::reset() {
    // The count is zeroed before the lock is taken, so a check() in between sees zero and reports
    // sign-in as open.
    count_.store(0);
    std::lock_guard lock(mutex_);
    last_failure_.reset();
}

boost::asio::awaitable<std::expected<SecurityStatus, std::string>> record_auth_failure(std::string error_type) {
    // Each command forwards to the process tracker; none of them can fail, so the expected always
    // holds a value.
    co_return AuthFailureTracker::process().record_failure(error_type);
}

boost::asio::awaitable<std::expected<SecurityLockoutStatus, std::string>> check_security_lockout() {
    co_return AuthFailureTracker::process().check();
}

boost::asio::awaitable<std::expected<void, std::string>> reset_auth_failure_count() {
    AuthFailureTracker::process().reset();
    co_return std::expected<void, std::string>{};
}

void register_lockout_commands(bridge::Dispatcher& dispatcher) {
    dispatcher.set("record_auth_failure", bridge::typed(&record_auth_failure));
    dispatcher.set("check_security_lockout", bridge::typed(&check_security_lockout));
    dispatcher.set("reset_auth_failure_count", bridge::typed(&reset_auth_failure_count));
}

}  // namespace wendrel::features::oauth
