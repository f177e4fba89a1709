// wendrel-standin as its own process: one HTTPS base URL for the services
// and the consent page, trusted through the CA it keeps in its state folder,
// one log line per request without tokens, codes or bodies, no sharing of a
// taken port, exit status 0 on SIGTERM or SIGINT; and its state: data and
// sessions across restarts and kills, one user's data hidden from another,
// months in Japan time, refusals that change nothing, a corrupt state file
// kept aside, the CA kept.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/callback_listener.h"
#include "support/fake_browser.h"
#include "support/https_fake.h"
#include "support/temp_dir.h"
#include "protocol.h"

// Declared by hand because posix_spawn takes an explicit environment array, and spawn_standin
// builds it from the test process's own entries.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using wendrel::testing::TempDir;

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Launch {
    std::string tag = "standin";  // names its output files in the test's folder
    int port = 0;
    fs::path state_dir;  // empty: <dir>/state
    std::vector<std::string> args;  // more options
    // Each entry replaces any variable of the same name taken from the test's environment (see the
    // filter below), so {"TZ=UTC"} wins over the runner's TZ.
    std::vector<std::string> env;   // "NAME=value", over the test's own
};

// Starts the binary with its output files in `dir`.
pid_t spawn_standin(const TempDir& dir, const Launch& launch) {
    // The tests read stdout as the printed base URL and stderr as the request log, so each goes to
    // its own file named after the tag.
    const std::string out = (dir / (launch.tag + ".stdout")).string(), err = (dir / (launch.tag + ".stderr")).string();
    const std::string ready = (dir / (launch.tag + ".ready")).string();
    const std::string state = (launch.state_dir.empty() ? dir / "state" : launch.state_dir).string();
    const std::string port = std::to_string(launch.port);
    // argv holds c_str() pointers into the strings of this scope and of `launch`, which all stay
    // alive until posix_spawn has returned.
    std::vector<const char*> args = {WENDREL_STANDIN_BIN, "--state-dir", state.c_str(), "--port", port.c_str(),
                                     "--ready-file", ready.c_str()};
    // Extra options go after the fixed ones.
    for (const std::string& a : launch.args) args.push_back(a.c_str());
    // posix_spawn needs a null-terminated argv, and the environment array below ends the same way.
    args.push_back(nullptr);
    std::vector<const char*> env;
    // Copies the test's environment, skipping each entry whose name an override in launch.env
    // sets; the overrides are appended after the loop.
    for (char** e = environ; *e != nullptr; ++e) {
        // The name is everything before the first '='. An entry with no '=' gets npos from find,
        // so its whole text counts as the name.
        const std::string_view name = std::string_view(*e).substr(0, std::string_view(*e).find('='));
        // Matching on name + "=" keeps an override like "TZ=UTC" from dropping an unrelated
        // "TZDIR=..." entry that merely starts with the same letters.
        if (std::ranges::none_of(launch.env, [&](const std::string& o) { return o.starts_with(std::string(name) + "="); }))
            env.push_back(*e);
    }
    for (const std::string& e : launch.env) env.push_back(e.c_str());
    env.push_back(nullptr);

    // The files are opened in the child with O_TRUNC, so a later run with the same tag starts a
    // fresh log. That is why restarts in the tests use a new tag.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Whatever the test runner ignores or blocks, the stand-in gets the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    // Without these flags posix_spawn applies neither the mask nor the default dispositions set
    // above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; any nonzero value means no
    // child was started.
    const int rc = posix_spawn(&pid, args[0], &files, &attr, const_cast<char* const*>(args.data()),
                               const_cast<char* const*>(env.data()));
    // Both attribute objects are freed before the possible throw, so neither path leaks them.
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + std::string(WENDREL_STANDIN_BIN));
    return pid;
}

// The wait status once `pid` has ended, or nullopt if it is still running after `within`.
std::optional<int> ended(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        int status = 0;
        // waitpid returns 0 while the child runs and -1 on error; both count as not ended yet.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (within.count() > 0) std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// A transport failure shows as status 0 with `error` set; an HTTP reply leaves `error` empty.
struct Reply {
    long status = 0;
    std::string body;
    std::string error;

    // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
    // throwing from parse.
    Json json() const { return Json::parse(body, nullptr, false); }
};

// A request the way the app sends one: bearer token, JSON body, the given CA as trust.
Reply send(const std::string& method, const std::string& url, const std::string& body, const std::string& ca_file,
           const std::string& bearer = "secret-token-7f3a") {
    wendrel::testing::BrowserOptions options;
    options.ca_file = ca_file;
    options.timeout = std::chrono::seconds(15);
    auto r = wendrel::testing::json_request(method, url, body, bearer, options);
    // Transport errors become status 0, and the message from the browser helper is kept.
    if (!r) return {0, "", r.error()};
    return {r->status, r->body, ""};
}

class Standin {
public:
    // Starts one and waits for its ready file.
    Standin(const TempDir& dir, Launch launch = {}) : dir_(dir), launch_(std::move(launch)) {
        // Filled in here so that state_dir(), ca_file() and token_of name the real folder even
        // when the launch left it empty.
        if (launch_.state_dir.empty()) launch_.state_dir = dir / "state";
        // Removes a ready file left by an earlier run with the same tag; otherwise the loop would
        // read that run's stale URL at once.
        fs::remove(ready_file());
        pid_ = spawn_standin(dir, launch_);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(ready_file())) {
            if ((status_ = ended(pid_, 0ms)) || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("stand-in not ready; its log: " + log());
            std::this_thread::sleep_for(10ms);
        }
        // The ready file holds the base URL, possibly followed by one newline, which is stripped.
        base_url_ = read_file(ready_file());
        if (base_url_.ends_with('\n')) base_url_.pop_back();
    }

    // Only a child whose status was never collected gets killed; waiting reaps it so no zombie is
    // left for the next test.
    ~Standin() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    const std::string& base_url() const { return base_url_; }
    int port() const { return std::stoi(base_url_.substr(base_url_.rfind(':') + 1)); }
    const fs::path& state_dir() const { return launch_.state_dir; }
    // The CA sits in the state folder, so a restart on the same folder keeps the same trust.
    std::string ca_file() const { return (state_dir() / "ca.pem").string(); }
    std::string out() const { return read_file(dir_ / (launch_.tag + ".stdout")); }
    std::string log() const { return read_file(dir_ / (launch_.tag + ".stderr")); }

    // Sends `signal` and returns the wait status, or nullopt if it keeps running.
    std::optional<int> stop(int signal) {
        ::kill(pid_, signal);
        // Waits up to 10 s. On nullopt, status_ stays empty, so the destructor still kills the
        // process.
        status_ = ended(pid_, 10s);
        return status_;
    }

    // A request to base URL + target with this stand-in's CA as trust.
    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& bearer = "") const {
        return send(method, base_url_ + target, body, ca_file(), bearer);
    }

private:
    fs::path ready_file() const { return dir_ / (launch_.tag + ".ready"); }

    // A reference, not a copy: the test's TempDir has to outlive this object.
    const TempDir& dir_;
    Launch launch_;
    pid_t pid_ = -1;
    // Set once the child has been reaped, by the constructor's poll or by stop().
    std::optional<int> status_;
    std::string base_url_;
};

