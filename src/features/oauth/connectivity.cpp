/*
 * Checks network reachability and turns failures into user-facing advice and mode switches.
 * check_network_connectivity sends a HEAD to each probe URL in turn, counts 2xx replies and
 * records each transport failure as a NetworkError classified by probe_error. network_error_advice
 * instead classifies a free error text by keyword into a NetworkErrorResponse with suggested
 * actions and retry hints. The offline and online switches share the secure store: going offline
 * saves an OfflineModeInfo under kOfflineModeKey, and going online removes it before probing. Each
 * result type writes its own JSON for the bridge.
 */
#include "features/oauth/connectivity.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <utility>

#include "features/oauth/store_keys.h"
#include "shared/secure_storage.h"
#include "shared/user_profile.h"

// g++ 12 pairs asio's aligned frame allocation with its sized delete and
// warns on every coroutine ramp here; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wendrel::features::oauth {
namespace {

namespace http = shared::http;

#ifdef WENDREL_TEST_HOOKS
// Zero means no override; set_probe_timeout_for_tests stores into it.
std::atomic<std::int64_t> g_test_probe_timeout_ms{0};
#endif

std::chrono::milliseconds probe_timeout() {
#ifdef WENDREL_TEST_HOOKS
    if (const auto ms = g_test_probe_timeout_ms.load(); ms > 0) return std::chrono::milliseconds{ms};
#endif
    return kProbeTimeout;
}

// The text shown for a classified probe failure; Unknown falls out of the switch to the general
// text.
std::string_view probe_message(NetworkErrorType type) {
    switch (type) {
        case NetworkErrorType::Timeout:
            return "接続がタイムアウトしました。ネットワーク接続が遅いか、サーバーが応答していません。";
        case NetworkErrorType::DnsResolutionFailed:
            return "DNS解決に失敗しました。インターネット接続またはDNS設定を確認してください。";
        case NetworkErrorType::ConnectionFailed:
            return "サーバーに接続できません。インターネット接続を確認してください。";
        case NetworkErrorType::RequestFailed:
            return "リクエストの送信に失敗しました。ネットワーク設定を確認してください。";
        case NetworkErrorType::Unknown:
            break;
    }
    return "不明なネットワークエラーが発生しました。";
}

// An absent time is written as JSON null, not left out, so the key is present either way.
void write_time(json::Writer& out, const std::optional<time::TimePoint>& t) {
    if (t) out.string(time::rfc3339_z(*t));
    else out.null();
}

// A plain case-sensitive substring test, so callers check "dns" and "DNS" separately and "Dns"
// matches neither.
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

#ifdef WENDREL_TEST_HOOKS
void set_probe_timeout_for_tests(std::chrono::milliseconds timeout) { g_test_probe_timeout_ms.store(timeout.count()); }
#endif

// These names are the JSON spelling of the enum in NetworkError and NetworkErrorResponse output,
// so renaming one changes what the bridge returns.
std::string_view name_of(NetworkErrorType type) {
    switch (type) {
        case NetworkErrorType::Timeout: return "Timeout";
        case NetworkErrorType::DnsResolutionFailed: return "DnsResolutionFailed";
        case NetworkErrorType::ConnectionFailed: return "ConnectionFailed";
        case NetworkErrorType::RequestFailed: return "RequestFailed";
        case NetworkErrorType::Unknown: break;
    }
    return "Unknown";
}

std::string_view name_of(ConnectivityStatus status) {
    switch (status) {
        case ConnectivityStatus::Online: return "Online";
        case ConnectivityStatus::PartiallyOnline: return "PartiallyOnline";
        case ConnectivityStatus::Offline: break;
    }
    return "Offline";
}

// --- the probe -------------------------------------------------------------------

void NetworkError::write(json::Writer& out) const {
    out.begin_object().key("url").string(url).key("error_type").string(name_of(error_type));
    out.key("message").string(message).key("technical_details").string(technical_details);
    out.end_object();
}

// Maps a transport failure to the probe's own category and keeps the raw transport text as
// technical_details; Decode and Build failures stay Unknown.
NetworkError probe_error(std::string url, const http::TransportError& error) {
    NetworkErrorType type = NetworkErrorType::Unknown;
    switch (error.kind) {
        case http::FailureKind::Timeout:
            type = NetworkErrorType::Timeout;
            break;
        // For example a Connect failure worded "dns error: no such host" becomes
        // DnsResolutionFailed, while any other Connect failure is ConnectionFailed.
        case http::FailureKind::Connect:
            // By the text alone, as the transport words a failed name lookup ("dns error").
            type = contains(error.text, "dns") || contains(error.text, "DNS") ? NetworkErrorType::DnsResolutionFailed
                                                                              : NetworkErrorType::ConnectionFailed;
            break;
        // What the transport words "error sending request" without a
        // timeout or a connection behind it: the request itself did not go through.
        case http::FailureKind::Send:
        case http::FailureKind::Body:
        case http::FailureKind::Other:
            type = NetworkErrorType::RequestFailed;
            break;
        case http::FailureKind::Decode:
        case http::FailureKind::Build:
            break;
    }
    return {std::move(url), type, std::string(probe_message(type)), error.text};
}

// The counts are written as signed 64-bit integers, and last_check is always present as RFC 3339
// text in UTC.
std::string NetworkStatus::write_json() const {
    json::Writer out;
    out.begin_object().key("is_online").boolean(is_online);
    out.key("connectivity_status").string(name_of(connectivity_status));
    out.key("successful_connections").integer(static_cast<std::int64_t>(successful_connections));
    out.key("total_tests").integer(static_cast<std::int64_t>(total_tests));
    out.key("errors").begin_array();
    for (const auto& error : errors) error.write(out);
    out.end_array();
    return out.key("last_check").string(time::rfc3339_z(last_check)).end_object().take();
}

boost::asio::awaitable<std::expected<NetworkStatus, std::string>> check_network_connectivity() {
    // With this off, a cancellation does not throw out of the awaits below.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // The engine is started on demand; if it cannot start, nothing is probed and its text is
    // returned with a prefix.
    if (auto started = http::ensure_started(); !started) {
        co_return std::unexpected("HTTPクライアントの作成に失敗: " + started.error());
    }
    NetworkStatus status;
    status.total_tests = kProbeUrls.size();
    // One after another: the answer says which hosts are reachable, not how fast.
    for (const std::string_view url : kProbeUrls) {
        http::Request req;
        req.method = "HEAD";
        req.url = std::string(url);
        req.timeout = probe_timeout();
        req.read_body = false;
        // Like an ordinary client's defaults: a root that redirects (to a
        // sign-in page, a country site) still counts by where it leads.
        // Proxies come from the environment as for every request.
        req.follow_redirects = true;
        // A transport failure adds one NetworkError; a reply outside 200–299, such as 404, counts
        // neither as a success nor as an error.
        auto result = co_await http::async_perform(std::move(req), boost::asio::use_awaitable);
        if (!result) status.errors.push_back(probe_error(std::string(url), result.error()));
        else if (result->status >= 200 && result->status <= 299) ++status.successful_connections;
    }
    status.last_check = time::now();
    // With three probe URLs, 3 successes give Online, 0 give Offline, and 1 or 2 give
    // PartiallyOnline with is_online true.
    status.is_online = status.successful_connections != 0;
    status.connectivity_status = status.successful_connections == status.total_tests ? ConnectivityStatus::Online
                                 : status.successful_connections == 0               ? ConnectivityStatus::Offline
                                                                                    : ConnectivityStatus::PartiallyOnline;
    co_return status;
}

// --- advice ----------------------------------------------------------------------

std::string NetworkErrorResponse::write_json() const {
    json::Writer out;
    out.begin_object().key("error_type").string(name_of(error_type)).key("user_message").string(user_message);
    out.key("technical_message").string(technical_message).key("suggested_actions").begin_array();
    for (const auto& action : suggested_actions) out.string(action);
    out.end_array().key("is_retryable").boolean(is_retryable).key("retry_after_seconds");
    if (retry_after_seconds) out.integer(static_cast<std::int64_t>(*retry_after_seconds));
    else out.null();
    out.key("operation").string(operation).key("timestamp").string(time::rfc3339_z(timestamp));
    return out.end_object().take();
}

// The first keyword found decides the category, in the order timeout, dns, connect, request, so
// "dns error: could not connect" is DnsResolutionFailed and "connect timeout" is Timeout. Matching
// is case-sensitive: "Timeout" with a capital does not match "timeout".
NetworkErrorResponse network_error_advice(std::string_view error_details, std::string_view operation) {
    const std::string op(operation);
    NetworkErrorResponse r;
    if (contains(error_details, "timeout") || contains(error_details, "タイムアウト")) {
        r.error_type = NetworkErrorType::Timeout;
        r.user_message = op + "の処理がタイムアウトしました。ネットワーク接続が遅いか、サーバーが混雑している可能性があります。";
        r.suggested_actions = {"しばらく待ってから再試行してください", "ネットワーク接続の速度を確認してください",
                               "VPNを使用している場合は、一時的に無効にしてください"};
        r.is_retryable = true;
        // Each branch fixes its own retry flag and delay: 30 s here, 60 for DNS, 10 for
        // connection, 15 for request and 30 for the fallback.
        r.retry_after_seconds = 30;
    } else if (contains(error_details, "dns") || contains(error_details, "DNS")) {
        r.error_type = NetworkErrorType::DnsResolutionFailed;
        r.user_message = op + "でDNS解決に失敗しました。インターネット接続またはDNS設定を確認してください。";
        // Two public resolvers run by different operators.
        r.suggested_actions = {"インターネット接続を確認してください", "DNS設定を確認してください（8.8.8.8や1.1.1.1を試してください）",
                               "ルーターを再起動してください"};
        r.is_retryable = false;
        r.retry_after_seconds = 60;
    } else if (contains(error_details, "connect") || contains(error_details, "接続")) {
        r.error_type = NetworkErrorType::ConnectionFailed;
        r.user_message = op + "でサーバーに接続できませんでした。インターネット接続を確認してください。";
        r.suggested_actions = {"インターネット接続を確認してください", "ファイアウォール設定を確認してください",
                               "プロキシ設定を確認してください"};
        r.is_retryable = true;
        r.retry_after_seconds = 10;
    } else if (contains(error_details, "request") || contains(error_details, "リクエスト")) {
        r.error_type = NetworkErrorType::RequestFailed;
        r.user_message = op + "でリクエストの送信に失敗しました。ネットワーク設定を確認してください。";
        r.suggested_actions = {"ネットワーク設定を確認してください", "アンチウイルスソフトの設定を確認してください"};
        r.is_retryable = false;
        r.retry_after_seconds = 15;
    } else {
        r.error_type = NetworkErrorType::Unknown;
        r.user_message = op + "で不明なネットワークエラーが発生しました。";
        r.suggested_actions = {"ネットワーク接続を確認してください", "しばらく待ってから再試行してください"};
        r.is_retryable = true;
        r.retry_after_seconds = 30;
    }
    // The raw details, operation and time are set after the branches, so every category carries
    // them.
    r.technical_message = std::string(error_details);
    r.operation = op;
    r.timestamp = time::now();
    return r;
}

boost::asio::awaitable<std::expected<NetworkErrorResponse, std::string>> handle_network_error(std::string error_details,
                                                                                              std::string operation) {
    // Never fails: the result always holds advice.
    co_return network_error_advice(error_details, operation);
}

// --- offline and online modes -----------------------------------------------------

json::Value OfflineModeInfo::to_stored_json() const {
    // switched_at and last_online_check are stored as RFC 3339 text, the latter null when absent,
    // which is the form read_stored accepts.
    json::Value v = json::Value::object();
    v["enabled"] = enabled;
    v["reason"] = reason;
    v["switched_at"] = time::rfc3339_z(switched_at);
    v["last_online_check"] = last_online_check ? json::Value(time::rfc3339_z(*last_online_check)) : json::Value();
    return v;
}

// enabled, reason and switched_at are required and checked in that order, the first failure giving
// the error; last_online_check may be missing or null, and other members are ignored.
std::expected<OfflineModeInfo, std::string> OfflineModeInfo::read_stored(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(json::describe(v), "struct OfflineModeInfo"));
    OfflineModeInfo info;
    const json::Value* enabled = json::find_member(v, "enabled");
    if (enabled == nullptr) return std::unexpected(json::missing_field("enabled"));
    if (!enabled->is_boolean()) return std::unexpected(json::invalid_type(json::describe(*enabled), "a boolean"));
    info.enabled = enabled->get<bool>();
    auto reason = json::text_member(v, "reason");
    if (!reason) return std::unexpected(json::missing_field("reason"));
    info.reason = std::move(*reason);
    // A time that is not a string fails with the type text; a malformed string fails with the text
    // from parse_rfc3339.
    const auto read_time = [](const json::Value& t) -> std::expected<time::TimePoint, std::string> {
        if (!t.is_string()) return std::unexpected(json::invalid_type(json::describe(t), "an RFC 3339 time"));
        return time::parse_rfc3339(t.get_ref<const std::string&>());
    };
    const json::Value* switched = json::find_member(v, "switched_at");
    if (switched == nullptr) return std::unexpected(json::missing_field("switched_at"));
    auto switched_at = read_time(*switched);
    if (!switched_at) return std::unexpected(std::move(switched_at.error()));
    info.switched_at = *switched_at;
    if (const json::Value* last = json::find_member(v, "last_online_check"); last != nullptr && !last->is_null()) {
        auto checked = read_time(*last);
        if (!checked) return std::unexpected(std::move(checked.error()));
        info.last_online_check = *checked;
    }
    return info;
}

