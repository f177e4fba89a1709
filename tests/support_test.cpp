// The test helpers themselves, checked from the outside with libcurl: what the
// HTTP client will meet in every later test.
#include "support/https_fake.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

#include "shared/log.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using wendrel::testing::FakeReply;
using wendrel::testing::FakeRequest;
using wendrel::testing::HttpsFake;
using Cert = wendrel::testing::HttpsFake::Cert;

// curl_global_init must run before any easy handle is made and is not thread-safe. A
// namespace-scope object therefore runs it once at start-up and cleans up at exit.
struct CurlEnv {
    CurlEnv() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlEnv() { curl_global_cleanup(); }
};
const CurlEnv curl_env;

// What one fetch sends. Headers are complete "Name: value" lines, as CURLOPT_HTTPHEADER takes
// them.
struct Call {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    long timeout_ms = 5000;
};

// code is libcurl's transfer result; status stays 0 when no response head arrived, and error holds
// libcurl's message text.
struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string head;  // status line and header lines as received
    std::string body;
    std::string error;
};

// Serves as both the body and the header callback. Returning fewer than size*n bytes would make
// libcurl abort the transfer, so it always reports everything as taken.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Makes one blocking request that verifies the server against the test CA file. It gives back
// whatever arrived, even when the transfer fails part-way.
Result fetch(const std::string& url, const Call& call = {}) {
    Result r;
    CURL* curl = curl_easy_init();
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const std::string& h : call.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, wendrel::testing::test_pki().ca_file.c_str());
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters because one test
    // runs fetch on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    // The status line and each header line, CRLF included, pile up in r.head through the same
    // append.
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.head);
    // HEAD needs NOBODY, or libcurl would wait for a body. Other non-GET verbs go out verbatim
    // through CUSTOMREQUEST; GET is libcurl's default.
    if (call.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    // POSTFIELDS turns the request into a POST unless CUSTOMREQUEST names another verb. The
    // explicit size avoids measuring the body with strlen.
    if (!call.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
    r.code = curl_easy_perform(curl);
    // Read even after a failure; it stays 0 when no response came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The error buffer stays empty on success, so error is "" then.
    r.error = error;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

// --- test PKI ----------------------------------------------------------------

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// Returns null when the file cannot be opened or holds no PEM certificate; callers ASSERT on that.
CertPtr load_cert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

// OpenSSL's own verdict on `leaf` with only the test CA trusted (0 = valid).
int verify_with_ca(X509* leaf) {
    // A fresh store holding only the CA file, so the system roots play no part. The SSL server
    // purpose also requires the leaf to be fit for server use.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, wendrel::testing::test_pki().ca_file.c_str());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    const int ok = X509_verify_cert(ctx);
    // On failure this is OpenSSL's error code, for example X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    // for the self-signed leaf.
    const int err = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return err;
}

TEST(TestPki, IsMadeOnceAndItsFilesExist) {
    const auto& pki = wendrel::testing::test_pki();
    // The same address on two calls shows there is a single instance per process.
    EXPECT_EQ(&pki, &wendrel::testing::test_pki());
    for (const std::string& f : {pki.ca_file, pki.loopback.cert_file, pki.loopback.key_file,
                                 pki.other_name.cert_file, pki.other_name.key_file,
                                 pki.self_signed.cert_file, pki.self_signed.key_file}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(f)) << f;
    }
    std::ifstream in(pki.ca_file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pki.ca_pem);
    EXPECT_TRUE(pki.ca_pem.starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST(TestPki, CaIsACertificateAuthority) {
    CertPtr ca = load_cert(wendrel::testing::test_pki().ca_file);
    ASSERT_TRUE(ca);
    // X509_check_ca returns 1 for a certificate marked as a CA by its basic constraints.
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_TRUE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN);
    // X509_NAME_get_text_by_NID truncates to the buffer, and 64 bytes is enough for the expected
    // name.
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Wendrel Test CA");
}

TEST(TestPki, LeavesNameAndChainAsIntended) {
    const auto& pki = wendrel::testing::test_pki();
    struct Row {
        const char* label;
        std::string file;
        bool chains_to_ca;
        bool ip_127_0_0_1;
        bool dns_localhost;
        bool dns_wrong_invalid;
        bool dns_google;  // FakeGoogle's names and the connectivity probe's hosts
    };
    // Expected outcome per leaf. Only loopback carries the extra host names, and self_signed has
    // loopback's local names but no chain to the CA.
    const Row rows[] = {
        {"loopback", pki.loopback.cert_file, true, true, true, false, true},
        {"other_name", pki.other_name.cert_file, true, false, false, true, false},
        {"self_signed", pki.self_signed.cert_file, false, true, true, false, false},
    };
    const time_t now = std::time(nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CertPtr leaf = load_cert(row.file);
        ASSERT_TRUE(leaf);
        EXPECT_EQ(verify_with_ca(leaf.get()) == 0, row.chains_to_ca);
        // The check functions return 1 on a match and 0 or a negative error otherwise, so
        // comparing with 1 turns them into booleans.
        EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0) == 1, row.ip_127_0_0_1);
        EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr) == 1, row.dns_localhost);
        EXPECT_EQ(X509_check_host(leaf.get(), "wrong.invalid", 0, 0, nullptr) == 1, row.dns_wrong_invalid);
        for (const char* google : {"people.googleapis.com", "oauth2.googleapis.com", "www.google.com",
                                   "accounts.google.com", "www.googleapis.com"})
            EXPECT_EQ(X509_check_host(leaf.get(), google, 0, 0, nullptr) == 1, row.dns_google) << google;
        // 0 means not a CA, so no leaf can sign further certificates.
        EXPECT_EQ(X509_check_ca(leaf.get()), 0);
        EXPECT_TRUE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER);
        // Valid from about an hour ago until about a day from now.
        time_t t = now - 50 * 60;
        // X509_cmp_time is negative when the certificate time is earlier than t. The window asks
        // for notBefore earlier than 50 minutes ago and notAfter between 23 and 25 hours from now,
        // which leaves slack for rounding and run time.
        EXPECT_LT(X509_cmp_time(X509_get0_notBefore(leaf.get()), &t), 0);
        t = now + 23 * 60 * 60;
        EXPECT_GT(X509_cmp_time(X509_get0_notAfter(leaf.get()), &t), 0);
        t = now + 25 * 60 * 60;
        EXPECT_LT(X509_cmp_time(X509_get0_notAfter(leaf.get()), &t), 0);
    }
    // Checked again on its own to pin the exact error, not just a failure.
    CertPtr self = load_cert(pki.self_signed.cert_file);
    EXPECT_EQ(verify_with_ca(self.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

// --- HttpsFake -----------------------------------------------------------------

TEST(HttpsFake, BaseUrlIsLoopbackWithItsPort) {
    HttpsFake fake;
    // A positive port shows the fake really bound a listening socket.
    EXPECT_GT(fake.port(), 0);
    EXPECT_EQ(fake.base_url(), "https://127.0.0.1:" + std::to_string(fake.port()));
}

TEST(HttpsFake, AnswersAsScriptedAndRecordsTheRequest) {
    HttpsFake fake;
    fake.on("POST", "/api/v9/time_entries",
            FakeReply{.status = 201, .body = R"({"id":7})", .headers = {{"X-Request-Id", "abc"}}});

    // The query string is there to check how the request is split into path, query and target.
    const Result r = fetch(fake.base_url() + "/api/v9/time_entries?meta=true&since=0",
                           {.method = "POST",
                            .body = R"({"description":"x"})",
                            .headers = {"Content-Type: application/json", "X-Trace: 1"}});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"id":7})");
    // The reply set no Content-Type; the test expects the fake to add application/json for this
    // non-empty body.
    EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("X-Request-Id: abc\r\n"), std::string::npos) << r.head;

    ASSERT_EQ(fake.request_count(), 1u);
    const FakeRequest req = fake.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v9/time_entries");
    EXPECT_EQ(req.query, "meta=true&since=0");
    EXPECT_EQ(req.target, "/api/v9/time_entries?meta=true&since=0");
    EXPECT_EQ(req.body, R"({"description":"x"})");
    // The three spellings show that header lookup ignores case, and an absent header reads as "".
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("X-TRACE"), "1");
    // curl's Host header carries the port, and the fake reports it unchanged.
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ(req.header("X-Absent"), "");
    // Only what the client sent: none of httplib's bookkeeping entries.
    for (const auto& [name, value] : req.headers) EXPECT_EQ(name.find('_'), std::string::npos) << name;

    fake.clear_requests();
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpsFake, RoutesEveryMethodByMethodAndPath) {
    HttpsFake fake;
    // HEAD is included, so the fake must also route a request whose reply carries no body.
    const char* methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const char* m : methods) {
        fake.on(m, "/thing", FakeReply{.status = 200, .headers = {{"X-Method", m}}});
    }
    for (const char* m : methods) {
        SCOPED_TRACE(m);
        const Result r = fetch(fake.base_url() + "/thing", {.method = m});
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.head.find(std::string("X-Method: ") + m), std::string::npos) << r.head;
    }
    const auto reqs = fake.requests();
    // Requests are recorded in arrival order, one for each method.
    ASSERT_EQ(reqs.size(), std::size(methods));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, methods[i]);
        // curl sends a body-less POST, PUT or PATCH without Content-Length; the
        // fake accepts it as empty and reports the headers as they came.
        EXPECT_EQ(reqs[i].header("Content-Length"), "") << methods[i];
        EXPECT_EQ(reqs[i].body, "");
    }
}

