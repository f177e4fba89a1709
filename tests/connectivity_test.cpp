// The connectivity probe against loopback stand-ins for Google's three hosts
// (reached by their names through the test host mapping), and with no network
// at all in a private network namespace; the network error advice; the
// offline and online modes and their store record.
#include "features/oauth/connectivity.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.h"
#include "features/oauth/commands.h"
#include "features/oauth/sign_in.h"
#include "features/oauth/store_keys.h"
#include "shared/http_engine.h"
#include "shared/json.h"
#include "shared/secure_storage.h"
#include "shared/time.h"
#include "shared/user_profile.h"
#include "store_fixture.h"
#include "support/command_call.h"
#include "support/https_fake.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using wendrel::testing::answer;
using wendrel::testing::FakeReply;
using wendrel::testing::HttpsFake;
using wendrel::testing::rejection;
using wendrel::testing::Reply;
namespace oauth = wendrel::features::oauth;
namespace shared = wendrel::shared;
namespace json = wendrel::json;
namespace time = wendrel::time;

// Set in the copy of this binary that runs inside the network namespace: it
// probes, prints the answer and ends before any test.
constexpr const char* kNamespaceChild = "WENDREL_CONNECTIVITY_NETNS_CHILD";

// Runs once before any test in every copy of this binary. Only in the copy started with
// kNamespaceChild set does it go further: it clears the host mapping, runs one probe, writes a
// single line of "probe: " followed by the status JSON or by "failed: " and the error text, and
// ends with status 0 through std::_Exit. That exit skips every test and all teardown, and the
// parent test reads the line from the file that stdout was sent to.
class ConnectivityEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // This runs in every copy, the namespace child included, before the child check.
        wendrel::testing::use_loopback_https();
        if (std::getenv(kNamespaceChild) == nullptr) return;
        // An empty mapping sends the probe to the real host names, which cannot be resolved inside
        // the namespace.
        shared::set_test_connect_to({});
        auto status = wendrel::testing::run_task(oauth::check_network_connectivity());
        // The whole answer goes on one line so the parent can cut it out at the first newline. The
        // fflush is needed because std::_Exit does not flush stdio buffers, and without it the
        // parent could read an empty file.
        const std::string out = "probe: " + (status ? status->write_json() : "failed: " + status.error()) + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
};
// A namespace-scope initializer registers the environment before main runs the tests. gtest takes
// ownership of the pointer.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ConnectivityEnvironment);

// The probe hosts in probe order, as the host mapping names them.
constexpr std::array<const char*, 3> kHosts = {"www.google.com", "accounts.google.com", "www.googleapis.com"};

std::vector<std::string> probe_hosts_to(const std::array<int, 3>& ports) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < kHosts.size(); ++i)
        entries.push_back(std::string(kHosts[i]) + ":443:127.0.0.1:" + std::to_string(ports[i]));
    return entries;
}

json::OrderedValue parsed(const std::string& text) { return json::OrderedValue::parse(text); }

