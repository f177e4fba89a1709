// wendrel-standin as its own process: one HTTPS base URL for the services
// and the consent page, trusted through the CA file it writes, one log line
// per request without tokens, codes or bodies, no sharing of a taken port,
// exit status 0 on SIGTERM or SIGINT.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;
using wendrel::testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the binary with its files in `dir`, named after `tag`.
pid_t spawn_standin(const TempDir& dir, const std::string& tag, int port) {
    const std::string out = (dir / (tag + ".stdout")).string(), err = (dir / (tag + ".stderr")).string();
    const std::string ca = (dir / (tag + ".ca.pem")).string(), ready = (dir / (tag + ".ready")).string();
    const std::string port_text = std::to_string(port);
    std::vector<const char*> args = {WENDREL_STANDIN_BIN, "--port", port_text.c_str(), "--ca-out", ca.c_str(),
                                     "--ready-file", ready.c_str(), nullptr};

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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &files, &attr, const_cast<char* const*>(args.data()), environ);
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
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (within.count() > 0) std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

class Standin {
public:
    // Starts one and waits for its ready file.
    Standin(const TempDir& dir, int port) : dir_(dir), pid_(spawn_standin(dir, "standin", port)) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(dir / "standin.ready")) {
            if ((status_ = ended(pid_, 0ms)) || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("stand-in not ready; its log: " + log());
            std::this_thread::sleep_for(10ms);
        }
        base_url_ = read_file(dir / "standin.ready");
        if (base_url_.ends_with('\n')) base_url_.pop_back();
    }

    ~Standin() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    const std::string& base_url() const { return base_url_; }
    std::string ca_file() const { return (dir_ / "standin.ca.pem").string(); }
    std::string out() const { return read_file(dir_ / "standin.stdout"); }
    std::string log() const { return read_file(dir_ / "standin.stderr"); }

    // Sends `signal` and returns the wait status, or nullopt if it keeps running.
    std::optional<int> stop(int signal) {
        ::kill(pid_, signal);
        status_ = ended(pid_, 10s);
        return status_;
    }

private:
    const TempDir& dir_;
    pid_t pid_;
    std::optional<int> status_;
    std::string base_url_;
};

struct Reply {
    long status = 0;
    std::string body;
    std::string error;
};