TEST(HttpsFake, UnmatchedIs404EmptyAndStillRecorded) {
    HttpsFake fake;
    fake.on("GET", "/known", FakeReply{.body = "{}"});
    struct Row {
        const char* method;
        const char* target;
    };
    // Three kinds of miss: unknown path, known path with another method, and a longer path. So
    // routing matches method and path exactly, with no prefix matching.
    for (const Row& row : {Row{"GET", "/unknown"}, Row{"POST", "/known"}, Row{"GET", "/known/deeper"}}) {
        SCOPED_TRACE(std::string(row.method) + " " + row.target);
        const Result r = fetch(fake.base_url() + row.target, {.method = row.method});
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
    }
    // Misses are still recorded, so tests can see requests that nothing answered.
    EXPECT_EQ(fake.request_count(), 3u);
    // The query does not take part in matching.
    EXPECT_EQ(fetch(fake.base_url() + "/known?x=1").status, 200);
}

TEST(HttpsFake, PathsAreMatchedAndRecordedAsSent) {
    HttpsFake fake;
    // The percent-encoded path is matched and recorded without decoding.
    fake.on("GET", "/tags/a%20b", FakeReply{.body = "[]"});
    const Result r = fetch(fake.base_url() + "/tags/a%20b?q=x%2Fy");
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    const FakeRequest req = fake.requests().at(0);
    EXPECT_EQ(req.path, "/tags/a%20b");
    EXPECT_EQ(req.query, "q=x%2Fy");
}