// Collects keys in the object's own order, so comparing the result with a vector checks both which
// fields a reply has and the order they come in.
std::vector<std::string> keys_of(const json::OrderedValue& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// Each test runs on a frozen clock and starts with the host mapping cleared. Teardown unfreezes
// the clock, resets the probe timeout and clears the mapping again, so no case passes settings on
// to the next test.
class ConnectivityTest : public wendrel::testing::StoreTest {
protected:
    ConnectivityTest() {
        // Flooring to whole seconds keeps now_text() equal to the timestamps the commands render
        // from the frozen clock.
        now_ = time::TimePoint{std::chrono::floor<std::chrono::seconds>(time::now())};
        time::freeze_clock_for_tests(now_);
        shared::set_test_connect_to({});
    }
    ~ConnectivityTest() override {
        time::unfreeze_clock_for_tests();
        oauth::set_probe_timeout_for_tests(0ms);
        shared::set_test_connect_to({});
    }

    // All tests share one dispatcher, built the first time call() runs. Function-local static
    // initialisation is thread-safe, which matters because the concurrency test calls from many
    // threads at once. Record readers are collected before the dispatcher is built, and commands
    // are registered on it afterwards. Each call waits at most 60 s.
    static Reply call(const std::string& cmd, std::string_view args = "{}") {
        static const wendrel::bridge::Dispatcher dispatcher = [] {
            wendrel::bridge::RecordReaders readers;
            oauth::add_record_readers(readers);
            wendrel::bridge::Dispatcher d(std::move(readers));
            oauth::register_commands(d);
            return d;
        }();
        return wendrel::testing::call_command(dispatcher, cmd, args, 60s);
    }

    time::TimePoint now() const { return now_; }
    // Gives the frozen time shifted by plus_seconds as an RFC 3339 "Z" string. For example,
    // now_text(300) is the expected next_retry_at of a switch made at now(). The result of
    // add_seconds is dereferenced without a check.
    std::string now_text(std::int64_t plus_seconds = 0) const {
        return time::rfc3339_z(*time::add_seconds(now_, plus_seconds));
    }

    // Loads the store afresh on every call and returns the raw value under key. It returns nullopt
    // both when the store cannot be loaded and when the key is absent, so callers cannot tell
    // those two apart.
    static std::optional<json::Value> stored(std::string_view key) {
        auto store = shared::SecureStorage::create();
        auto map = store.load_store();
        if (!map) return std::nullopt;
        const auto it = map->find(std::string(key));
        if (it == map->end()) return std::nullopt;
        return it->second;
    }

private:
    time::TimePoint now_;
};

// --- the probe -------------------------------------------------------------------------

// What stands behind one probe host.
enum class Host { Ok, MethodNotAllowed, ServerError, Refused, Slow, Untrusted, Redirect };

// Both members are indexed like kHosts. A fake lives only as long as its Peers, so a caller must
// keep the Peers until the command it is testing has returned.
struct Peers {
    std::vector<std::unique_ptr<HttpsFake>> fakes;  // per host; null when refused
    std::array<int, 3> ports{};
};

// A refused host gets a null fake and a closed port, so the connection itself fails. Every other
// host gets its own fake with a trusted certificate, or a self-signed one for Untrusted, and a
// route for HEAD /. Any kind without its own case answers 200, and that includes Untrusted.
Peers stand_in(const std::array<Host, 3>& hosts) {
    Peers peers;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i] == Host::Refused) {
            peers.fakes.push_back(nullptr);
            peers.ports[i] = wendrel::testing::closed_port();
            continue;
        }
        auto fake =
            std::make_unique<HttpsFake>(hosts[i] == Host::Untrusted ? HttpsFake::Cert::SelfSigned : HttpsFake::Cert::Trusted);
        switch (hosts[i]) {
            case Host::MethodNotAllowed: fake->on("HEAD", "/", FakeReply{.status = 405}); break;
            case Host::ServerError: fake->on("HEAD", "/", FakeReply{.status = 500}); break;
            // A 20 s wait before the headers is far beyond the 1500 ms probe timeout, so this host
            // always produces a Timeout error in the probe test.
            case Host::Slow: fake->on("HEAD", "/", FakeReply{.status = 200, .delay_before_head = 20s}); break;
            // The redirect leads to /webhp on the same host name, which answers 200. A followed
            // redirect therefore counts as a success, and the fake sees two requests.
            case Host::Redirect:
                fake->on("HEAD", "/",
                         FakeReply{.status = 301, .headers = {{"Location", "https://" + std::string(kHosts[i]) + "/webhp"}}});
                fake->on("HEAD", "/webhp", FakeReply{.status = 200});
                break;
            default: fake->on("HEAD", "/", FakeReply{.status = 200}); break;
        }
        peers.ports[i] = fake->port();
        peers.fakes.push_back(std::move(fake));
    }
    return peers;
}

// Expected message per error kind, keyed by the kind's name. It is shared by the probe checks, the
// namespace test and the classification test.
const std::map<std::string, std::string>& probe_messages() {
    static const std::map<std::string, std::string> m = {
        {"Timeout", "接続がタイムアウトしました。ネットワーク接続が遅いか、サーバーが応答していません。"},
        {"DnsResolutionFailed", "DNS解決に失敗しました。インターネット接続またはDNS設定を確認してください。"},
        {"ConnectionFailed", "サーバーに接続できません。インターネット接続を確認してください。"},
        {"RequestFailed", "リクエストの送信に失敗しました。ネットワーク設定を確認してください。"},
        {"Unknown", "不明なネットワークエラーが発生しました。"},
    };
    return m;
}

// An error entry: the host's URL, the kind and its message, and the transport's text.
void expect_error(const json::OrderedValue& error, std::size_t host, const std::string& type,
                  const std::string& detail_has) {
    // Comparing the key list also fixes the order of the error entry's fields.
    EXPECT_EQ(keys_of(error), (std::vector<std::string>{"url", "error_type", "message", "technical_details"}));
    EXPECT_EQ(error["url"], "https://" + std::string(kHosts[host]));
    EXPECT_EQ(error["error_type"], type);
    EXPECT_EQ(error["message"], probe_messages().at(type));
    const std::string details = error["technical_details"].get<std::string>();
    // Only a substring of the transport's text is required, because the full wording belongs to
    // the transport.
    EXPECT_NE(details.find(detail_has), std::string::npos) << details;
}

