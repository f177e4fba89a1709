// wendrel-standin: the maker's services on 127.0.0.1 for dev runs and tests
// of a test-hook build, with their data kept in a folder of its own so that
// a demo survives a restart. One HTTPS base URL serves the record service,
// the authentication service with a consent page standing in for Google's,
// Google's token endpoint and People API, the roots of the connectivity
// probe's hosts, and the update feed ("no update"). Google's and the probe's
// hosts reach it through a connect-to mapping; its certificate carries their
// names.
//
//   wendrel-standin --state-dir DIR [--port N] [--ready-file PATH] [--ca-out PATH]
//                   [--user-name NAME] [--secrets-log PATH]
//
// Runs until SIGINT or SIGTERM, then exits 0.

#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "auth.h"
#include "files.h"
#include "local_ca.h"
#include "records.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;
using namespace wendrel::standin;

struct Options {
    std::string state_dir;
    int port = 0;
    std::string ready_file;
    std::string ca_out;
    std::string user_name = wendrel::standin::GooglePerson{}.name;
    std::string secrets_log;
};

constexpr const char* kUsage =
    "usage: wendrel-standin --state-dir DIR [--port N] [--ready-file PATH] [--ca-out PATH]\n"
    "                       [--user-name NAME] [--secrets-log PATH]\n";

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
        } else if (arg == "--state-dir") {
            o.state_dir = value;
        } else if (arg == "--ready-file") {
            o.ready_file = value;
        } else if (arg == "--ca-out") {
            o.ca_out = value;
        } else if (arg == "--user-name") {
            o.user_name = value;
        } else if (arg == "--secrets-log") {
            o.secrets_log = value;
        } else {
            return std::nullopt;
        }
    }
    if (o.state_dir.empty()) return std::nullopt;
    return o;
}

// Request lines reach a terminal: no control bytes from the wire.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

std::string_view path_of(const httplib::Request& req) {
    const std::string_view target = req.target;
    return target.substr(0, target.find('?'));
}