TEST(HttpsFake, LaterRuleReplacesEarlierAndHandlersSeeTheRequest) {
    HttpsFake fake;
    fake.on("GET", "/me", FakeReply{.status = 500});
    // A second rule for the same method and path replaces the first; otherwise the status would be
    // 500.
    fake.on("GET", "/me", [](const FakeRequest& req) {
        return FakeReply{.status = 200, .body = "{\"auth\":\"" + req.header("Authorization") + "\"}"};
    });
    const Result r = fetch(fake.base_url() + "/me", {.headers = {"Authorization: Basic eDp5"}});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"auth":"Basic eDp5"})");
}

TEST(HttpsFake, ExplicitContentTypeWinsAndEmptyBodyHasNone) {
    HttpsFake fake;
    // The header name is lowercase, so the check shows that an explicit Content-Type, whatever its
    // case, is not joined by the default JSON one.
    fake.on("GET", "/text", FakeReply{.body = "plain", .headers = {{"content-type", "text/plain"}}});
    // A 204 with an empty body should carry no Content-Type at all.
    fake.on("GET", "/empty", FakeReply{.status = 204});

    Result r = fetch(fake.base_url() + "/text");
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_NE(r.head.find("text/plain"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("application/json"), std::string::npos) << r.head;

    r = fetch(fake.base_url() + "/empty");
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.head.find("Content-Type"), std::string::npos) << r.head;
}

TEST(HttpsFake, CertificatesOutsideTheTrustedSetFailVerification) {
    // other_name fails the host check and self_signed fails the chain. curl reports both as
    // PEER_FAILED_VERIFICATION, and the handshake ends before any request is recorded.
    for (Cert cert : {Cert::OtherName, Cert::SelfSigned}) {
        SCOPED_TRACE(cert == Cert::OtherName ? "other name" : "self-signed");
        HttpsFake fake(cert);
        fake.on("GET", "/", FakeReply{.body = "{}"});
        const Result r = fetch(fake.base_url() + "/");
        EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << r.error;
        EXPECT_EQ(fake.request_count(), 0u);
    }
}

TEST(HttpsFake, TrustedCertificateAlsoCoversLocalhost) {
    HttpsFake fake;
    fake.on("GET", "/", FakeReply{.body = "{}"});
    // Reaching the fake by name works because the loopback certificate also lists DNS localhost.
    const Result r = fetch("https://localhost:" + std::to_string(fake.port()) + "/");
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
}

