// The connectivity probe, network error advice, and offline and online modes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.h"
#include "shared/http_engine.h"
#include "shared/json.h"
#include "shared/time.h"

namespace wendrel::features::oauth {

// --- the probe -------------------------------------------------------------------

// Google's web, sign-in and API hosts, probed in this order, as requested.
inline constexpr std::array<std::string_view, 3> kProbeUrls = {
    "https://www.google.com", "https://accounts.google.com", "https://www.googleapis.com"};
// Each probe ends within this, head and all.
inline constexpr std::chrono::milliseconds kProbeTimeout{10000};

#ifdef WENDREL_TEST_HOOKS
// Probes end within `timeout` instead of kProbeTimeout (zero: that again).
void set_probe_timeout_for_tests(std::chrono::milliseconds timeout);
#endif

enum class NetworkErrorType { Timeout, DnsResolutionFailed, ConnectionFailed, RequestFailed, Unknown };
enum class ConnectivityStatus { Online, PartiallyOnline, Offline };

std::string_view name_of(NetworkErrorType type);
std::string_view name_of(ConnectivityStatus status);

// One probe that got no reply head.
struct NetworkError {
    std::string url;
    NetworkErrorType error_type = NetworkErrorType::Unknown;
    std::string message;
    std::string technical_details;  // the transport's text

    void write(json::Writer& out) const;
};

// A failed request's kind by the transport's kind (and, for a connection,
// its text), with the kind's message.
NetworkError probe_error(std::string url, const shared::http::TransportError& error);

struct NetworkStatus {
    bool is_online = false;
    ConnectivityStatus connectivity_status = ConnectivityStatus::Offline;
    std::uint64_t successful_connections = 0;
    std::uint64_t total_tests = 0;
    std::vector<NetworkError> errors;  // in probe order
    time::TimePoint last_check;

    std::string write_json() const;
};

// HEAD to each probe URL in turn: 2xx counts, another status counts
// neither way, a failed request is an error.
boost::asio::awaitable<std::expected<NetworkStatus, std::string>> check_network_connectivity();

// --- advice ----------------------------------------------------------------------

struct NetworkErrorResponse {
    NetworkErrorType error_type = NetworkErrorType::Unknown;
    std::string user_message;
    std::string technical_message;
    std::vector<std::string> suggested_actions;
    bool is_retryable = false;
    std::optional<std::uint64_t> retry_after_seconds;
    std::string operation;
    time::TimePoint timestamp;

    std::string write_json() const;
};

// Classifies free text by keyword (case-sensitive: timeout, dns, connect,
// request, first match wins); writes no log.
NetworkErrorResponse network_error_advice(std::string_view error_details, std::string_view operation);
boost::asio::awaitable<std::expected<NetworkErrorResponse, std::string>> handle_network_error(std::string error_details,
                                                                                              std::string operation);

// --- offline and online modes -----------------------------------------------------

inline constexpr std::string_view kOfflineModeKey = "offline_mode_info";

// The store's record of the switch to offline mode; nothing reads it back
// but its presence.
struct OfflineModeInfo {
    bool enabled = true;
    std::string reason;
    time::TimePoint switched_at;
    std::optional<time::TimePoint> last_online_check;

    bool operator==(const OfflineModeInfo&) const = default;
    json::Value to_stored_json() const;
    static std::expected<OfflineModeInfo, std::string> read_stored(const json::Value& v);
};

struct OfflineModeStatus {
    bool is_offline = true;
    std::string reason;
    std::string user_message;
    time::TimePoint switched_at;
    bool cached_data_available = false;
    bool auto_retry_enabled = true;
    std::optional<time::TimePoint> next_retry_at;

    std::string write_json() const;
};

struct OnlineModeStatus {
    bool is_online = true;
    time::TimePoint restored_at;
    std::string user_message;
    bool sync_required = true;
    std::vector<std::string> pending_operations;

    std::string write_json() const;
};

// Stores the record, then answers with the advice for `reason`.
boost::asio::awaitable<std::expected<OfflineModeStatus, std::string>> switch_to_offline_mode(std::string reason);
// Removes the record whatever comes next, then probes: online when any host answered 2xx.
boost::asio::awaitable<std::expected<OnlineModeStatus, std::string>> switch_to_online_mode();

void register_connectivity_commands(bridge::Dispatcher& dispatcher);

}  // namespace wendrel::features::oauth