// Splits on '\n'. A last line without a newline still counts, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// State and code_verifier come from the start reply, code from the app's callback, and tokens from
// the exchange. The accessors give "" when a member is missing.
struct SignIn {
    std::string code;
    std::string state;
    std::string code_verifier;
    Json tokens;  // the code exchange's reply
    std::string access_token() const { return tokens.value("access_token", ""); }
    std::string refresh_token() const { return tokens.value("refresh_token", ""); }
};

// start → consent page → 許可 → 302 to the app's callback → code exchange.
std::expected<SignIn, std::string> sign_in(const Standin& standin) {
    // Plays the app's loopback callback: it supplies redirect_uri and records each query string it
    // receives.
    wendrel::testing::CallbackListener app;
    const Reply started =
        standin.call("POST", "/prod/auth/google/start", Json{{"redirect_uri", app.redirect_uri()}}.dump());
    // A transport failure shows as status 0 with the error text appended.
    if (started.status != 200) return std::unexpected("start: " + std::to_string(started.status) + started.error);
    SignIn out;
    const Json attempt = started.json();
    out.state = attempt.value("state", "");
    out.code_verifier = attempt.value("code_verifier", "");
    const auto visit = wendrel::testing::visit_consent(attempt.value("auth_url", ""), wendrel::testing::Consent::Approve,
                                                       {.ca_file = standin.ca_file()});
    if (!visit) return std::unexpected("consent: " + visit.error());
    // Approval must lead to exactly one callback.
    if (app.queries().size() != 1) return std::unexpected(std::string("no callback"));
    const std::string query = app.queries()[0];
    // The callback query is expected as "code=<code>&state=...". For "code=abc&state=xyz",
    // code_end is 8 and substr(5, 3) gives "abc". The code is not percent-decoded.
    const auto code_end = query.find('&');
    if (!query.starts_with("code=") || code_end == std::string::npos) return std::unexpected("callback: " + query);
    out.code = query.substr(5, code_end - 5);
    // The exchange returns all four values from this attempt: the code, its verifier, the same
    // redirect URI and the state.
    const Json exchange = {{"code", out.code},
                           {"code_verifier", out.code_verifier},
                           {"redirect_uri", app.redirect_uri()},
                           {"state", out.state}};
    const Reply tokens = standin.call("POST", "/prod/auth/google/callback", exchange.dump());
    // The reply body goes into the error so a refusal reason shows up in the test output.
    if (tokens.status != 200) return std::unexpected("exchange: " + std::to_string(tokens.status) + tokens.body);
    out.tokens = tokens.json();
    return out;
}

// A form POST of a refresh grant to the stand-in's Google token endpoint.
Reply refresh_grant(const Standin& standin, const std::string& refresh_token) {
    auto r = wendrel::testing::form_post(standin.base_url() + "/token",
                                         "client_id=standin.apps.googleusercontent.com&refresh_token=" +
                                             wendrel::standin::percent_encode(refresh_token) +
                                             "&grant_type=refresh_token",
                                         {.ca_file = standin.ca_file()});
    if (!r) return {0, "", r.error()};
    return {r->status, r->body, ""};
}