// The cases pin the counting rules. Three successes give Online. One or two give PartiallyOnline
// with is_online true. None gives Offline with is_online false. Only transport failures are listed
// under errors, and they come in host order. A 405 or a 500 adds neither a success nor an error,
// which is why the case with only server errors is Offline with an empty errors list.
TEST_F(ConnectivityTest, ProbeCountsTwoHundredsAndListsFailedRequestsInProbeOrder) {
    struct Expected {
        std::size_t host;
        const char* type;
        const char* detail_has;
    };
    struct Case {
        const char* name;
        std::array<Host, 3> hosts;
        bool is_online;
        const char* status;
        int successes;
        std::vector<Expected> errors;
    };
    const Case cases[] = {
        {"all answer", {Host::Ok, Host::Ok, Host::Ok}, true, "Online", 3, {}},
        // A 405 is neither a success nor an error: 1 + 1 < 3.
        {"200, 405, refused", {Host::Ok, Host::MethodNotAllowed, Host::Refused}, true, "PartiallyOnline", 1,
         {{2, "ConnectionFailed", "error trying to connect"}}},
        {"only errors of the server", {Host::ServerError, Host::MethodNotAllowed, Host::ServerError}, false, "Offline", 0,
         {}},
        {"slow", {Host::Slow, Host::Ok, Host::Ok}, true, "PartiallyOnline", 2, {{0, "Timeout", "operation timed out"}}},
        {"untrusted certificate", {Host::Ok, Host::Untrusted, Host::Ok}, true, "PartiallyOnline", 2,
         {{1, "ConnectionFailed", "error trying to connect"}}},
        // Roots that redirect count by where they lead.
        {"redirects followed", {Host::Redirect, Host::Redirect, Host::Ok}, true, "Online", 3, {}},
        {"all refused", {Host::Refused, Host::Refused, Host::Refused}, false, "Offline", 0,
         {{0, "ConnectionFailed", "Couldn't connect to server"},
          {1, "ConnectionFailed", "Couldn't connect to server"},
          {2, "ConnectionFailed", "Couldn't connect to server"}}},
    };
    // A 1.5 s timeout keeps the Slow case short while leaving the other hosts time to answer.
    oauth::set_probe_timeout_for_tests(1500ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peers are scoped to one loop pass, so each case's fakes shut down before the next
        // case builds its own.
        Peers peers = stand_in(c.hosts);
        shared::set_test_connect_to(probe_hosts_to(peers.ports));

        const Reply reply = call("check_network_connectivity");
        ASSERT_TRUE(reply.ok) << reply;
        const auto status = parsed(reply.text);
        EXPECT_EQ(keys_of(status), (std::vector<std::string>{"is_online", "connectivity_status", "successful_connections",
                                                              "total_tests", "errors", "last_check"}));
        EXPECT_EQ(status["is_online"], c.is_online);
        EXPECT_EQ(status["connectivity_status"], c.status);
        EXPECT_EQ(status["successful_connections"], c.successes);
        EXPECT_EQ(status["total_tests"], 3);
        EXPECT_EQ(status["last_check"], now_text());
        ASSERT_EQ(status["errors"].size(), c.errors.size()) << reply.text;
        for (std::size_t i = 0; i < c.errors.size(); ++i)
            expect_error(status["errors"][i], c.errors[i].host, c.errors[i].type, c.errors[i].detail_has);

        // One bare HEAD to each root that answered: no path, no credentials, no agent.
        for (std::size_t i = 0; i < peers.fakes.size(); ++i) {
            // Refused hosts have no fake. Untrusted hosts are not checked, since their request
            // count is not pinned here.
            if (!peers.fakes[i] || c.hosts[i] == Host::Untrusted) continue;
            const auto requests = peers.fakes[i]->requests();
            // A redirect host sees the root first and then /webhp, and only the first request is
            // examined below.
            ASSERT_EQ(requests.size(), c.hosts[i] == Host::Redirect ? 2u : 1u) << kHosts[i];
            EXPECT_EQ(requests[0].method, "HEAD");
            EXPECT_EQ(requests[0].target, "/");
            EXPECT_EQ(requests[0].header("Host"), kHosts[i]);
            for (const char* name : {"Authorization", "Cookie", "User-Agent"}) EXPECT_EQ(requests[0].header(name), "") << name;
        }
    }
}