// A request the way the app sends one: bearer token, JSON body, the given CA as trust.
Reply send(const std::string& method, const std::string& url, const std::string& body, const std::string& ca_file,
           const std::string& bearer = "secret-token-7f3a") {
    wendrel::testing::BrowserOptions options;
    options.ca_file = ca_file;
    options.timeout = std::chrono::seconds(15);
    auto r = wendrel::testing::json_request(method, url, body, bearer, options);
    if (!r) return {0, "", r.error()};
    return {r->status, r->body, ""};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Standin, AnswersEveryServiceOnOneBaseUrlAndStopsOnSigterm) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        long status;
        const char* reply_has;  // empty: the reply has no body
        const char* log_line;
    };
    const Case cases[] = {
        {"GET", "/prod/health", "", 200, R"({"status":"ok"})", "GET /prod/health 200"},
        {"GET", "/prod/update/check?target=linux&arch=x86_64&current_version=0.1.19", "", 204, "",
         "GET /prod/update/check 204"},
        // The record service answers as FakeRecordService does.
        {"GET", "/prod/desktop/categories", "", 200, R"("name":"開発")", "GET /prod/desktop/categories 200"},
        {"POST", "/prod/desktop/record", R"({"action":"out","memo":"secret-memo"})", 201, R"("action":"out")",
         "POST /prod/desktop/record 201"},
        // The id the record above was given can be edited.
        {"PUT", "/prod/desktop/record/501", R"({"action":"in"})", 200, R"("id":501)",
         "PUT /prod/desktop/record/501 200"},
        {"GET", "/prod/desktop/record/history?year=2024&month=3", "", 200, "2024-03-06",
         "GET /prod/desktop/record/history 200"},
        {"PUT", "/prod/desktop/categories/7", R"({"name":"読書"})", 200, R"("id":7)",
         "PUT /prod/desktop/categories/7 200"},
        {"DELETE", "/prod/desktop/record/9", "", 200, "記録を削除しました", "DELETE /prod/desktop/record/9 200"},
        // The authentication service answers as FakeAuthService does: a token
        // it did not mint, nor one Google granted here, is refused.
        {"POST", "/prod/api/v1/auth/verify", "{}", 401, R"({"valid":false})", "POST /prod/api/v1/auth/verify 401"},
        {"POST", "/prod/api/v1/events", R"({"event_type":"login_success"})", 401, R"({"error":"unauthorized"})",
         "POST /prod/api/v1/events 401"},
        // Unknown routes, on a forwarded prefix or not.
        {"GET", "/prod/desktop/nothing", "", 404, "", "GET /prod/desktop/nothing 404"},
        {"GET", "/prod/api/v1/nothing", "", 404, "", "GET /prod/api/v1/nothing 404"},
        {"GET", "/prod/nothing", "", 404, "", "GET /prod/nothing 404"},
    };

    TempDir dir;
    Standin standin(dir, 0);
    ASSERT_TRUE(standin.base_url().starts_with("https://127.0.0.1:")) << standin.base_url();
    ASSERT_NE(standin.base_url(), "https://127.0.0.1:0");

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Reply reply = send(c.method, standin.base_url() + c.target, c.body, standin.ca_file());
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.status, c.status);
        if (*c.reply_has) EXPECT_NE(reply.body.find(c.reply_has), std::string::npos) << reply.body;
        else EXPECT_EQ(reply.body, "");
    }

    const auto status = standin.stop(SIGTERM);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    EXPECT_EQ(standin.out(), standin.base_url() + "\n");
    // Handler threads may log in any order; each request once, nothing secret.
    const std::string log = standin.log();
    EXPECT_EQ(lines_of(log).size(), std::size(cases)) << log;
    for (const Case& c : cases) EXPECT_NE(log.find(std::string(c.log_line) + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// start → consent page → 許可 → 302 to the app's callback → code exchange,
// all on the stand-in's one base URL.
TEST(Standin, SignsInThroughItsOwnConsentPage) {
    using Json = nlohmann::json;
    TempDir dir;
    Standin standin(dir, 0);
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
    EXPECT_EQ(visit->callback.status, 200);
    ASSERT_EQ(app.queries().size(), 1u);
    const std::string query = app.queries()[0];
    const auto code_end = query.find('&');
    ASSERT_TRUE(query.starts_with("code=") && code_end != std::string::npos) << query;
    const std::string code = query.substr(5, code_end - 5);
    EXPECT_EQ(query.substr(code_end), "&state=" + state);

    const Json exchange = {{"code", code},
                           {"code_verifier", attempt.value("code_verifier", "")},
                           {"redirect_uri", app.redirect_uri()},
                           {"state", state}};
    const Reply tokens = send("POST", prod + "/auth/google/callback", exchange.dump(), standin.ca_file(), "");
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    const std::string token = Json::parse(tokens.body, nullptr, false).value("access_token", "");
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    EXPECT_EQ(send("POST", prod + "/api/v1/auth/verify", "{}", standin.ca_file(), token).status, 200);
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
    for (const std::string& secret : {code, state, token}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// A refresh grant for a refresh token the sign-in gave out; the access token
// it yields is good at the People API and at the authentication service.
TEST(Standin, GrantsGoogleTokensForItsOwnRefreshTokens) {
    using Json = nlohmann::json;
    TempDir dir;
    Standin standin(dir, 0);
    const std::string token_url = standin.base_url() + "/token";
    const auto grant = [&](const std::string& refresh_token) {
        return wendrel::testing::form_post(
            token_url, "client_id=standin.apps.googleusercontent.com&refresh_token=" + refresh_token +
                           "&grant_type=refresh_token",
            {.ca_file = standin.ca_file()});
    };

    const auto refused = grant("1%2F%2Fsomeone-else");
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Json::parse(refused->body, nullptr, false).value("error", ""), "invalid_grant") << refused->body;

    const std::string refresh_token = "1%2F%2Fstandin-secret-refresh";
    const auto granted = grant(refresh_token);
    ASSERT_TRUE(granted.has_value()) << granted.error();
    ASSERT_EQ(granted->status, 200) << granted->body;
    EXPECT_EQ(granted->content_type, "application/json; charset=utf-8");
    const Json tokens = Json::parse(granted->body, nullptr, false);
    const std::string access = tokens.value("access_token", "");
    EXPECT_TRUE(access.starts_with("ya29.fake-")) << granted->body;
    EXPECT_EQ(tokens.value("expires_in", 0), 3599);

    // The query goes along to the People API.
    const Reply person = send("GET", standin.base_url() + "/v1/people/me?personFields=names%2CemailAddresses", "",
                              standin.ca_file(), access);
    ASSERT_EQ(person.status, 200) << person.body << person.error;
    const Json profile = Json::parse(person.body, nullptr, false);
    EXPECT_EQ(profile["emailAddresses"][0].value("value", ""), "yamada@example.com") << person.body;
    EXPECT_FALSE(profile.contains("photos")) << person.body;
    EXPECT_EQ(send("GET", standin.base_url() + "/v1/people/me?personFields=names", "", standin.ca_file()).status,
              401);
    EXPECT_EQ(send("POST", standin.base_url() + "/prod/api/v1/auth/verify", "{}", standin.ca_file(), access).status,
              200);

    ASSERT_TRUE(standin.stop(SIGTERM).has_value());
    const std::string log = standin.log();
    EXPECT_NE(log.find("POST /token 200\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /v1/people/me 200\n"), std::string::npos) << log;
    for (const std::string& secret : {access, std::string("secret-refresh"), std::string("personFields")})
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// The connectivity probe's hosts by their names, mapped onto the stand-in's
// port as scripts/run.sh maps them: a HEAD of each root answers 200.
TEST(Standin, AnswersHeadOfTheProbeHostsRootsThroughAConnectToMapping) {
    TempDir dir;
    Standin standin(dir, 0);
    const std::string port = standin.base_url().substr(standin.base_url().rfind(':') + 1);
    for (const std::string host : {"www.google.com", "accounts.google.com", "www.googleapis.com"}) {
        SCOPED_TRACE(host);
        CURL* curl = curl_easy_init();
        ASSERT_NE(curl, nullptr);
        curl_slist* connect_to = curl_slist_append(nullptr, (host + ":443:127.0.0.1:" + port).c_str());
        const std::string url = "https://" + host;
        const std::string ca_file = standin.ca_file();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(connect_to);
        curl_easy_cleanup(curl);
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
        EXPECT_EQ(status, 200);
    }
    ASSERT_TRUE(standin.stop(SIGTERM).has_value());
    EXPECT_EQ(standin.log(), "HEAD / 200\nHEAD / 200\nHEAD / 200\n");
}

TEST(Standin, ListensOnTheGivenPortAloneAndStopsOnSigint) {
    TempDir dir;
    const int port = wendrel::testing::closed_port();
    Standin standin(dir, port);
    EXPECT_EQ(standin.base_url(), "https://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(send("GET", standin.base_url() + "/prod/health", "", standin.ca_file()).status, 200);

    // A second one on the same port gives up instead of sharing it.
    const pid_t second = spawn_standin(dir, "second", port);
    const auto second_status = ended(second, 10s);
    if (!second_status) {
        ::kill(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    ASSERT_TRUE(second_status.has_value()) << "a second stand-in is serving the same port";
    EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 1) << "wait status " << *second_status;
    EXPECT_FALSE(std::filesystem::exists(dir / "second.ready"));
    EXPECT_NE(read_file(dir / "second.stderr").find("cannot listen"), std::string::npos);

    const auto status = standin.stop(SIGINT);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGINT";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
