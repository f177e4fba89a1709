// An HTTPS server on 127.0.0.1 for tests: scripted replies per method and
// path, delays, dropped connections, and a record of every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wendrel::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query, as sent (not percent-decoded)
    std::string query;   // raw, without "?"
    std::string target;  // path and query as sent
    Headers headers;     // as received (names as the server library reports them)
    std::string body;

    // First header of that name, compared without regard to case; empty if none.
    std::string header(std::string_view name) const;
};

struct FakeReply {
    int status = 200;
    std::string body;
    Headers headers;  // Content-Type defaults to application/json when a body is given
    std::chrono::milliseconds delay_before_head{0};
    // When set, the head and the first half of the body are sent, then the
    // server waits this long before the rest.
    std::chrono::milliseconds delay_mid_body{0};
    bool drop_connection = false;  // close without answering
};

class HttpsFake {
public:
    enum class Cert { Trusted, OtherName, SelfSigned };
    explicit HttpsFake(Cert cert = Cert::Trusted);
    ~HttpsFake();
    HttpsFake(const HttpsFake&) = delete;
    HttpsFake& operator=(const HttpsFake&) = delete;

    int port() const;
    std::string base_url() const;  // "https://127.0.0.1:<port>"

    // Replies to `method` `path` (exact, query ignored). Later rules for the same
    // pair replace earlier ones. Unmatched requests get 404 with an empty body.
    void on(std::string method, std::string path, FakeReply reply);
    void on(std::string method, std::string path, std::function<FakeReply(const FakeRequest&)> handler);
    // Replies to `method` on every path that starts with `prefix` and has no
    // exact rule (paths with an id in them); the longest prefix wins.
    void on_prefix(std::string method, std::string prefix, std::function<FakeReply(const FakeRequest&)> handler);

    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port with nothing listening.
int closed_port();

}  // namespace wendrel::testing