std::string OfflineModeStatus::write_json() const {
    json::Writer out;
    out.begin_object().key("is_offline").boolean(is_offline).key("reason").string(reason);
    out.key("user_message").string(user_message).key("switched_at").string(time::rfc3339_z(switched_at));
    out.key("cached_data_available").boolean(cached_data_available).key("auto_retry_enabled").boolean(auto_retry_enabled);
    out.key("next_retry_at");
    write_time(out, next_retry_at);
    return out.end_object().take();
}

std::string OnlineModeStatus::write_json() const {
    json::Writer out;
    out.begin_object().key("is_online").boolean(is_online).key("restored_at").string(time::rfc3339_z(restored_at));
    out.key("user_message").string(user_message).key("sync_required").boolean(sync_required);
    out.key("pending_operations").begin_array();
    for (const auto& op : pending_operations) out.string(op);
    return out.end_array().end_object().take();
}

boost::asio::awaitable<std::expected<OfflineModeStatus, std::string>> switch_to_offline_mode(std::string reason) {
    // The stored record is built once, so switched_at in the reply equals the stored time.
    const OfflineModeInfo info{true, reason, time::now(), std::nullopt};
    {
        auto store = shared::SecureStorage::create();
        // If the mode cannot be saved, the switch fails and no status is built.
        if (auto saved = store.set_json(kOfflineModeKey, info); !saved) co_return std::unexpected(std::move(saved.error()));
    }

    OfflineModeStatus status;
    status.reason = std::move(reason);
    // Only the three reason codes get their own text; any other reason, an empty one included,
    // gets the general network-error text.
    status.user_message = status.reason == "network_timeout"     ? "ネットワーク接続がタイムアウトしたため、オフラインモードに切り替えました。"
                          : status.reason == "dns_failure"       ? "DNS解決に失敗したため、オフラインモードに切り替えました。"
                          : status.reason == "connection_failed" ? "サーバーに接続できないため、オフラインモードに切り替えました。"
                                                                 : "ネットワークエラーのため、オフラインモードに切り替えました。";
    status.switched_at = info.switched_at;
    {
        // A profile that cannot be read is no cached data; the switch stands.
        auto store = shared::SecureStorage::create();
        // get_json gives an expected holding an optional, so both layers must hold a value for
        // cached data to count.
        auto profile = store.get_json<shared::UserProfile>(kProfileKey);
        status.cached_data_available = profile.has_value() && profile->has_value();
    }
    // Now plus 300 seconds; this only reports a time and schedules nothing here.
    status.next_retry_at = time::add_seconds(time::now(), 5 * 60);
    co_return status;
}