// The path as sent, without the query; never headers or bodies (tokens).
void log_request(const httplib::Request& req, const httplib::Response& res) {
    const std::string line =
        printable(req.method) + " " + printable(path_of(req)) + " " + std::to_string(res.status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

Incoming incoming(const httplib::Request& req) {
    Incoming in;
    in.path = path_of(req);
    const auto query = std::string_view(req.target).find('?');
    if (query != std::string_view::npos) in.query = req.target.substr(query + 1);
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    if (header.starts_with(kScheme)) in.bearer = header.substr(kScheme.size());
    in.body = req.body;
    // The last segment as sent (still percent-encoded).
    in.id = in.path.substr(in.path.rfind('/') + 1);
    return in;
}

void answer(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
}

// A fresh state: a new signing key (the demo user is added below).
std::optional<State> fresh_state() {
    const auto key = random_bytes(32);
    if (!key) return std::nullopt;
    State state;
    state.signing_key = *key;
    return state;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "wendrel-standin: %s\n", what.c_str());
    return 1;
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

    const fs::path dir = options->state_dir;
    if (auto made = ensure_private_folder(dir); !made) return fail(made.error());
    // One stand-in per folder: two would write over each other's state.
    const int lock_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
        return fail("the state folder " + dir.string() + " is in use by another stand-in");

    const auto ca = ensure_local_ca(dir);
    if (!ca) return fail(ca.error());
    if (!options->ca_out.empty()) {
        if (auto copied = write_atomically(options->ca_out, ca->ca_pem, 0644); !copied) return fail(copied.error());
    }

    Context context{StateFile(dir)};
    {
        auto loaded = context.file.load();
        if (!loaded) return fail(loaded.error());
        auto state = *loaded ? std::move(*loaded) : fresh_state();
        if (!state) return fail("no random bytes for a signing key");
        context.state = std::move(*state);
    }
    const GooglePerson demo;
    context.demo_user_id = demo.id;
    User& user = context.state.users.try_emplace(demo.id, User{demo.id, demo.email, demo.name, demo.picture}).first->second;
    // The name asked for this run, or the default, whatever an earlier run was given.
    user.name = options->user_name;
    if (!context.persist()) return 1;
    if (!options->secrets_log.empty()) {
        if (auto opened = context.secrets.open(options->secrets_log); !opened) return fail(opened.error());
    }

    httplib::SSLServer server(ca->cert_file.c_str(), ca->key_file.c_str());
    if (!server.is_valid()) return fail("TLS set-up failed");
    server.set_logger(log_request);
    // httplib's default adds SO_REUSEPORT, which would let a second stand-in
    // share a --port that is already taken. Without TCP_NODELAY (accepted
    // sockets inherit it) every reply's last segment waits about 40 ms for
    // the client's delayed ACK.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });

    using Route = Reply (*)(Context&, const Incoming&);
    const auto serve = [&](Route route) {
        return [&context, route](const httplib::Request& req, httplib::Response& res) {
            answer(route(context, incoming(req)), res);
        };
    };
    const auto health = [](Context&, const Incoming&) { return json_reply(200, {{"status", "ok"}}); };
    const std::string id = "/([^/]+)";

    server.Get("/prod/health", serve(health));
    server.Get("/prod/update/check", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    server.Get("/prod/desktop/categories", serve(&records::list_categories));
    server.Post("/prod/desktop/categories", serve(&records::create_category));
    server.Put("/prod/desktop/categories" + id, serve(&records::update_category));
    server.Delete("/prod/desktop/categories" + id, serve(&records::delete_category));
    server.Post("/prod/desktop/record", serve(&records::create_record));
    server.Get("/prod/desktop/record/history", serve(&records::history));
    server.Get("/prod/desktop/record/status", serve(&records::work_status));
    server.Put("/prod/desktop/record" + id, serve(&records::update_record));
    server.Delete("/prod/desktop/record" + id, serve(&records::delete_record));

    server.Post("/prod/auth/google/start", serve(&auth::start));
    server.Post("/prod/auth/google/callback", serve(&auth::exchange));
    server.Post("/prod/auth/google/refresh", serve(&auth::refresh));
    server.Post("/prod/api/v1/auth/verify", serve(&auth::verify));
    server.Post("/prod/api/v1/users", serve(&auth::save_user));
    server.Get("/prod/api/v1/users/(.+)", serve(&auth::get_user));
    server.Post("/prod/api/v1/events", serve(&auth::acknowledge));
    server.Post("/prod/api/v1/sync", serve(&auth::acknowledge));
    // Google's consent screen: what the app opens in the browser.
    server.Get("/consent", serve(&auth::consent));
    server.Get("/consent/approve", serve(&auth::approve));
    server.Get("/consent/deny", serve(&auth::deny));
    server.Post("/token", serve(&auth::google_token));
    server.Get("/v1/people/me", serve(&auth::people_me));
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
    if (port <= 0) return fail("cannot listen on 127.0.0.1:" + std::to_string(options->port));

    std::atomic<bool> listen_returned{false};
    std::thread listener([&] {
        server.listen_after_bind();
        listen_returned = true;
    });
    // stop() does nothing until the loop runs.
    while (!server.is_running() && !listen_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string base_url = "https://127.0.0.1:" + std::to_string(port);
    {
        // `auth_url` sends the browser here.
        std::lock_guard lock(context.mutex);
        context.public_base = base_url;
    }
    int status = 0;
    if (listen_returned) {
        status = fail("the server loop ended at once");
    } else if (auto ready = options->ready_file.empty() ? std::expected<void, std::string>{}
                                                         : write_atomically(options->ready_file, base_url + "\n", 0644);
               !ready) {
        status = fail(ready.error());
    } else {
        std::cout << base_url << std::endl;
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
    }

    server.stop();
    listener.join();
    ::close(lock_fd);
    return status;
}
