// wendrel-standin: the maker's services on 127.0.0.1 for dev runs of a
// test-hook build. One HTTPS base URL serves the health check, the update
// feed ("no update"), the record service's routes (forwarded to
// FakeRecordService), the authentication service's routes with Google's
// consent page beside them (forwarded to FakeAuthService, whose consent
// addresses point back here), and Google's token endpoint (POST /token) and
// People API (GET /v1/people/me), forwarded to FakeGoogle. The app reaches
// the last through GOOGLE_TOKEN_URL and a connect-to mapping of
// people.googleapis.com onto this port; the certificate carries that name.
// The root ("/") answers 200 for the connectivity probe's three hosts, mapped
// onto this port the same way.
// FakeGoogle takes the refresh tokens FakeAuthService hands out
// ("1//standin-…"), and FakeAuthService takes the access tokens FakeGoogle
// grants while they are live.
//
//   wendrel-standin --ca-out PATH [--port N] [--ready-file PATH] [--user-name NAME]
//
// The CA behind its certificate is made per run; it exists only as long as
// the process, so it is copied to --ca-out for the app (WENDREL_TEST_CA_FILE).
// Runs until SIGINT or SIGTERM, then exits 0.

#include <httplib.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/fake_auth_service.h"
#include "support/fake_google.h"
#include "support/fake_record_service.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using wendrel::testing::FakeAuthService;
using wendrel::testing::FakeGoogle;
using wendrel::testing::FakeRecordService;
using wendrel::testing::test_pki;

struct Options {
    int port = 0;
    std::string ca_out;
    std::string ready_file;
    std::string user_name;  // the demo user's display name, when given
};

constexpr const char* kUsage =
    "usage: wendrel-standin --ca-out PATH [--port N] [--ready-file PATH] [--user-name NAME]\n";

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        if (arg == "--port") {
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.port);
            if (ec != std::errc{} || end != value.data() + value.size() || o.port < 0 || o.port > 65535)
                return std::nullopt;
        } else if (arg == "--ca-out") {
            o.ca_out = value;
        } else if (arg == "--ready-file") {
            o.ready_file = value;
        } else if (arg == "--user-name") {
            o.user_name = value;
        } else {
            return std::nullopt;
        }
    }
    if (o.ca_out.empty()) return std::nullopt;
    return o;
}

