// The user record, login events, the service check and sync, and the
// stored-credential audit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.h"
#include "shared/json.h"
#include "shared/user_profile.h"

namespace wendrel::features::oauth {

void register_account_commands(bridge::Dispatcher& dispatcher);

// --- user records ------------------------------------------------------------------

// The service's user record member by member: id, email and name must be
// texts; picture and locale when texts; verified_email when a boolean, else false.
std::expected<shared::UserProfile, std::string> read_user_record(const json::Value& reply);

boost::asio::awaitable<std::expected<void, std::string>> save_user_to_database_command(shared::UserProfile user);
// The record of `user_id`, or null when the service holds none (404). An
// empty, "." or ".." id is refused unsent: it would name another endpoint.
boost::asio::awaitable<std::expected<std::optional<shared::UserProfile>, std::string>> get_user_from_database(
    std::string user_id);
boost::asio::awaitable<std::expected<void, std::string>> log_login_event_command(std::string user_id,
                                                                                 std::string event_type);

// --- service check and sync ------------------------------------------------------------

struct ApiServerStatus {
    bool is_reachable = false;
    bool auth_valid = false;
    std::string base_url;
    std::string last_check;  // RFC 3339, Z

    std::string write_json() const;
};

struct SyncResult {
    bool success = false;
    std::uint32_t synced_records = 0;
    std::uint32_t failed_records = 0;
    std::string message;

    bool operator==(const SyncResult&) const = default;
    std::string write_json() const;
};

// A 2xx sync reply read leniently: counts only from non-negative integers,
// narrowed to their low 32 bits.
SyncResult read_sync_reply(const json::Value& reply);

boost::asio::awaitable<std::expected<ApiServerStatus, std::string>> check_api_server_connectivity();
// A failed sync request is an answer (success false), not a failure.
boost::asio::awaitable<std::expected<SyncResult, std::string>> sync_with_api_server();

// --- credential audit ------------------------------------------------------------------

struct SecurityAuditResult {
    bool is_compliant = true;
    std::vector<std::string> violations;
    std::string audit_timestamp;  // RFC 3339, Z
    std::string message;

    std::string write_json() const;
};

// Database connection information in the store or the environment, by name only.
boost::asio::awaitable<std::expected<SecurityAuditResult, std::string>> verify_no_database_credentials();

}  // namespace wendrel::features::oauth