// The failure kind decides the error type, and the text matters only for Connect. There, a "dns"
// in any case ("dns error", "DNS") makes it DnsResolutionFailed, and anything else is
// ConnectionFailed. Timeout stays Timeout whatever the text says. Send, Body and Other become
// RequestFailed, and Decode and Build become Unknown.
TEST(ConnectivityProbeErrors, KindsFollowTheTransportsKindAndTheTextForDns) {
    using shared::http::FailureKind;
    struct Case {
        FailureKind kind;
        const char* text;
        oauth::NetworkErrorType type;
    };
    const Case cases[] = {
        {FailureKind::Timeout, "error sending request: operation timed out", oauth::NetworkErrorType::Timeout},
        // A time-out while connecting is still a time-out, whatever the text says.
        {FailureKind::Timeout, "error sending request: operation timed out (Resolving timed out: dns)",
         oauth::NetworkErrorType::Timeout},
        {FailureKind::Connect, "error sending request: error trying to connect: dns error: Couldn't resolve host name",
         oauth::NetworkErrorType::DnsResolutionFailed},
        {FailureKind::Connect, "error trying to connect: DNS", oauth::NetworkErrorType::DnsResolutionFailed},
        // A failed lookup not worded as one is a plain connection failure.
        {FailureKind::Connect, "error sending request: error trying to connect: Could not resolve host: x",
         oauth::NetworkErrorType::ConnectionFailed},
        {FailureKind::Send, "error sending request: Failed sending data to the peer", oauth::NetworkErrorType::RequestFailed},
        {FailureKind::Body, "error sending request: Server returned nothing (no headers, no data)",
         oauth::NetworkErrorType::RequestFailed},
        {FailureKind::Other, "error sending request: Number of redirects hit maximum amount",
         oauth::NetworkErrorType::RequestFailed},
        // A text with "dns" in it decides only for a connection failure.
        {FailureKind::Decode, "error decoding response body: dns", oauth::NetworkErrorType::Unknown},
        {FailureKind::Build, "builder error: Bad scheme", oauth::NetworkErrorType::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The URL and the transport's text are expected back unchanged as url and
        // technical_details.
        const auto error = oauth::probe_error("https://www.google.com", {c.kind, c.text});
        EXPECT_EQ(error.error_type, c.type);
        EXPECT_EQ(error.message, probe_messages().at(std::string(oauth::name_of(c.type))));
        EXPECT_EQ(error.technical_details, c.text);
        EXPECT_EQ(error.url, "https://www.google.com");
    }
}

// Probes waiting on a slow host park no worker: more of them than the
// runtime has threads, and another command still answers at once.
TEST_F(ConnectivityTest, WaitingProbesDoNotDelayOtherCommands) {
    // One fake stands in for all three hosts, and its stall keeps every probe waiting on it until
    // the fake is destroyed.
    auto slow = std::make_unique<HttpsFake>();
    slow->on("HEAD", "/", FakeReply{.status = 200, .delay_before_head = 20s});
    shared::set_test_connect_to(probe_hosts_to({slow->port(), slow->port(), slow->port()}));

    // This is at least 8, or twice the hardware threads if that is larger, plus 4. For example, 4
    // threads give max(8, 8) + 4 = 12 probes and 16 threads give 36. If hardware_concurrency()
    // reports 0, the count is 12.
    const unsigned probes = std::max(8u, std::thread::hardware_concurrency() * 2) + 4;
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::future<void>> running;
    for (unsigned i = 0; i < probes; ++i) {
        // Each probe runs on its own thread and records its outcome under mu, so the vector shows
        // the order in which calls finished.
        running.push_back(std::async(std::launch::async, [&] {
            const Reply r = call("check_network_connectivity");
            std::lock_guard lock(mu);
            order.push_back(r.ok ? "probe" : "probe failed: " + r.text);
        }));
    }
    // The fake serves a few connections at a time; the rest wait in its queue.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits up to 20 s for the first request so that probes are really waiting on the host before
    // the timing starts. The 500 ms sleep afterwards lets more of them get in flight.
    while (slow->request_count() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(slow->request_count(), 0u) << "no probe reached the slow host";
    std::this_thread::sleep_for(500ms);

    const auto started = std::chrono::steady_clock::now();
    // get_login_status is timed while all the probes wait. Finishing in under 2 s shows that the
    // waits do not hold the command runtime.
    const Reply status = call("get_login_status");
    const auto took = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard lock(mu);
        order.push_back("get_login_status");
    }
    EXPECT_TRUE(status.ok) << status;
    EXPECT_LT(took, 2s);

    // Stopping the host ends the waits; the probes then answer too.
    slow.reset();
    for (auto& f : running) f.get();
    std::lock_guard lock(mu);
    ASSERT_EQ(order.size(), probes + 1);
    // The login status must be the first entry, meaning it finished before any probe did.
    EXPECT_EQ(order.front(), "get_login_status");
}

// No network at all: this binary again, in a network namespace of its own
// (not even loopback is up) and without the host mapping, probing the real
// names. Nothing can leave the machine, and every lookup fails at once.
TEST(ConnectivityNoNetwork, ProbeInAPrivateNetworkNamespaceIsOfflineWithinItsTimeOuts) {
    // Skips unless unshare exists and can make a user namespace mapped to root (-r) together with
    // a new network namespace (-n).
    if (std::system("command -v unshare >/dev/null 2>&1 && unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "`unshare -rn` is not available here (needs user namespaces or root)";
    // Finds this test binary's own path. readlink does not add a terminating NUL, so the buffer
    // starts zeroed and one byte is kept spare.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);

    wendrel::testing::TempDir dir;
    const std::string out = (dir.path() / "probe.json").string(), err = (dir.path() / "probe.stderr").string();
    // The variable passes to the shell and then to the re-run binary, whose environment set-up
    // then probes and exits before any test.
    wendrel::testing::ScopedEnv child(kNamespaceChild, "1");
    // "timeout 90" bounds a child that hangs. The child's stdout and stderr go to separate files
    // so both can be shown if it fails.
    const std::string command =
        "timeout 90 unshare -rn '" + std::string(self) + "' >'" + out + "' 2>'" + err + "'";
    const auto started = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string printed = wendrel::testing::slurp(out);
    // std::system returns a wait status, decoded here with WIFEXITED and WEXITSTATUS. The child
    // exits 0 even when the probe fails, and such a line starts "probe: failed", which the search
    // for "probe: {" below rejects.
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0)
        << "status " << rc << ", output: " << printed << wendrel::testing::slurp(err);
    // Three requests of at most 10 s each.
    EXPECT_LT(took, 35s);

    // "probe: " is 7 characters, so the substring runs from the "{" up to the end of that line.
    // For example, "probe: {...}\n" found at 0 gives substr(7, length − 7).
    const auto at = printed.find("probe: {");
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string text = printed.substr(at + 7, printed.find('\n', at) - at - 7);
    const auto status = parsed(text);
    EXPECT_EQ(status["is_online"], false);
    EXPECT_EQ(status["connectivity_status"], "Offline");
    EXPECT_EQ(status["successful_connections"], 0);
    EXPECT_EQ(status["total_tests"], 3);
    ASSERT_EQ(status["errors"].size(), 3u) << text;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& error = status["errors"][i];
        EXPECT_EQ(error["url"], "https://" + std::string(kHosts[i]));
        const std::string type = error["error_type"].get<std::string>();
        // Either kind is accepted, because whether a failed lookup is worded as a DNS error
        // depends on the resolver in use.
        EXPECT_TRUE(type == "DnsResolutionFailed" || type == "ConnectionFailed") << text;
        EXPECT_EQ(error["message"], probe_messages().at(type));
    }
}

// --- advice --------------------------------------------------------------------------------

TEST_F(ConnectivityTest, AdviceIsChosenByTheFirstKeywordInTimeoutDnsConnectRequestOrder) {
    // Expected action lists for each advice kind, compared whole and in order against
    // suggested_actions.
    const std::vector<std::string> timeout_actions = {"しばらく待ってから再試行してください",
                                                      "ネットワーク接続の速度を確認してください",
                                                      "VPNを使用している場合は、一時的に無効にしてください"};
    const std::vector<std::string> dns_actions = {"インターネット接続を確認してください",
                                                  "DNS設定を確認してください（8.8.8.8や1.1.1.1を試してください）",
                                                  "ルーターを再起動してください"};
    const std::vector<std::string> connect_actions = {"インターネット接続を確認してください",
                                                      "ファイアウォール設定を確認してください",
                                                      "プロキシ設定を確認してください"};
    const std::vector<std::string> request_actions = {"ネットワーク設定を確認してください",
                                                      "アンチウイルスソフトの設定を確認してください"};
    const std::vector<std::string> unknown_actions = {"ネットワーク接続を確認してください",
                                                      "しばらく待ってから再試行してください"};
    struct Case {
        const char* details;
        const char* type;
        const char* message_tail;  // after the operation
        const std::vector<std::string>* actions;
        bool retryable;
        int retry_after;
    };
    const char* const timeout_tail = "の処理がタイムアウトしました。ネットワーク接続が遅いか、サーバーが混雑している可能性があります。";
    const char* const dns_tail = "でDNS解決に失敗しました。インターネット接続またはDNS設定を確認してください。";
    const char* const connect_tail = "でサーバーに接続できませんでした。インターネット接続を確認してください。";
    const char* const request_tail = "でリクエストの送信に失敗しました。ネットワーク設定を確認してください。";
    const char* const unknown_tail = "で不明なネットワークエラーが発生しました。";
    // Matching is case-sensitive and takes the first kind that matches in the order timeout, dns,
    // connect, request. "DNS lookup timeout" is Timeout, "DNS connect failed" is
    // DnsResolutionFailed, and "could not connect to request host" is ConnectionFailed. A
    // lowercase match is needed: neither "Connection" nor "TIMEOUT" matches. The Japanese wordings
    // match in the same way. Retry settings by kind: Timeout is retryable after 30 s, DNS is not
    // retryable with 60, connect is retryable after 10, request is not retryable with 15, and
    // Unknown is retryable after 30.
    const Case cases[] = {
        {"DNS lookup timeout", "Timeout", timeout_tail, &timeout_actions, true, 30},
        {"応答がタイムアウトしました", "Timeout", timeout_tail, &timeout_actions, true, 30},
        {"DNS connect failed", "DnsResolutionFailed", dns_tail, &dns_actions, false, 60},
        {"error sending request: error trying to connect: dns error: failed to lookup", "DnsResolutionFailed", dns_tail,
         &dns_actions, false, 60},
        {"could not connect to request host", "ConnectionFailed", connect_tail, &connect_actions, true, 10},
        {"サーバーへの接続が切れました", "ConnectionFailed", connect_tail, &connect_actions, true, 10},
        {"bad request", "RequestFailed", request_tail, &request_actions, false, 15},
        {"リクエストが拒否されました", "RequestFailed", request_tail, &request_actions, false, 15},
        // The transport's own wording of a time-out carries no "timeout".
        {"error sending request: operation timed out", "RequestFailed", request_tail, &request_actions, false, 15},
        // Case counts.
        {"Connection refused", "Unknown", unknown_tail, &unknown_actions, true, 30},
        {"TIMEOUT", "Unknown", unknown_tail, &unknown_actions, true, 30},
        {"", "Unknown", unknown_tail, &unknown_actions, true, 30},
    };
    // Captures logs so the test can check that no advice call logs anything under the commands
    // target.
    wendrel::testing::LogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.details);
        const json::OrderedValue args = {{"errorDetails", c.details}, {"operation", "トークン状態チェック"}};
        const Reply reply = call("handle_network_error", args.dump());
        ASSERT_TRUE(reply.ok) << reply;
        // The expected reply is written byte for byte, so field order, escaping and the timestamp
        // all have to match exactly.
        json::Writer expected;
        expected.begin_object().key("error_type").string(c.type);
        expected.key("user_message").string(std::string("トークン状態チェック") + c.message_tail);
        expected.key("technical_message").string(c.details).key("suggested_actions").begin_array();
        for (const auto& a : *c.actions) expected.string(a);
        expected.end_array().key("is_retryable").boolean(c.retryable).key("retry_after_seconds").integer(c.retry_after);
        expected.key("operation").string("トークン状態チェック").key("timestamp").string(now_text()).end_object();
        EXPECT_EQ(reply.text, expected.text());
    }
    EXPECT_EQ(capture.events_of(oauth::kCommandsTarget), std::vector<std::string>{});
}

