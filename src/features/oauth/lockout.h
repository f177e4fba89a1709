// Sign-in lock-out after repeated authentication failures: a per-process
// count of the failures the page reports, which locks sign-in for thirty
// minutes from the fifth one close together and throws the Google token set
// away. Kept in memory only, so a restart ends any lock-out. Advisory: the
// sign-in itself does not read it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/dispatcher.h"
#include "shared/time.h"

namespace wendrel::features::oauth {

struct SecurityStatus {
    bool is_violation = false;
    std::uint32_t failure_count = 0;
    std::optional<time::TimePoint> lockout_until;
    std::string message;
    bool requires_admin_intervention = false;

    std::string write_json() const;
};

struct SecurityLockoutStatus {
    bool is_locked = false;
    std::uint64_t remaining_seconds = 0;  // 0 when not locked
    std::uint32_t failure_count = 0;
    std::string message;

    std::string write_json() const;
};

// The lock-out's own clock is monotonic, so a change of the system time
// neither shortens nor lengthens a lock-out; the wall clock (time::now())
// only dates `lockout_until`.
using MonotonicTime = std::chrono::steady_clock::time_point;
MonotonicTime monotonic_now();

#ifdef WENDREL_TEST_HOOKS
// Test builds only: monotonic_now() answers `t` (moved on by advance) until unfrozen.
void freeze_monotonic_clock_for_tests(MonotonicTime t);
void advance_monotonic_clock_for_tests(std::chrono::nanoseconds by);
void unfreeze_monotonic_clock_for_tests();
#endif

class AuthFailureTracker {
public:
    static constexpr std::uint32_t kLockoutThreshold = 5;
    static constexpr std::uint32_t kAdminThreshold = 10;
    static constexpr std::chrono::seconds kLockout{1800};
    static constexpr std::chrono::seconds kRestartGap{3600};

    // The one the commands use.
    static AuthFailureTracker& process();

    // Counts one failure; from the fifth on also clears the Google token set.
    SecurityStatus record_failure(std::string_view error_type);
    // Whether sign-in is locked now; an expired lock-out is forgotten here,
    // but this answer still shows the count it had.
    SecurityLockoutStatus check();
    void reset();

private:
    // Written without the lock only by reset() and read without it by
    // check(), as the commands' contract allows; every other change happens
    // under `mutex_`.
    std::atomic<std::uint32_t> count_{0};
    std::mutex mutex_;  // never held across a suspension
    std::optional<MonotonicTime> last_failure_;
};

boost::asio::awaitable<std::expected<SecurityStatus, std::string>> record_auth_failure(std::string error_type);
boost::asio::awaitable<std::expected<SecurityLockoutStatus, std::string>> check_security_lockout();
boost::asio::awaitable<std::expected<void, std::string>> reset_auth_failure_count();

void register_lockout_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