TEST(HttpsFake, DelayBeforeHeadTimesOutWithNothingReceived) {
    HttpsFake fake;
    // The time-out leaves room for a handshake on a loaded machine under the
    // sanitizers, so the request arrives before it.
    fake.on("GET", "/slow", FakeReply{.body = "{}", .delay_before_head = 4000ms});
    const auto start = std::chrono::steady_clock::now();
    // The 1 s client timeout is far below the 4 s delay. Finishing in under 3 s shows that curl
    // gave up on its own clock.
    const Result r = fetch(fake.base_url() + "/slow", {.timeout_ms = 1000});
    EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
    EXPECT_EQ(r.head, "");
    EXPECT_EQ(fake.request_count(), 1u);  // recorded on arrival, before the wait
}

TEST(HttpsFake, DelayMidBodyTimesOutAfterTheHead) {
    HttpsFake fake;
    // The test expects the fake to send the first half of the body (5 of 10 bytes) and then pause
    // for 1.5 s, longer than the 200 ms timeout.
    fake.on("GET", "/half", FakeReply{.body = "0123456789", .delay_mid_body = 1500ms});
    const Result r = fetch(fake.base_url() + "/half", {.timeout_ms = 200});
    EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << r.error;
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200")) << r.head;
    // The head announces all 10 bytes, so the cut is visible as a short body.
    EXPECT_NE(r.head.find("Content-Length: 10\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, "01234");
}

TEST(HttpsFake, DelayMidBodyStillDeliversTheWholeBody) {
    HttpsFake fake;
    fake.on("GET", "/half", FakeReply{.body = R"({"a":1})", .delay_mid_body = 300ms});
    const auto start = std::chrono::steady_clock::now();
    const Result r = fetch(fake.base_url() + "/half");
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    // The whole call takes at least the pause, yet ends with the full body.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(r.body, R"({"a":1})");
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
}

TEST(HttpsFake, DroppedConnectionIsAnEmptyReply) {
    HttpsFake fake;
    // The fake reads the request and closes without answering, which curl reports as GOT_NOTHING.
    fake.on("POST", "/drop", FakeReply{.status = 200, .body = "{}", .drop_connection = true});
    const Result r = fetch(fake.base_url() + "/drop", {.method = "POST", .body = "{}"});
    EXPECT_EQ(r.code, CURLE_GOT_NOTHING) << r.error;
    EXPECT_EQ(r.head, "");
    EXPECT_EQ(fake.request_count(), 1u);
    // The fake itself carries on.
    fake.on("GET", "/after", FakeReply{.body = "{}"});
    // A new connection to the same fake is served normally.
    EXPECT_EQ(fetch(fake.base_url() + "/after").status, 200);
}

TEST(HttpsFake, ClosedPortRefusesTheConnection) {
    // The test expects closed_port() to give a port with nothing listening, so the connection is
    // refused at once instead of timing out.
    const int port = wendrel::testing::closed_port();
    ASSERT_GT(port, 0);
    const Result r = fetch("https://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT) << r.error;
}

TEST(HttpsFake, StoppingDoesNotWaitForAScriptedDelay) {
    // The fake is held through a pointer so it can be destroyed while a request is still waiting
    // on it.
    auto fake = std::make_unique<HttpsFake>();
    fake->on("GET", "/forever", FakeReply{.delay_before_head = 60s});
    // The client timeout of 20 s is well past the 3 s bound, so a quick failure can only come from
    // the fake stopping.
    auto pending = std::async(std::launch::async, [url = fake->base_url() + "/forever"] {
        return fetch(url, {.timeout_ms = 20000});
    });
    // Polls for up to 500 × 10 ms = 5 s until the request has arrived, so the stop really
    // interrupts a pending delay.
    for (int i = 0; i < 500 && fake->request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake->request_count(), 1u);
    const auto start = std::chrono::steady_clock::now();
    fake.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // After the fake is gone the client sees a failure, never a success.
    EXPECT_NE(pending.get().code, CURLE_OK);
}

// --- LogCapture, StdoutCapture --------------------------------------------------

TEST(LogCapture, RecordsLinesAndEventsWithoutTheTime) {
    // The default "trace" filter lets both the info and the error event through.
    wendrel::testing::LogCapture log;
    wendrel::log::info("tidewell_lib::sync", "pushed", {{"count", "3"}});
    wendrel::log::error("tidewell_lib::http", "failed");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the end is compared because the line starts with a changing timestamp; fields follow
    // the message as key=value.
    EXPECT_TRUE(lines[0].ends_with("Z  INFO tidewell_lib::sync: pushed count=3")) << lines[0];
    EXPECT_EQ(log.events(), (std::vector<std::string>{"INFO tidewell_lib::sync: pushed count=3",
                                                      "ERROR tidewell_lib::http: failed"}));
    // events_of keeps only the matching target and drops its name from each line.
    EXPECT_EQ(log.events_of("tidewell_lib::http"), std::vector<std::string>{"ERROR failed"});
    EXPECT_TRUE(log.contains("pushed count=3"));
    EXPECT_FALSE(log.contains("absent"));
    log.clear();
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogCapture, AppliesItsFilterAndUninstallsAtTheEnd) {
    {
        wendrel::testing::LogCapture log("warn");
        // Info is below the "warn" filter, so only the warning is recorded.
        wendrel::log::info("wendrel", "quiet");
        wendrel::log::warn("wendrel", "loud");
        EXPECT_EQ(log.events(), std::vector<std::string>{"WARN wendrel: loud"});
    }
    // Once the capture is gone, even errors are disabled for this target, which shows no sink is
    // left installed.
    EXPECT_FALSE(wendrel::log::enabled(wendrel::log::Level::Error, "wendrel"));
    // A new capture starts empty.
    wendrel::testing::LogCapture again;
    EXPECT_TRUE(again.lines().empty());
}

TEST(LogCapture, OnlyOneAtATime) {
    wendrel::testing::LogCapture first;
    // A second capture while one is alive throws logic_error, and the first keeps recording.
    EXPECT_THROW(wendrel::testing::LogCapture second, std::logic_error);
    wendrel::log::info("wendrel", "still here");
    EXPECT_TRUE(first.contains("still here"));
}

TEST(StdoutCapture, CapturesCAndCxxOutputAndRestoresFd1) {
    struct stat before {};
    // Comparing device and inode before and after shows that fd 1 again refers to the same file
    // once the capture ends.
    ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);
    {
        wendrel::testing::StdoutCapture out;
        std::printf("from printf\n");
        std::cout << "from cout" << std::endl;
        const char raw[] = "from write\n";
        // A raw write skips stdio buffering. The expected order needs printf's buffer and cout's
        // buffer (flushed by endl) to reach the descriptor before this write.
        ASSERT_EQ(::write(STDOUT_FILENO, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
        EXPECT_EQ(out.text(), "from printf\nfrom cout\nfrom write\n");
    }
    struct stat after {};
    ASSERT_EQ(fstat(STDOUT_FILENO, &after), 0);
    EXPECT_EQ(before.st_dev, after.st_dev);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(StdoutCapture, SeesTheLogWhenNoWriterIsGiven) {
    wendrel::testing::StdoutCapture out;
    // The log installed this way writes to standard output, and the capture picks it up there.
    // reset_for_tests removes the log again before the text is read.
    ASSERT_TRUE(wendrel::log::install(wendrel::log::parse_filter("info"), false));
    wendrel::log::info("wendrel", "to stdout");
    wendrel::log::reset_for_tests();
    // Only the end is compared because the line starts with a timestamp.
    EXPECT_TRUE(out.text().ends_with(" INFO wendrel: to stdout\n")) << out.text();
}

// --- TempDir ---------------------------------------------------------------------

TEST(TempDir, WritesFilesAndRemovesEverythingAtTheEnd) {
    std::filesystem::path kept;
    {
        wendrel::testing::TempDir dir;
        kept = dir.path();
        // The prefix comes from the mkdtemp template.
        EXPECT_TRUE(kept.string().starts_with("/tmp/wendrel-test-")) << kept;
        EXPECT_TRUE(std::filesystem::is_directory(kept));
        // write creates the missing a and b folders on the way.
        const auto file = dir.write("a/b/settings.json", "{\"x\":1}");
        EXPECT_EQ(file, dir / "a/b/settings.json");
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"x\":1}");
        // Even a folder the test locked up goes.
        std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read);
    }
    // The folder "a" was left with read permission only, so a plain removal fails. The
    // destructor's permission repair is what lets the whole tree go.
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, EachIsFresh) {
    wendrel::testing::TempDir a;
    wendrel::testing::TempDir b;
    // Two mkdtemp calls always give different names.
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
}

}  // namespace
