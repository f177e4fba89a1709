#include "support/https_fake.h"

#include "support/test_pki.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace wendrel::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// httplib adds these to what it received; they were never on the wire.
bool added_by_server(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Marks a Content-Length the fake supplied itself (see the pre-routing hook).
constexpr const char* kLengthAdded = "WENDREL_FAKE_LENGTH_ADDED";

std::string reply_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return {};
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const { return reply_header(headers, name); }

using Handler = std::function<FakeReply(const FakeRequest&)>;

struct HttpsFake::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    std::atomic<bool> listen_returned{false};
    int port = -1;

    mutable std::mutex mutex;  // requests and rules
    std::vector<FakeRequest> requests;
    std::map<std::pair<std::string, std::string>, Handler> rules;
    std::map<std::pair<std::string, std::string>, Handler> prefix_rules;

    // Scripted delays end early once the fake is going away, so the
    // destructor never waits for a long sleep.
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    // False when the fake is stopping.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(stop_mutex);
        return !stop_cv.wait_for(lock, d, [&] { return stopping; });
    }

    void serve(const httplib::Request& req, httplib::Response& res);
};

namespace {

FakeRequest record_of(const httplib::Request& req) {
    FakeRequest r;
    r.method = req.method;
    r.target = req.target;
    // The raw path, not httplib's decoded one: tests want to see the encoding the client used.
    const auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    const bool length_added = req.has_header(kLengthAdded);
    for (const auto& [k, v] : req.headers) {
        if (added_by_server(k) || k == kLengthAdded) continue;
        if (length_added && iequals(k, "Content-Length")) continue;
        r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    return r;
}

// Closes the TCP connection before anything of a response is written, the way
// a crashed server or a cut proxy would: no TLS close_notify, just the end of
// the stream where the client expects a status line. httplib's own attempt to
// answer afterwards fails quietly (it ignores SIGPIPE).
void drop(const httplib::Request& req) {
    if (req.ssl == nullptr) return;
    ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
}

}  // namespace

void HttpsFake::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    FakeRequest record = record_of(req);
    Handler handler;
    {
        std::lock_guard lock(mutex);
        requests.push_back(record);
        const auto it = rules.find({record.method, record.path});
        if (it != rules.end()) {
            handler = it->second;
        } else {
            std::size_t longest = 0;
            for (const auto& [key, h] : prefix_rules) {
                if (key.first == record.method && record.path.starts_with(key.second) &&
                    key.second.size() >= longest) {
                    longest = key.second.size();
                    handler = h;
                }
            }
        }
    }
    if (!handler) {
        res.status = 404;
        return;
    }
    FakeReply reply = handler(record);

    if (!pause(reply.delay_before_head) || reply.drop_connection) {
        drop(req);
        return;
    }

    res.status = reply.status;
    std::string content_type = reply_header(reply.headers, "Content-Type");
    if (content_type.empty() && !reply.body.empty()) content_type = "application/json";
    for (const auto& [k, v] : reply.headers) {
        if (!iequals(k, "Content-Type")) res.headers.emplace(k, v);
    }

    if (reply.delay_mid_body.count() > 0 && !reply.body.empty()) {
        auto body = std::make_shared<const std::string>(std::move(reply.body));
        const auto delay = reply.delay_mid_body;
        res.set_content_provider(
            body->size(), content_type,
            [this, body, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::size_t half = body->size() / 2;
                if (offset < half) {
                    if (!sink.write(body->data() + offset, half - offset)) return false;
                    offset = half;
                }
                if (!pause(delay)) return false;
                return sink.write(body->data() + offset, body->size() - offset);
            });
        if (content_type.empty()) res.headers.erase("Content-Type");
    } else {
        res.body = std::move(reply.body);
        if (!content_type.empty()) res.set_header("Content-Type", content_type);
    }
}

HttpsFake::HttpsFake(Cert cert) : impl_(std::make_unique<Impl>()) {
    const TestPki& pki = test_pki();
    const CertPair& pair = cert == Cert::Trusted     ? pki.loopback
                           : cert == Cert::OtherName ? pki.other_name
                                                     : pki.self_signed;
    impl_->server = std::make_unique<httplib::SSLServer>(pair.cert_file.c_str(), pair.key_file.c_str());
    httplib::SSLServer& server = *impl_->server;
    if (!server.is_valid()) throw std::runtime_error("HttpsFake: TLS set-up failed");

    // Short enough that a client still holding a connection delays the
    // destructor by at most a moment; long enough for reuse within a test.
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(100);
    server.set_read_timeout(std::chrono::seconds(2));
    server.set_write_timeout(std::chrono::seconds(2));
    // Head and body halves go out as written, not held back by Nagle.
    server.set_tcp_nodelay(true);

    // A request without Content-Length or Transfer-Encoding has an empty body,
    // but httplib waits for one on POST, PUT and PATCH until its read timeout and
    // then answers 400. Clients send such requests (curl's custom PATCH without
    // data), so the fake supplies the length and hides that it did.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
            !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            auto& mutable_req = const_cast<httplib::Request&>(req);  // httplib's own, not const
            mutable_req.set_header("Content-Length", "0");
            mutable_req.set_header(kLengthAdded, "1");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    Impl* impl = impl_.get();
    auto route = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
    // HEAD goes through the Get handlers. Handlers (unlike the pre-routing hook)
    // run after the body has been read.
    server.Get(".*", route);
    server.Post(".*", route);
    server.Put(".*", route);
    server.Patch(".*", route);
    server.Delete(".*", route);
    server.Options(".*", route);

    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("HttpsFake: bind to 127.0.0.1 failed");
    impl_->thread = std::thread([impl] {
        impl->server->listen_after_bind();
        impl->listen_returned = true;
    });
    // stop() is a no-op until the loop runs, so the destructor must not come before it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.is_running()) {
        if (impl_->listen_returned || std::chrono::steady_clock::now() > deadline) {
            server.stop();
            impl_->thread.join();
            throw std::runtime_error("HttpsFake: server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpsFake::~HttpsFake() {
    {
        std::lock_guard lock(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpsFake::port() const { return impl_->port; }

std::string HttpsFake::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void HttpsFake::on(std::string method, std::string path, FakeReply reply) {
    on(std::move(method), std::move(path), [reply = std::move(reply)](const FakeRequest&) { return reply; });
}

void HttpsFake::on(std::string method, std::string path, std::function<FakeReply(const FakeRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->rules[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpsFake::on_prefix(std::string method, std::string prefix,
                          std::function<FakeReply(const FakeRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->prefix_rules[{std::move(method), std::move(prefix)}] = std::move(handler);
}

std::vector<FakeRequest> HttpsFake::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t HttpsFake::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

void HttpsFake::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("closed_port: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("closed_port: bind");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace wendrel::testing