TEST_F(ConnectivityTest, AdviceWithAnEmptyOperationAndMissingArguments) {
    // An empty operation leaves the user message as the bare tail, and the operation is echoed as
    // "".
    const Reply reply = call("handle_network_error", R"({"errorDetails":"dns error","operation":""})");
    ASSERT_TRUE(reply.ok) << reply;
    const auto advice = parsed(reply.text);
    EXPECT_EQ(advice["user_message"], "でDNS解決に失敗しました。インターネット接続またはDNS設定を確認してください。");
    EXPECT_EQ(advice["operation"], "");

    // A missing operation is rejected with the key named. An errorDetails that is not a string is
    // rejected too.
    EXPECT_EQ(call("handle_network_error", R"({"errorDetails":"x"})"),
              rejection("invalid args `operation` for command `handle_network_error`: command handle_network_error "
                        "missing required key operation"));
    EXPECT_EQ(call("handle_network_error", R"({"errorDetails":7,"operation":"x"})").ok, false);
}

// --- offline and online modes ------------------------------------------------------------

TEST_F(ConnectivityTest, OfflineModeStoresItsRecordWithSortedKeysAndAnswersTheReasonsMessage) {
    // Captures stdout because saving the record prints one confirmation line.
    wendrel::testing::StdoutCapture out;
    // The reply's next_retry_at is switched_at plus 300 s. cached_data_available is false because
    // no profile is stored.
    const Reply reply = call("switch_to_offline_mode", R"({"reason":"dns_failure"})");
    EXPECT_EQ(reply, answer(R"({"is_offline":true,"reason":"dns_failure","user_message":"DNS解決に失敗したため、オフラインモードに切り替えました。","switched_at":")" +
                            now_text() + R"(","cached_data_available":false,"auto_retry_enabled":true,"next_retry_at":")" +
                            now_text(300) + R"("})"));
    EXPECT_EQ(out.text(), "💾 JSON保存成功: offline_mode_info\n");
    // The file as written: the record's keys in ascending byte order.
    const std::string file = wendrel::testing::slurp(store_file());
    // On disk the record's keys are sorted in ascending byte order and indented two spaces per
    // level, with last_online_check written as null. That order differs from the order of the
    // reply's fields.
    EXPECT_NE(file.find("\"offline_mode_info\": {\n    \"enabled\": true,\n    \"last_online_check\": null,\n"
                        "    \"reason\": \"dns_failure\",\n    \"switched_at\": \"" +
                        now_text() + "\"\n  }"),
              std::string::npos)
        << file;
    auto store = shared::SecureStorage::create();
    // The typed read of the record must give enabled, the reason, switched_at equal to now(), and
    // no last online check.
    EXPECT_EQ(store.get_json<oauth::OfflineModeInfo>(oauth::kOfflineModeKey).value(),
              (oauth::OfflineModeInfo{true, "dns_failure", now(), std::nullopt}));
}