boost::asio::awaitable<std::expected<OnlineModeStatus, std::string>> switch_to_online_mode() {
    {
        // First and in every case; a store that cannot be written does not stop the probe.
        auto store = shared::SecureStorage::create();
        (void)store.remove_key(kOfflineModeKey);
    }
    // Because the flag was removed first, a failed or offline probe still leaves the store without
    // the offline mode record.
    auto probe = co_await check_network_connectivity();
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    // Any one reachable probe URL is enough, so a partially online result counts as restored.
    if (!probe->is_online) co_return std::unexpected(std::string("ネットワーク接続がまだ利用できません"));
    // pending_operations stays empty here.
    OnlineModeStatus status;
    status.restored_at = time::now();
    status.user_message = "ネットワーク接続が復旧しました。オンラインモードに戻りました。";
    co_return status;
}

void register_connectivity_commands(bridge::Dispatcher& dispatcher) {
    // These command names join the same dispatcher as the sign-in commands.
    dispatcher.set("check_network_connectivity", bridge::typed(&check_network_connectivity));
    dispatcher.set("handle_network_error", bridge::typed(&handle_network_error));
    dispatcher.set("switch_to_offline_mode", bridge::typed(&switch_to_offline_mode));
    dispatcher.set("switch_to_online_mode", bridge::typed(&switch_to_online_mode));
}

}  // namespace wendrel::features::oauth