// A live token for another account, signed with the key the stand-in keeps.
std::string token_of(const Standin& standin, const std::string& sub, std::chrono::seconds lifetime = 1h) {
    const Json state = Json::parse(read_file(standin.state_dir() / "state.json"), nullptr, false);
    const auto key = wendrel::standin::from_base64url(state.value("signing_key", ""));
    if (!key) throw std::runtime_error("no signing key in the state file");
    // Truncated to whole seconds before the times go into the token.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return wendrel::standin::mint_service_token({sub, sub + "@example.com", "他の人", now + lifetime, now}, *key);
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions that
// return void. It returns the named member, or an empty object when the reply has none.
Json created(const Reply& reply, const char* member) {
    EXPECT_EQ(reply.status, 201) << reply.body << reply.error;
    return reply.json().value(member, Json::object());
}

// The default category that most tests create before making records.
constexpr const char* kDuration = R"({"name":"開発","category_type":"duration"})";

// What a create answers: the category or the record made.
Json new_category(const Standin& standin, const std::string& token, const std::string& body = kDuration) {
    return created(standin.call("POST", "/prod/desktop/categories", body, token), "category");
}
Json new_record(const Standin& standin, const std::string& token, const Json& body) {
    return created(standin.call("POST", "/prod/desktop/record", body.dump(), token), "record");
}

// Takes a "YYYY-MM-DD" date, or any text with the year in its first four characters and the month
// in characters six and seven, and sends the month without a leading zero: "2026-03-15" gives
// "year=2026&month=3".
std::string month_query(const std::string& date) {
    return "/prod/desktop/record/history?year=" + date.substr(0, 4) +
           "&month=" + std::to_string(std::stoi(date.substr(5, 2)));
}

// A record without an id shows as -1, which never matches a real id.
std::vector<std::int64_t> ids_of(const Json& records) {
    std::vector<std::int64_t> ids;
    for (const Json& r : records) ids.push_back(r.value("id", std::int64_t{-1}));
    return ids;
}

// A single process serves every route the app uses. The test checks status and body for each
// request, a clean exit on SIGTERM, and then the stdout line and the request log.
TEST(Standin, AnswersEveryServiceOnOneBaseUrlAndStopsOnSigterm) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        long status;
        // Checked as a substring of the reply body.
        const char* reply_has;  // empty: the reply has no body
        // The exact log line: method, path without its query, and status.
        const char* log_line;
    };
    // The update-check and history cases show that log lines drop the query string.
    const Case cases[] = {
        {"GET", "/prod/health", "", 200, R"({"status":"ok"})", "GET /prod/health 200"},
        {"GET", "/prod/update/check?target=linux&arch=x86_64&current_version=0.1.19", "", 204, "",
         "GET /prod/update/check 204"},
        // The record service takes only a live service token of its own.
        {"GET", "/prod/desktop/categories", "", 401, R"({"success":false,"message":"Unauthorized"})",
         "GET /prod/desktop/categories 401"},
        {"POST", "/prod/desktop/record", R"({"action":"out","memo":"secret-memo"})", 401, "Unauthorized",
         "POST /prod/desktop/record 401"},
        {"PUT", "/prod/desktop/record/501", R"({"action":"in"})", 401, "Unauthorized",
         "PUT /prod/desktop/record/501 401"},
        {"GET", "/prod/desktop/record/history?year=2024&month=3", "", 401, "Unauthorized",
         "GET /prod/desktop/record/history 401"},
        {"GET", "/prod/desktop/record/status", "", 401, "Unauthorized", "GET /prod/desktop/record/status 401"},
        {"DELETE", "/prod/desktop/categories/7", "", 401, "Unauthorized", "DELETE /prod/desktop/categories/7 401"},
        // The authentication service: a token it did not mint, nor one Google
        // granted here, is refused.
        {"POST", "/prod/api/v1/auth/verify", "{}", 401, R"({"valid":false})", "POST /prod/api/v1/auth/verify 401"},
        {"POST", "/prod/api/v1/events", R"({"event_type":"login_success"})", 401, R"({"error":"unauthorized"})",
         "POST /prod/api/v1/events 401"},
        // Unknown routes, under a service's prefix or not.
        {"GET", "/prod/desktop/nothing", "", 404, "", "GET /prod/desktop/nothing 404"},
        {"GET", "/prod/api/v1/nothing", "", 404, "", "GET /prod/api/v1/nothing 404"},
        {"GET", "/prod/nothing", "", 404, "", "GET /prod/nothing 404"},
    };

    TempDir dir;
    Standin standin(dir);
    // The server listens on loopback only, and with port 0 it reports the port it was actually
    // given.
    ASSERT_TRUE(standin.base_url().starts_with("https://127.0.0.1:")) << standin.base_url();
    ASSERT_NE(standin.base_url(), "https://127.0.0.1:0");

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // send() uses its default bearer here, so every 401 case also checks that a string that is
        // not a token is refused. Both that bearer and the "secret-memo" body contain "secret",
        // which the log is scanned for below.
        const Reply reply = send(c.method, standin.base_url() + c.target, c.body, standin.ca_file());
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.status, c.status);
        // `*c.reply_has` tests the first character, so an empty pattern requires an empty body.
        if (*c.reply_has) EXPECT_NE(reply.body.find(c.reply_has), std::string::npos) << reply.body;
        else EXPECT_EQ(reply.body, "");
    }

    const auto status = standin.stop(SIGTERM);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // Stdout carries the base URL line and nothing else.
    EXPECT_EQ(standin.out(), standin.base_url() + "\n");
    // Handler threads may log in any order; each request once, nothing secret.
    const std::string log = standin.log();
    // One line per request and nothing else, so startup writes nothing to stderr here.
    EXPECT_EQ(lines_of(log).size(), std::size(cases)) << log;
    // The trailing "\n" anchors the match at the end of a line, so "GET /prod/nothing 404" cannot
    // match a longer line that merely starts with it.
    for (const Case& c : cases) EXPECT_NE(log.find(std::string(c.log_line) + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// start → consent page → 許可 → 302 to the app's callback → code exchange,
// all on the stand-in's one base URL.
TEST(Standin, SignsInThroughItsOwnConsentPage) {
    TempDir dir;
    Standin standin(dir);
    wendrel::testing::CallbackListener app;
    const std::string prod = standin.base_url() + "/prod";

    const Reply started = send("POST", prod + "/auth/google/start", Json{{"redirect_uri", app.redirect_uri()}}.dump(),
                               standin.ca_file(), "");
    ASSERT_EQ(started.status, 200) << started.body;
    const Json attempt = Json::parse(started.body, nullptr, false);
    const std::string state = attempt.value("state", "");
    const std::string auth_url = attempt.value("auth_url", "");
    EXPECT_EQ(auth_url, standin.base_url() + "/consent?state=" + state);

    const auto visit = wendrel::testing::visit_consent(auth_url, wendrel::testing::Consent::Approve,
                                                       {.ca_file = standin.ca_file()});
    ASSERT_TRUE(visit.has_value()) << visit.error();
    // This is the status that the app's callback listener answered to the browser after the
    // redirect.
    EXPECT_EQ(visit->callback.status, 200);
    ASSERT_EQ(app.queries().size(), 1u);
    const std::string query = app.queries()[0];
    const auto code_end = query.find('&');
    ASSERT_TRUE(query.starts_with("code=") && code_end != std::string::npos) << query;
    const std::string code = query.substr(5, code_end - 5);
    // The state comes back unchanged after the code, as the only other query member.
    EXPECT_EQ(query.substr(code_end), "&state=" + state);

    const Json exchange = {{"code", code},
                           {"code_verifier", attempt.value("code_verifier", "")},
                           {"redirect_uri", app.redirect_uri()},
                           {"state", state}};
    const Reply tokens = send("POST", prod + "/auth/google/callback", exchange.dump(), standin.ca_file(), "");
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    const std::string token = Json::parse(tokens.body, nullptr, false).value("access_token", "");
    // A service token has three dot-separated parts.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    EXPECT_EQ(send("POST", prod + "/api/v1/auth/verify", "{}", standin.ca_file(), token).status, 200);
    // Replaying the same exchange is refused with 400, so a code works only once.
    EXPECT_EQ(send("POST", prod + "/auth/google/callback", exchange.dump(), standin.ca_file(), "").status, 400);

    ASSERT_TRUE(standin.stop(SIGTERM).has_value());
    // A line is written after its reply has gone out, so two may swap.
    const std::string log = standin.log();
    std::vector<std::string> lines = lines_of(log);
    std::vector<std::string> expected = {
        "POST /prod/auth/google/start 200",    "GET /consent 200",
        "GET /consent/approve 302",            "POST /prod/auth/google/callback 200",
        "POST /prod/api/v1/auth/verify 200",   "POST /prod/auth/google/callback 400",
    };
    std::ranges::sort(lines);
    std::ranges::sort(expected);
    EXPECT_EQ(lines, expected) << log;
    // Neither the code, the state nor the token may appear anywhere in the request log.
    for (const std::string& secret : {code, state, token}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// A refresh grant for the refresh token the sign-in gave out, and no other;
// the access token it yields is good at the People API, at the
// authentication service, and for a new service token.
TEST(Standin, GrantsGoogleTokensForItsOwnRefreshTokens) {
    TempDir dir;
    Standin standin(dir);
    const auto session = sign_in(standin);
    ASSERT_TRUE(session.has_value()) << session.error();
    // This prefix is what the refusals below and the percent-encoding in refresh_grant are built
    // around.
    ASSERT_TRUE(session->refresh_token().starts_with("1//standin-")) << session->tokens;

    // An unknown refresh token, an empty one and the service access token are each refused with
    // invalid_grant.
    for (const std::string& other : {std::string("1//standin-someone-else"), std::string(), session->access_token()}) {
        const Reply refused = refresh_grant(standin, other);
        EXPECT_EQ(refused.status, 400) << other;
        EXPECT_EQ(refused.json().value("error", ""), "invalid_grant") << refused.body;
    }

    // The grant is given even with a client_id other than the one refresh_grant sends.
    auto granted = wendrel::testing::form_post(
        standin.base_url() + "/token",
        "client_id=x&refresh_token=" + wendrel::standin::percent_encode(session->refresh_token()) +
            "&grant_type=refresh_token",
        {.ca_file = standin.ca_file()});
    ASSERT_TRUE(granted.has_value()) << granted.error();
    ASSERT_EQ(granted->status, 200) << granted->body;
    EXPECT_EQ(granted->content_type, "application/json; charset=utf-8");
    const Json tokens = Json::parse(granted->body, nullptr, false);
    const std::string access = tokens.value("access_token", "");
    EXPECT_TRUE(access.starts_with("ya29.standin-")) << granted->body;
    // The Google access token is reported as lasting 3599 seconds.
    EXPECT_EQ(tokens.value("expires_in", 0), 3599);

    // The query goes along to the People API.
    const Reply person = standin.call("GET", "/v1/people/me?personFields=names%2CemailAddresses", "", access);
    ASSERT_EQ(person.status, 200) << person.body << person.error;
    const Json profile = person.json();
    EXPECT_EQ(profile["emailAddresses"][0].value("value", ""), "yamada@example.com") << person.body;
    EXPECT_EQ(profile["names"][0].value("displayName", ""), "山田 太郎") << person.body;
    // The profile has names and email addresses but no photos member.
    EXPECT_FALSE(profile.contains("photos")) << person.body;
    // The People API takes only the Google access token, not the service token from the sign-in.
    EXPECT_EQ(standin.call("GET", "/v1/people/me?personFields=names", "", session->access_token()).status, 401);
    EXPECT_EQ(standin.call("POST", "/prod/api/v1/auth/verify", "{}", access).status, 200);

    // A new service token for the same user, without a refresh token.
    const Reply renewed = standin.call("POST", "/prod/auth/google/refresh", "{}", access);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_FALSE(renewed.json().contains("refresh_token")) << renewed.body;
    EXPECT_EQ(renewed.json()["user"].value("id", ""), "g-1001") << renewed.body;
    EXPECT_EQ(standin.call("GET", "/prod/desktop/categories", "", renewed.json().value("access_token", "")).status, 200);
    // The renewal refuses a service token as its bearer.
    EXPECT_EQ(standin.call("POST", "/prod/auth/google/refresh", "{}", session->access_token()).status, 401);

    ASSERT_TRUE(standin.stop(SIGTERM).has_value());
    const std::string log = standin.log();
    EXPECT_NE(log.find("POST /token 200\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /v1/people/me 200\n"), std::string::npos) << log;
    for (const std::string& secret : {access, session->refresh_token(), std::string("personFields")})
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// The demo user's name is the one this run was given (or the default), and
// the sign-in's reply and the People API both tell it.
TEST(Standin, NamesTheDemoUserAsThisRunWasTold) {
    TempDir dir;
    for (const auto& [tag, name] : {std::pair{"named", std::string("鈴木 <一郎> & \"花子\"")},
                                    std::pair{"default", std::string("山田 太郎")}}) {
        SCOPED_TRACE(tag);
        Launch launch{.tag = tag};
        // Only the "named" run passes --user-name; the other shows the default.
        if (std::string_view(tag) == "named") launch.args = {"--user-name", name};
        Standin standin(dir, launch);
        const auto session = sign_in(standin);
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_EQ(session->tokens["user"].value("name", ""), name);
        // The People API check needs the Google access token from a refresh grant, not the service
        // token.
        const Reply granted = refresh_grant(standin, session->refresh_token());
        const Reply person =
            standin.call("GET", "/v1/people/me?personFields=names", "", granted.json().value("access_token", ""));
        EXPECT_EQ(person.json()["names"][0].value("displayName", ""), name) << person.body;
    }
}

// The connectivity probe's hosts by their names, mapped onto the stand-in's
// port as scripts/run.sh maps them: a HEAD of each root answers 200.
TEST(Standin, AnswersHeadOfTheProbeHostsRootsThroughAConnectToMapping) {
    TempDir dir;
    Standin standin(dir);
    const std::string port = standin.base_url().substr(standin.base_url().rfind(':') + 1);
    for (const std::string host : {"www.google.com", "accounts.google.com", "www.googleapis.com"}) {
        SCOPED_TRACE(host);
        CURL* curl = curl_easy_init();
        ASSERT_NE(curl, nullptr);
        curl_slist* connect_to = curl_slist_append(nullptr, (host + ":443:127.0.0.1:" + port).c_str());
        const std::string url = "https://" + host;
        const std::string ca_file = standin.ca_file();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // NOBODY turns the request into a HEAD.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
        // An empty proxy keeps proxy variables from the environment from rerouting the request.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        // The response code stays 0 when no reply arrived, so a failed perform also fails the
        // status check.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(connect_to);
        curl_easy_cleanup(curl);
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
        EXPECT_EQ(status, 200);
    }
    ASSERT_TRUE(standin.stop(SIGTERM).has_value());
    // Each HEAD is logged as "/" with no host, one line per host.
    EXPECT_EQ(standin.log(), "HEAD / 200\nHEAD / 200\nHEAD / 200\n");
}

TEST(Standin, ListensOnTheGivenPortAloneAndStopsOnSigint) {
    TempDir dir;
    const int port = wendrel::testing::closed_port();
    Standin standin(dir, {.port = port});
    EXPECT_EQ(standin.base_url(), "https://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(standin.call("GET", "/prod/health").status, 200);

    // A second one on the same port gives up instead of sharing it, and so
    // does one on the same state folder (they would write over each other).
    struct Case {
        Launch launch;
        const char* says;
    };
    // The second run shares only the port and must fail with "cannot listen". The third takes any
    // port but shares the state folder, and must fail with "in use". Each must exit with 1 and
    // never write a ready file.
    const Case cases[] = {
        {{.tag = "second", .port = port, .state_dir = dir / "second.state"}, "cannot listen"},
        {{.tag = "third", .port = 0, .state_dir = standin.state_dir()}, "in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launch.tag);
        // Spawned without Standin, whose constructor would wait for a ready file that must never
        // appear.
        const pid_t other = spawn_standin(dir, c.launch);
        const auto other_status = ended(other, 10s);
        // A process that keeps running is killed and reaped so it does not outlive the test.
        if (!other_status) {
            ::kill(other, SIGKILL);
            ::waitpid(other, nullptr, 0);
        }
        ASSERT_TRUE(other_status.has_value()) << "a second stand-in is serving";
        EXPECT_TRUE(WIFEXITED(*other_status) && WEXITSTATUS(*other_status) == 1) << "wait status " << *other_status;
        EXPECT_FALSE(fs::exists(dir / (c.launch.tag + ".ready")));
        EXPECT_NE(read_file(dir / (c.launch.tag + ".stderr")).find(c.says), std::string::npos);
    }
    EXPECT_EQ(standin.call("GET", "/prod/health").status, 200);

    const auto status = standin.stop(SIGINT);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGINT";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// What a user made survives the stand-in's end, by SIGTERM or SIGKILL: after
// a start on the same folder and port, the service token and the refresh
// token handed out before still work and the data is all there.
TEST(Standin, KeepsDataAndSessionsAcrossARestart) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        TempDir dir;
        // Held by pointer so it can be destroyed before the second process starts on the same
        // port; stop() has already reaped it, so its destructor sends nothing.
        auto first = std::make_unique<Standin>(dir);
        // Kept so the restart binds the same port, and the base URL stays the same.
        const int port = first->port();
        const auto session = sign_in(*first);
        ASSERT_TRUE(session.has_value()) << session.error();
        const std::string token = session->access_token();
        const Json category = new_category(
            *first, token,
            R"({"name":"読書","category_type":"one_shot","color":"#aa3300","sort_order":3,"unit":"ページ"})");
        // The null slack_user_id and the fractional value also have to survive the restart
        // unchanged.
        const Json record = new_record(*first, token, Json{{"action", "log"}, {"category_id", category["id"]},
                                                     {"memo", "第3章"}, {"slack_user_id", nullptr}, {"value", 42.5}});
        // The record's own date picks the history month, so the test does not depend on today's
        // date.
        const std::string date = record.value("date", "");
        const Reply before = first->call("GET", month_query(date), "", token);
        ASSERT_EQ(before.status, 200) << before.body;
        ASSERT_EQ(ids_of(before.json()["records"]).size(), 1u) << before.body;
        const auto stopped = first->stop(signal);
        ASSERT_TRUE(stopped.has_value());
        first.reset();

        // A new tag keeps the first run's files. The default state folder under the same dir is
        // shared, and that is where the data must come from.
        Standin again(dir, {.tag = "again", .port = port});
        EXPECT_EQ(again.base_url(), "https://127.0.0.1:" + std::to_string(port));
        const Reply categories = again.call("GET", "/prod/desktop/categories", "", token);
        ASSERT_EQ(categories.status, 200) << categories.body;
        // The whole category must come back exactly as created, with every field intact.
        EXPECT_EQ(categories.json()["categories"], Json::array({category})) << categories.body;
        const Reply after = again.call("GET", month_query(date), "", token);
        ASSERT_EQ(after.status, 200) << after.body;
        // The month's history must be identical to the one read before the stop.
        EXPECT_EQ(after.json(), before.json());

        // The session goes on: Google's token from the kept refresh token, and a new service token from it.
        const Reply granted = refresh_grant(again, session->refresh_token());
        ASSERT_EQ(granted.status, 200) << granted.body;
        const Reply renewed =
            again.call("POST", "/prod/auth/google/refresh", "{}", granted.json().value("access_token", ""));
        ASSERT_EQ(renewed.status, 200) << renewed.body;
        // New records get new ids.
        const Json next = new_record(again, renewed.json().value("access_token", ""),
                                     Json{{"action", "log"}, {"category_id", category["id"]}, {"value", 1}});
        // Ids keep growing after the restart, so a new record cannot reuse the id of a kept one.
        EXPECT_GT(next.value("id", 0), record.value("id", 0));
        // The same "does not read" check is made after each kill in the next test.
        EXPECT_EQ(again.log().find("does not read"), std::string::npos) << again.log();
    }
}

// Killed while it writes, round after round on the same folder: the state
// file still reads, and every record it acknowledged is in it.
TEST(Standin, StateSurvivesSigkillInTheMiddleOfWrites) {
    TempDir dir;
    auto standin = std::make_unique<Standin>(dir);
    const int port = standin->port();
    // A token minted from the stored key, because this test needs no sign-in.
    const std::string token = token_of(*standin, "g-1001");
    const Json category = new_category(*standin, token);
    // Long memos make each write of the file long enough to be hit.
    const std::string body =
        Json{{"action", "in"}, {"category_id", category["id"]}, {"memo", std::string(8000, 'x')}}.dump();

    // The mutex guards `acknowledged`, which the writer threads append to and count() reads.
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::string>> acknowledged;  // id, date
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return acknowledged.size();
    };
    // Five rounds. Each kills the current process during writes and starts a new one on the same
    // folder and port, so the file keeps growing across rounds.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t before = count();
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        // Four writers post until `stop` is set or a reply is not 201. That happens once the kill
        // cuts their connection, which gives status 0.
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&] {
                while (!stop) {
                    // The threads read through `standin`; it is reset only after they have been
                    // joined.
                    const Reply r = standin->call("POST", "/prod/desktop/record", body, token);
                    if (r.status != 201) break;
                    const Json record = r.json()["record"];
                    std::lock_guard lock(mutex);
                    acknowledged.emplace_back(record.value("id", std::int64_t{-1}), record.value("date", ""));
                }
            });
        }
        // Until some have gone through, so the kill lands among writes; the
        // file grows every round, and writes slow down under the sanitizers.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (count() < before + 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        // The kill comes before `stop` is set, so writes are still in flight when it lands.
        standin->stop(SIGKILL);
        stop = true;
        for (auto& t : writers) t.join();
        // A round fails when fewer than 8 records were acknowledged before the 60 s deadline.
        ASSERT_GE(count(), before + 8);
        standin.reset();

        // A new tag per round keeps each round's log; the same port keeps the base URL.
        standin = std::make_unique<Standin>(dir, Launch{.tag = "round" + std::to_string(round), .port = port});
        EXPECT_EQ(standin->log().find("does not read"), std::string::npos) << standin->log();
        for (const auto& entry : fs::directory_iterator(standin->state_dir()))
            ASSERT_EQ(entry.path().filename().string().find("broken"), std::string::npos) << entry.path();
        // The map is keyed by history query, so each month is fetched only once.
        std::map<std::string, std::vector<std::int64_t>> kept;  // by month
        for (const auto& [id, date] : acknowledged) {
            const std::string month = month_query(date);
            if (kept.contains(month)) continue;
            const Reply history = standin->call("GET", month, "", token);
            ASSERT_EQ(history.status, 200) << history.body;
            kept[month] = ids_of(history.json()["records"]);
        }
        // Every acknowledged id, from this round and all earlier ones, must be found in its month.
        for (const auto& [id, date] : acknowledged) {
            const auto& ids = kept[month_query(date)];
            ASSERT_NE(std::ranges::find(ids, id), ids.end()) << "record " << id << " was acknowledged and is gone";
        }
    }
}

// Tokens the record service must refuse, and one user's data that another
// can neither see nor change.
TEST(Standin, ShowsAndChangesOnlyTheTokenOwnersData) {
    TempDir dir;
    Standin standin(dir);
    const std::string yamada = token_of(standin, "g-1001");
    const std::string sato = token_of(standin, "g-2002");
    const Json category = new_category(standin, yamada);
    const std::string cid = std::to_string(category.value("id", 0));
    const Json record = new_record(standin, yamada, Json{{"action", "in"}, {"category_id", category["id"]}});
    const std::string rid = std::to_string(record.value("id", 0));
    const std::string month = month_query(record.value("date", ""));
    // The first user's month is saved so it can be compared after the second user's attempts.
    const Reply yamadas_month = standin.call("GET", month, "", yamada);

    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    struct Refused {
        const char* what;
        std::string token;
    };
    // The cases: no token, a string that is not a token, a token signed with some other 32-byte
    // key, one that expired a second ago, and one with its last two characters changed. The
    // changed characters are "BB" when the token ends in "AA" and "AA" otherwise, so the result
    // always differs from the real token.
    const Refused refused[] = {
        {"none", ""},
        {"not a token", "secret-token-7f3a"},
        {"another key", wendrel::standin::mint_service_token({"g-1001", "y@example.com", "山田", now + 1h, now},
                                                             std::string(32, 'k'))},
        {"expired", token_of(standin, "g-1001", -1s)},
        {"tampered", yamada.substr(0, yamada.size() - 2) + (yamada.ends_with("AA") ? "BB" : "AA")},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        const Reply reply = standin.call("GET", "/prod/desktop/categories", "", r.token);
        EXPECT_EQ(reply.status, 401);
        // Every refusal gets the same exact body, whatever the reason.
        EXPECT_EQ(reply.json(), Json::parse(R"({"success":false,"message":"Unauthorized"})"));
    }

    struct Case {
        const char* method;
        std::string target;
        std::string body;
        long status;
        const char* reply_has;
    };
    // The second user sees empty lists and is not working. Changing or deleting the first user's
    // category or record gives 404. Using that category for a new record gives 400, as an unknown
    // category does.
    const Case cases[] = {
        {"GET", "/prod/desktop/categories", "", 200, R"("categories":[])"},
        {"GET", month, "", 200, R"("records":[])"},
        {"GET", "/prod/desktop/record/status", "", 200, R"("is_working":false)"},
        {"PUT", "/prod/desktop/categories/" + cid, R"({"name":"乗っ取り"})", 404, R"("success":false)"},
        {"DELETE", "/prod/desktop/categories/" + cid, "", 404, R"("success":false)"},
        {"PUT", "/prod/desktop/record/" + rid,
         R"({"action":"out","category_id":null,"datetime":"2026-01-01T00:00:00+09:00","memo":"","value":null})", 404,
         R"("success":false)"},
        {"DELETE", "/prod/desktop/record/" + rid, "", 404, R"("success":false)"},
        {"POST", "/prod/desktop/record", R"({"action":"in","category_id":)" + cid + "}", 400, R"("success":false)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + (" " + c.target));
        const Reply reply = standin.call(c.method, c.target, c.body, sato);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_NE(reply.body.find(c.reply_has), std::string::npos) << reply.body;
    }
    // After all of the second user's attempts, the first user's month and categories are
    // unchanged.
    EXPECT_EQ(standin.call("GET", month, "", yamada).json(), yamadas_month.json());
    EXPECT_EQ(standin.call("GET", "/prod/desktop/categories", "", yamada).json()["categories"], Json::array({category}));
}

// The month of a record is its month in Japan, whatever the zone the
// stand-in's machine is in and whatever offset the time was sent with.
TEST(Standin, ListsHistoryByTheMonthInJapan) {
    // `rank` is the position of the stamp in time, oldest first; creation happens in a different
    // order.
    struct Stamp {
        const char* sent;
        const char* date;  // in Japan
        int rank;          // in time
    };
    // Made in this order; the history lists them by time.
    const Stamp stamps[] = {
        {"2026-12-31T23:30:00+09:00", "2026-12-31", 2},
        {"2027-01-01T00:10:00+09:00", "2027-01-01", 5},
        {"2026-12-31T14:59:59.999Z", "2026-12-31", 3},
        {"2026-12-31T15:00:00Z", "2027-01-01", 4},
        {"2026-12-31T10:30:00-05:00", "2027-01-01", 6},
        {"2026-12-01T00:00:00+09:00", "2026-12-01", 1},
        {"2026-11-30T23:59:59+09:00", "2026-11-30", 0},
    };
    // UTC, a zone behind UTC and one fourteen hours ahead, each set in the child through
    // Launch::env.
    for (const char* zone : {"TZ=UTC", "TZ=America/Los_Angeles", "TZ=Pacific/Kiritimati"}) {
        SCOPED_TRACE(zone);
        TempDir dir;
        Standin standin(dir, {.env = {zone}});
        const std::string token = token_of(standin, "g-1001");
        const Json category = new_category(standin, token);
        std::map<std::string, std::vector<const Stamp*>> by_month;  // "YYYY-MM" → stamps
        for (const Stamp& s : stamps) {
            // Each record is created at the current time and then moved with a PUT to its stamp.
            const Json made = new_record(standin, token, Json{{"action", "in"}, {"category_id", category["id"]}});
            const Reply moved = standin.call("PUT", "/prod/desktop/record/" + std::to_string(made.value("id", 0)),
                                             Json{{"action", "in"}, {"category_id", category["id"]}, {"datetime", s.sent},
                                                  {"memo", ""}, {"value", nullptr}}
                                                 .dump(),
                                             token);
            ASSERT_EQ(moved.status, 200) << s.sent << moved.body;
            EXPECT_EQ(moved.json()["record"].value("date", ""), s.date) << s.sent;
            // The stamps are grouped by the "YYYY-MM" of their date in Japan.
            by_month[std::string(s.date).substr(0, 7)].push_back(&s);
        }
        for (auto& [month, expected] : by_month) {
            SCOPED_TRACE(month);
            // Adding "-01" turns the month key into a date that month_query accepts.
            const Reply history = standin.call("GET", month_query(month + "-01"), "", token);
            ASSERT_EQ(history.status, 200) << history.body;
            std::vector<std::pair<std::string, std::string>> listed;
            const Json records = history.json()["records"];
            for (const Json& r : records) listed.emplace_back(r.value("date", ""), r.value("datetime", ""));
            // Oldest first; times are listed as they were sent.
            std::ranges::sort(expected, {}, &Stamp::rank);
            std::vector<std::pair<std::string, std::string>> wanted;
            for (const Stamp* s : expected) wanted.emplace_back(s->date, s->sent);
            EXPECT_EQ(listed, wanted);
        }
    }
}

// Requests the record service refuses, with the status and error the app
// reads, and nothing changed by any of them.
TEST(Standin, RefusesBadRecordAndCategoryRequestsAndChangesNothing) {
    TempDir dir;
    Standin standin(dir);
    const std::string token = token_of(standin, "g-1001");
    const Json category = new_category(standin, token);
    const std::string cid = std::to_string(category.value("id", 0));
    const Json record =
        new_record(standin, token, Json{{"action", "in"}, {"category_id", category["id"]}, {"memo", "朝"}});
    const std::string rid = std::to_string(record.value("id", 0));
    const std::string month = month_query(record.value("date", ""));
    // Snapshots taken before the cases, compared once all of them have run.
    const Reply month_before = standin.call("GET", month, "", token);
    const Reply categories_before = standin.call("GET", "/prod/desktop/categories", "", token);
    // The datetime is spliced in raw, so a case can pass a quoted string, an empty string or a
    // bare number.
    const auto update = [&](const std::string& datetime) {
        return R"({"action":"out","category_id":)" + cid + R"(,"datetime":)" + datetime + R"(,"memo":"","value":null})";
    };

    struct Case {
        const char* method;
        std::string target;
        std::string body;
        long status;
        const char* error;
    };
    const std::string record_path = "/prod/desktop/record/" + rid;
    // Among the times: month 13, Feb 29 in a year that is not a leap year, hour 24, second 60, no
    // offset, a one-digit offset hour, a date alone, an empty string, a number, and no datetime at
    // all. Ids that are not numbers, are negative, or have twenty digits all give 404.
    const Case cases[] = {
        // An update's time must read as an RFC 3339 time.
        {"PUT", record_path, update(R"("2026-13-01T00:00:00+09:00")"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, update(R"("2026-02-29T09:00:00+09:00")"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, update(R"("2026-12-31T24:00:00+09:00")"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, update(R"("2026-12-31T23:59:60+09:00")"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, update(R"("2026-12-31T09:00:00")"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, update(R"("2026-12-31T09:00:00+9:00")"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, update(R"("2026-12-31")"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, update(R"("")"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, update("1798729200"), 400, "INVALID_DATETIME"},
        {"PUT", record_path, R"({"action":"out","category_id":)" + cid + "}", 400, "INVALID_DATETIME"},
        {"PUT", record_path, R"({"action":"sleep","datetime":"2026-12-31T09:00:00+09:00"})", 400, "INVALID_ACTION"},
        {"PUT", record_path, R"({"action":"out","category_id":9999,"datetime":"2026-12-31T09:00:00+09:00"})", 400,
         "CATEGORY_NOT_FOUND"},
        // Unknown ids.
        {"PUT", "/prod/desktop/record/9999", update(R"("2026-12-31T09:00:00+09:00")"), 404, "NOT_FOUND"},
        {"PUT", "/prod/desktop/record/abc", update(R"("2026-12-31T09:00:00+09:00")"), 404, "NOT_FOUND"},
        {"DELETE", "/prod/desktop/record/9999", "", 404, "NOT_FOUND"},
        {"DELETE", "/prod/desktop/record/-1", "", 404, "NOT_FOUND"},
        {"PUT", "/prod/desktop/categories/9999", R"({"name":"x"})", 404, "NOT_FOUND"},
        {"DELETE", "/prod/desktop/categories/99999999999999999999", "", 404, "NOT_FOUND"},
        // New records: a known action on one of the user's categories.
        {"POST", "/prod/desktop/record", R"({"action":"nap","category_id":)" + cid + "}", 400, "INVALID_ACTION"},
        {"POST", "/prod/desktop/record", R"({"category_id":)" + cid + "}", 400, "INVALID_ACTION"},
        {"POST", "/prod/desktop/record", R"({"action":"in","category_id":9999})", 400, "CATEGORY_NOT_FOUND"},
        {"POST", "/prod/desktop/record", R"({"action":"in"})", 400, "CATEGORY_NOT_FOUND"},
        {"POST", "/prod/desktop/record", R"({"action":"log","category_id":)" + cid + R"(,"value":"30"})", 400,
         "INVALID_REQUEST"},
        {"POST", "/prod/desktop/record", "not json", 400, "INVALID_ACTION"},
        // Categories: a name, and one of the two types.
        {"POST", "/prod/desktop/categories", R"({"name":"","category_type":"duration"})", 400, "INVALID_NAME"},
        {"POST", "/prod/desktop/categories", R"({"name":"  ","category_type":"duration"})", 400, "INVALID_NAME"},
        {"POST", "/prod/desktop/categories", R"({"category_type":"duration"})", 400, "INVALID_NAME"},
        {"POST", "/prod/desktop/categories", R"({"name":"x","category_type":"hourly"})", 400, "INVALID_CATEGORY_TYPE"},
        {"POST", "/prod/desktop/categories", R"({"name":"x"})", 400, "INVALID_CATEGORY_TYPE"},
        {"POST", "/prod/desktop/categories", R"({"name":"x","category_type":"duration","sort_order":"1"})", 400,
         "INVALID_REQUEST"},
        {"PUT", "/prod/desktop/categories/" + cid, R"({"name":""})", 400, "INVALID_NAME"},
        {"PUT", "/prod/desktop/categories/" + cid, R"({"name":"x","color":5})", 400, "INVALID_REQUEST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + (" " + c.target + " " + c.body));
        const Reply reply = standin.call(c.method, c.target, c.body, token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const Json body = reply.json();
        // `success` defaults to true, so a reply that lacks the member fails this check.
        EXPECT_EQ(body.value("success", true), false) << reply.body;
        EXPECT_EQ(body.value("error", ""), c.error) << reply.body;
        // What the app's reader of a record reply requires.
        EXPECT_TRUE(body.contains("message") && body["message"].is_string()) << reply.body;
    }
    // No refused request changed the month or the category list.
    EXPECT_EQ(standin.call("GET", month, "", token).json(), month_before.json());
    EXPECT_EQ(standin.call("GET", "/prod/desktop/categories", "", token).json(), categories_before.json());

    // A history month that is not one.
    for (const char* query : {"?year=2026", "?year=2026&month=13", "?year=x&month=1", "?month=1", ""}) {
        SCOPED_TRACE(query);
        const Reply reply = standin.call("GET", std::string("/prod/desktop/record/history") + query, "", token);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json().value("success", true), false);
    }
}

// The work state is that of the latest in, break, back or out of today in
// Japan; a log entry or a record moved to another day does not count.
TEST(Standin, WorkStatusFollowsTodaysLatestWorkRecord) {
    TempDir dir;
    Standin standin(dir);
    const std::string token = token_of(standin, "g-1001");
    const Json category = new_category(standin, token);
    const auto status = [&] { return standin.call("GET", "/prod/desktop/record/status", "", token).json(); };
    // Before any record, the status is not working and not on a break.
    EXPECT_EQ(status(), Json::parse(R"({"is_working":false,"is_on_break":false})"));

    struct Step {
        const char* action;
        bool working;
        bool on_break;
        const char* last;
    };
    // A "log" changes nothing, so after it the last action is still "break".
    const Step steps[] = {
        {"in", true, false, "in"},   {"break", true, true, "break"}, {"log", true, true, "break"},
        {"back", true, false, "back"}, {"out", false, false, "out"},
    };
    Json last_work;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        const Json made =
            new_record(standin, token, Json{{"action", s.action}, {"category_id", category["id"]}, {"value", 1}});
        // last_work tracks the latest record that is not a log, whose datetime the status must
        // report.
        if (std::string_view(s.action) != "log") last_work = made;
        const Json now = status();
        // Each default is the opposite of the expected value, so a missing member fails.
        EXPECT_EQ(now.value("is_working", !s.working), s.working) << now;
        EXPECT_EQ(now.value("is_on_break", !s.on_break), s.on_break) << now;
        EXPECT_EQ(now.value("last_action", ""), s.last) << now;
        EXPECT_EQ(now.value("last_timestamp", ""), last_work.value("datetime", "")) << now;
    }
    // The "out" moved to the same time a year before: "back" is the latest of today.
    const std::string out_time = last_work.value("datetime", "");
    // Only the year is lowered by one: "2026-05-10T09:00:00+09:00" becomes
    // "2025-05-10T09:00:00+09:00".
    const std::string year_before = std::to_string(std::stoi(out_time.substr(0, 4)) - 1) + out_time.substr(4);
    const Reply moved = standin.call("PUT", "/prod/desktop/record/" + std::to_string(last_work.value("id", 0)),
                                     Json{{"action", "out"}, {"category_id", category["id"]}, {"datetime", year_before},
                                          {"memo", ""}, {"value", nullptr}}
                                         .dump(),
                                     token);
    ASSERT_EQ(moved.status, 200) << moved.body;
    // With "out" moved a year back, "back" is today's latest, so last_action follows.
    EXPECT_EQ(status().value("last_action", ""), "back");
}

// Categories come sorted by sort_order, then id; an update keeps the type; a
// deleted category's records stay, without its name.
TEST(Standin, KeepsCategoriesInOrderAndRecordsOfDeletedOnes) {
    TempDir dir;
    Standin standin(dir);
    const std::string token = token_of(standin, "g-1001");
    std::vector<std::int64_t> ids;
    // C and B share sort_order 2, and C has the lower id, so the order is A (1), C, B: "ACB".
    for (const char* body : {R"({"name":"C","category_type":"duration","sort_order":2})",
                             R"({"name":"A","category_type":"one_shot","sort_order":1,"unit":"回","color":"#112233"})",
                             R"({"name":"B","category_type":"duration","sort_order":2})"}) {
        ids.push_back(new_category(standin, token, body).value("id", 0));
    }
    const auto names = [&] {
        std::string out;
        const Json categories = standin.call("GET", "/prod/desktop/categories", "", token).json()["categories"];
        for (const Json& c : categories)
            out += c.value("name", "?");
        return out;
    };
    EXPECT_EQ(names(), "ACB");

    // The update asks for "duration", but the category stays "one_shot"; name, unit, sort_order
    // and color (set to null) do change.
    const Reply updated = standin.call("PUT", "/prod/desktop/categories/" + std::to_string(ids[1]),
                                       R"({"name":"腕立て","color":null,"sort_order":5,"unit":"セット","category_type":"duration"})",
                                       token);
    ASSERT_EQ(updated.status, 200) << updated.body;
    const Json category = updated.json()["category"];
    EXPECT_EQ(category.value("category_type", ""), "one_shot");
    EXPECT_EQ(category.value("unit", ""), "セット");
    EXPECT_TRUE(category["color"].is_null());
    // The renamed category now has sort_order 5 and goes last, after C and B.
    EXPECT_EQ(names(), "CB腕立て");

    const Json record = new_record(standin, token, Json{{"action", "log"}, {"category_id", ids[1]}, {"value", 3}});
    const std::string month = month_query(record.value("date", ""));
    EXPECT_EQ(standin.call("GET", month, "", token).json()["records"][0].value("category_name", ""), "腕立て");
    // Deleting a category that has a record is allowed.
    ASSERT_EQ(standin.call("DELETE", "/prod/desktop/categories/" + std::to_string(ids[1]), "", token).status, 200);
    EXPECT_EQ(names(), "CB");
    const Json kept = standin.call("GET", month, "", token).json()["records"];
    ASSERT_EQ(kept.size(), 1u) << kept;
    EXPECT_EQ(kept[0].value("category_id", 0), ids[1]);
    // The kept record keeps category_id but loses every member that came from the category.
    for (const char* gone : {"category_name", "category_type", "unit", "category_color"})
        EXPECT_FALSE(kept[0].contains(gone)) << kept;
    EXPECT_EQ(kept[0].value("value", 0.0), 3.0);
}

// A state file that does not read is kept aside as it was, said in one line
// that quotes none of it, and a fresh state starts.
TEST(Standin, KeepsAnUnreadableStateFileAside) {
    // A state file complete except for its records member. The last case finishes it with a record
    // whose datetime does not parse, so even well-formed JSON is set aside when a record's time
    // cannot be read.
    const std::string valid_start =
        R"({"format":1,"signing_key":"c2VjcmV0LXNpZ25pbmcta2V5LWJ5dGVzLTAxMjM0NTY3ODk","users":[],"user_records":{},)"
        R"("refresh_tokens":[],"next_category_id":1,"next_record_id":2,"categories":[],)";
    struct Case {
        const char* what;
        std::string text;
    };
    // Every case contains "secret", so the log line can be checked for quoting none of the file.
    const Case cases[] = {
        {"cut short", R"({"format":1,"signing_key":"secret-signing)"},
        {"not JSON", "secret-garbage\x01\x02"},
        {"a list", "[\"secret\"]"},
        {"an unknown format", R"({"format":99,"secret":"x"})"},
        {"a record without a readable time",
         valid_start + R"("records":[{"id":1,"user_id":"g-1001","user_name":"secret","action":"in","memo":"",)"
                       R"("datetime":"yesterday","created_at":"","updated_at":""}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "state");
        const fs::path file = dir / "state" / "state.json";
        std::ofstream(file, std::ios::binary) << c.text;
        Standin standin(dir);
        // token_of reads the new state.json, so the token is signed with the fresh key.
        const std::string token = token_of(standin, "g-1001");
        EXPECT_EQ(standin.call("GET", "/prod/desktop/categories", "", token).json()["categories"], Json::array());
        ASSERT_TRUE(standin.stop(SIGTERM).has_value());

        std::vector<fs::path> aside;
        // Each case has its own TempDir, so exactly one state.json.broken-* file is expected.
        for (const auto& entry : fs::directory_iterator(dir / "state"))
            if (entry.path().filename().string().starts_with("state.json.broken-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), c.text);
        const std::vector<std::string> lines = lines_of(standin.log());
        // The first line is about the kept file, and the second is the categories request.
        ASSERT_EQ(lines.size(), 2u) << standin.log();  // the line about it and the request's
        EXPECT_NE(lines[0].find("kept as " + aside[0].string()), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
    }
}

// The CA is made once and kept, so the trust given to it lasts (and copied
// to --ca-out); the server certificate is made again when it is gone; keys
// and state stay private.
TEST(Standin, KeepsItsCaAcrossRunsAndItsFilesPrivate) {
    TempDir dir;
    const fs::path state = dir / "state";
    std::string ca;
    for (const char* run : {"first", "second", "without server cert"}) {
        SCOPED_TRACE(run);
        if (std::string_view(run) == "without server cert") fs::remove(state / "server.pem");
        Standin standin(dir, {.tag = run, .args = {"--ca-out", (dir / "copy.pem").string()}});
        // The CA is captured on the first run; later runs must leave it byte-for-byte the same.
        if (ca.empty()) ca = read_file(state / "ca.pem");
        EXPECT_EQ(read_file(state / "ca.pem"), ca);
        EXPECT_EQ(read_file(dir / "copy.pem"), ca);
        // On the third run a new server certificate is made, and it must still chain to the kept
        // CA for the request to succeed.
        EXPECT_EQ(standin.call("GET", "/prod/health").status, 200);
        ASSERT_TRUE(standin.stop(SIGTERM).has_value());
    }
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
    // Masks off everything but the permission bits, so the checks below compare modes only.
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    // The state folder is 0700, and the keys and state file are 0600.
    EXPECT_EQ(mode(state), fs::perms::owner_all);
    for (const char* name : {"ca-key.pem", "server-key.pem", "state.json"})
        EXPECT_EQ(mode(state / name), fs::perms::owner_read | fs::perms::owner_write) << name;
}

// Every secret handed out goes to the secrets log (0600), and none of them
// to the request log.
TEST(Standin, WritesEverySecretItHandsOutToTheSecretsLog) {
    TempDir dir;
    const fs::path secrets = dir / "secrets.log";
    Standin standin(dir, {.args = {"--secrets-log", secrets.string()}});
    const auto session = sign_in(standin);
    ASSERT_TRUE(session.has_value()) << session.error();
    const Reply granted = refresh_grant(standin, session->refresh_token());
    ASSERT_EQ(granted.status, 200);
    const std::string access = granted.json().value("access_token", "");
    const Reply renewed = standin.call("POST", "/prod/auth/google/refresh", "{}", access);
    ASSERT_EQ(renewed.status, 200);

    // Each secret must appear as a whole line of the secrets log.
    const std::vector<std::string> logged = lines_of(read_file(secrets));
    const std::string log = standin.log();
    // The code verifier, the code, the first service token, the refresh token, the Google access
    // token and the renewed service token.
    for (const std::string& secret : {session->code_verifier, session->code, session->access_token(),
                                      session->refresh_token(), access, renewed.json().value("access_token", "")}) {
        // An empty value would match any empty line and prove nothing, so each must be non-empty.
        ASSERT_FALSE(secret.empty());
        EXPECT_NE(std::ranges::find(logged, secret), logged.end()) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
    // The secrets log is created 0600.
    EXPECT_EQ(fs::status(secrets).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