TEST_F(ConnectivityTest, OfflineMessagesMatchTheReasonExactly) {
    // Only an exact reason gets its own message. A different case, a trailing space, "timeout" or
    // an empty reason all fall back to the generic message.
    const std::pair<const char*, const char*> cases[] = {
        {"network_timeout", "ネットワーク接続がタイムアウトしたため、オフラインモードに切り替えました。"},
        {"dns_failure", "DNS解決に失敗したため、オフラインモードに切り替えました。"},
        {"connection_failed", "サーバーに接続できないため、オフラインモードに切り替えました。"},
        {"timeout", "ネットワークエラーのため、オフラインモードに切り替えました。"},
        {"Network_timeout", "ネットワークエラーのため、オフラインモードに切り替えました。"},
        {"dns_failure ", "ネットワークエラーのため、オフラインモードに切り替えました。"},
        {"", "ネットワークエラーのため、オフラインモードに切り替えました。"},
    };
    for (const auto& [reason, message] : cases) {
        SCOPED_TRACE(reason);
        const Reply reply = call("switch_to_offline_mode", json::OrderedValue{{"reason", reason}}.dump());
        ASSERT_TRUE(reply.ok) << reply;
        const auto status = parsed(reply.text);
        EXPECT_EQ(status["user_message"], message);
        EXPECT_EQ(status["reason"], reason);
        // The reason is echoed and stored exactly as given, even when it matched nothing.
        EXPECT_EQ((*stored(oauth::kOfflineModeKey))["reason"], reason);
    }
    // Leaving out reason is rejected with the key named.
    EXPECT_EQ(call("switch_to_offline_mode", "{}"),
              rejection("invalid args `reason` for command `switch_to_offline_mode`: command switch_to_offline_mode "
                        "missing required key reason"));
}