// Written beside the target and renamed, so a reader never sees half a file.
bool write_file(const std::string& path, std::string_view text) {
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// Request lines reach a terminal: no control bytes from the wire.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

// The path as sent, without the query; never headers or bodies (tokens).
void log_request(const httplib::Request& req, const httplib::Response& res) {
    const std::string_view target = req.target;
    const std::string line =
        printable(req.method) + " " + printable(target.substr(0, target.find('?'))) + " " + std::to_string(res.status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Hands a request to the fake named `name` on `port` and its answer back.
void forward(const char* name, int port, const httplib::Request& req, httplib::Response& res) {
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(test_pki().ca_file);
    client.enable_server_certificate_verification(true);
    client.set_url_encode(false);  // the fake matches the path as the app sent it
    client.set_connection_timeout(5);
    client.set_read_timeout(10);

    httplib::Request inner;
    inner.method = req.method;
    inner.path = req.target;
    for (const char* name : {"Authorization", "Content-Type", "Accept", "User-Agent"}) {
        if (req.has_header(name)) inner.headers.emplace(name, req.get_header_value(name));
    }
    inner.body = req.body;

    const auto result = client.send(inner);
    if (!result) {
        res.status = 502;
        std::fprintf(stderr, "%s fake unreachable: %s\n", name, httplib::to_string(result.error()).c_str());
        return;
    }
    res.status = result->status;
    // The consent page's redirect and the page's own policies; Google's challenge.
    for (const char* header : {"Location", "Cache-Control", "Content-Security-Policy", "WWW-Authenticate"}) {
        if (result->has_header(header)) res.set_header(header, result->get_header_value(header));
    }
    if (!result->body.empty()) {
        const std::string type = result->get_header_value("Content-Type");
        res.set_content(result->body, type.empty() ? "application/json" : type);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that hangs up mid-reply must not end the process.
    signal(SIGPIPE, SIG_IGN);

    const auto& pki = test_pki();
    if (!write_file(options->ca_out, pki.ca_pem)) {
        std::fprintf(stderr, "wendrel-standin: cannot write %s\n", options->ca_out.c_str());
        return 1;
    }

    FakeRecordService records;
    // The ids it gives new categories and records, so they can be edited too.
    records.serve_id(101);
    records.serve_id(501);
    const std::string records_url = records.base_url();  // "https://127.0.0.1:<port>/prod"
    const int records_port = std::stoi(records_url.substr(records_url.rfind(':') + 1));
    // Before the authentication service, which asks it about tokens until it stops.
    FakeGoogle google;
    google.set_refresh_token_check([](std::string_view token) { return token.starts_with("1//standin-"); });
    const int google_port = google.port();
    FakeAuthService auth;
    auth.set_google_token_check([&google](std::string_view token) { return google.is_live_access_token(token); });
    if (!options->user_name.empty()) {
        auto user = auth.user();
        user.name = options->user_name;
        auth.set_user(std::move(user));
    }
    // The People API describes the same demo user.
    const auto user = auth.user();
    google.set_person({.id = user.id, .email = user.email, .name = user.name, .picture = user.picture});
    const int auth_port = auth.port();

    httplib::SSLServer server(pki.loopback.cert_file.c_str(), pki.loopback.key_file.c_str());
    if (!server.is_valid()) {
        std::fputs("wendrel-standin: TLS set-up failed\n", stderr);
        return 1;
    }
    server.set_logger(log_request);
    // httplib's default adds SO_REUSEPORT, which would let a second stand-in
    // share a --port that is already taken.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    server.Get("/prod/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Get("/prod/update/check", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    const httplib::Server::Handler to_records = [records_port](const httplib::Request& req, httplib::Response& res) {
        forward("record service", records_port, req, res);
    };
    const httplib::Server::Handler to_auth = [auth_port](const httplib::Request& req, httplib::Response& res) {
        forward("authentication service", auth_port, req, res);
    };
    for (const auto& [routes, to] : {std::pair{"/prod/desktop/.*", to_records}, std::pair{"/prod/auth/.*", to_auth},
                                     std::pair{"/prod/api/v1/.*", to_auth}}) {
        server.Get(routes, to);
        server.Post(routes, to);
        server.Put(routes, to);
        server.Delete(routes, to);
    }
    // Google's consent screen: what the app opens in the browser.
    server.Get("/consent(/.*)?", to_auth);
    const httplib::Server::Handler to_google = [google_port](const httplib::Request& req, httplib::Response& res) {
        forward("Google", google_port, req, res);
    };
    server.Post("/token", to_google);
    server.Get("/v1/people/me", to_google);
    // The roots of the connectivity probe's hosts (HEAD goes through the GET
    // handlers), mapped onto this port: the app then finds itself online.
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // Everything else is 404.

    int port = options->port;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "wendrel-standin: cannot listen on 127.0.0.1:%d\n", options->port);
        return 1;
    }

    std::atomic<bool> listen_returned{false};
    std::thread listener([&] {
        server.listen_after_bind();
        listen_returned = true;
    });
    // stop() does nothing until the loop runs.
    while (!server.is_running() && !listen_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string base_url = "https://127.0.0.1:" + std::to_string(port);
    // `auth_url` sends the browser here, not to the fake's own port.
    auth.set_public_base(base_url);
    int status = 0;
    if (listen_returned) {
        std::fputs("wendrel-standin: the server loop ended at once\n", stderr);
        status = 1;
    } else if (!options->ready_file.empty() && !write_file(options->ready_file, base_url + "\n")) {
        std::fprintf(stderr, "wendrel-standin: cannot write %s\n", options->ready_file.c_str());
        status = 1;
    } else {
        std::cout << base_url << std::endl;
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
    }

    server.stop();
    listener.join();
    return status;
}