// cached_data_available is true only when the value stored under the profile key reads as a user
// profile. An object with a wrong-typed id, or a value that is not an object, counts the same as
// no profile.
TEST_F(ConnectivityTest, CachedDataMeansAReadableStoredProfile) {
    struct Case {
        const char* name;
        std::optional<json::Value> profile;  // stored under google_user_profile
        bool cached;
    };
    const shared::UserProfile readable{"g-1", "a@example.com", "山田", std::nullopt, true, std::nullopt};
    const Case cases[] = {
        {"none", std::nullopt, false},
        {"readable", readable.to_json_value(), true},
        {"malformed", json::Value{{"id", 7}}, false},
        {"not an object", json::Value("text"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = shared::SecureStorage::create();
        // The store must load here. The profile key is erased and then set, so each case starts
        // with exactly its own profile or none.
        auto map = store.load_store().value();
        map.erase(std::string(oauth::kProfileKey));
        if (c.profile) map[std::string(oauth::kProfileKey)] = *c.profile;
        ASSERT_TRUE(store.save_store(map).has_value());

        const Reply reply = call("switch_to_offline_mode", R"({"reason":"connection_failed"})");
        ASSERT_TRUE(reply.ok) << reply;
        EXPECT_EQ(parsed(reply.text)["cached_data_available"], c.cached);
    }
}

TEST_F(ConnectivityTest, OfflineModeFailsWithTheStoresTextAndASecondSwitchReplacesTheRecord) {
    {
        // The store file exists beforehand, so the switch goes through the path where it writes
        // and then renames, which is where the fault is injected.
        std::filesystem::create_directories(store_dir());
        std::ofstream(store_file()) << "{}";
    }
    // The fault stays on until it is reset, so it is cleared right after the call to let later
    // writes succeed.
    wendrel::platform::inject_fault_for_tests(wendrel::platform::Fault::WriteBeforeRename, ENOSPC);
    const Reply failed = call("switch_to_offline_mode", R"({"reason":"dns_failure"})");
    wendrel::platform::inject_fault_for_tests(wendrel::platform::Fault::None);
    // The rejection carries the store's text followed by the system's message for the errno. No
    // record is left behind.
    EXPECT_EQ(failed, rejection("ストアファイルの書き込みに失敗: No space left on device"));
    EXPECT_EQ(stored(oauth::kOfflineModeKey), std::nullopt);

    ASSERT_TRUE(call("switch_to_offline_mode", R"({"reason":"dns_failure"})").ok);
    // After 90 s a second switch replaces the record. switched_at moves to +90 and next_retry_at
    // to +390, which is 90 + 300.
    time::advance_clock_for_tests(90s);
    const Reply second = call("switch_to_offline_mode", R"({"reason":"network_timeout"})");
    ASSERT_TRUE(second.ok) << second;
    EXPECT_EQ(parsed(second.text)["switched_at"], now_text(90));
    EXPECT_EQ(parsed(second.text)["next_retry_at"], now_text(390));
    const json::Value expected = {
        {"enabled", true}, {"last_online_check", nullptr}, {"reason", "network_timeout"}, {"switched_at", now_text(90)}};
    EXPECT_EQ(stored(oauth::kOfflineModeKey), expected);
}

// Every case first switches offline so a record exists. After switch_to_online_mode the record is
// gone whether or not the probe succeeds, so removal must come before the probe. A single 200 is
// enough to come back online, and a 405 counts for nothing.
TEST_F(ConnectivityTest, OnlineModeRemovesTheRecordFirstThenNeedsOneHostToAnswer) {
    struct Case {
        const char* name;
        std::array<Host, 3> hosts;
        Reply reply;
    };
    const Case cases[] = {
        {"no host answers", {Host::Refused, Host::Refused, Host::MethodNotAllowed},
         rejection("ネットワーク接続がまだ利用できません")},
        {"one host answers", {Host::Refused, Host::Ok, Host::Refused},
         answer(R"({"is_online":true,"restored_at":")" + now_text() +
                R"(","user_message":"ネットワーク接続が復旧しました。オンラインモードに戻りました。","sync_required":true,"pending_operations":[]})")},
        {"all answer", {Host::Ok, Host::Ok, Host::Ok},
         answer(R"({"is_online":true,"restored_at":")" + now_text() +
                R"(","user_message":"ネットワーク接続が復旧しました。オンラインモードに戻りました。","sync_required":true,"pending_operations":[]})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(call("switch_to_offline_mode", R"({"reason":"dns_failure"})").ok);
        ASSERT_TRUE(stored(oauth::kOfflineModeKey).has_value());
        Peers peers = stand_in(c.hosts);
        shared::set_test_connect_to(probe_hosts_to(peers.ports));

        EXPECT_EQ(call("switch_to_online_mode"), c.reply);
        EXPECT_EQ(stored(oauth::kOfflineModeKey), std::nullopt);
    }
}

// The failing write here is the one that removes the record. The command still probes, shown by
// the one request at host 0, and still succeeds, while the record stays in the store.
TEST_F(ConnectivityTest, OnlineModeProbesEvenWhenTheRecordCannotBeRemoved) {
    ASSERT_TRUE(call("switch_to_offline_mode", R"({"reason":"dns_failure"})").ok);
    Peers peers = stand_in({Host::Ok, Host::Refused, Host::Refused});
    shared::set_test_connect_to(probe_hosts_to(peers.ports));

    wendrel::platform::inject_fault_for_tests(wendrel::platform::Fault::WriteBeforeRename, EACCES);
    const Reply reply = call("switch_to_online_mode");
    wendrel::platform::inject_fault_for_tests(wendrel::platform::Fault::None);
    EXPECT_TRUE(reply.ok) << reply;
    EXPECT_EQ(peers.fakes[0]->request_count(), 1u);
    EXPECT_TRUE(stored(oauth::kOfflineModeKey).has_value());
}

}  // namespace
