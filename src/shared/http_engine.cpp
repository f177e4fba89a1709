/*
 * Runs HTTPS requests on one detached libcurl thread and reports each outcome once through a
 * callback. prepare creates a Transfer with an easy handle configured from the Request and holds
 * any setup failure in build_error. submit either reports that failure at once or queues the
 * Transfer for the Engine. The Engine's loop adds queued handles, drops cancelled ones, drives the
 * multi handle and turns each finished handle into a Result. The header and body callbacks run on
 * that thread and record the final status and body in the Transfer, which outcome then reads.
 * Failure texts follow a common client's phrases so callers can classify them by words.
 */
#include "shared/http_engine.h"

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <thread>

#include "shared/env.h"

namespace wendrel::shared {

#ifdef WENDREL_TEST_HOOKS
namespace {

// Test-only trust settings applied to every transfer, guarded by mu; loaded makes the environment
// read happen at most once.
struct TestTrust {
    std::mutex mu;
    bool loaded = false;  // environment read, or a setter has spoken
    std::string ca_pem;
    std::vector<std::string> connect_to;
};

TestTrust& test_trust() {
    // Allocated once and never freed.
    static auto* t = new TestTrust;
    return *t;
}

// Caller holds the lock. A setter call wins over the environment.
void load_test_trust_from_env(TestTrust& t) {
    if (t.loaded) return;
    t.loaded = true;
    // An unreadable file leaves ca_pem empty, which configure treats as no extra CA.
    if (const char* file = std::getenv("WENDREL_TEST_CA_FILE"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        t.ca_pem = text.str();
    }
    if (const char* list = std::getenv("WENDREL_TEST_CONNECT_TO"); list && *list) {
        std::string_view rest(list);
        // Splits on commas and skips empty entries: "x,,y," gives the two entries x and y.
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto entry = rest.substr(0, comma);
            if (!entry.empty()) t.connect_to.emplace_back(entry);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

}  // namespace

void set_test_trust(std::string ca_pem) {
    auto& t = test_trust();
    std::lock_guard lock(t.mu);
    // Loading first marks the environment as read, so a later configure cannot put the
    // environment's value back over this one.
    load_test_trust_from_env(t);
    t.ca_pem = std::move(ca_pem);
}

void set_test_connect_to(std::vector<std::string> entries) {
    auto& t = test_trust();
    std::lock_guard lock(t.mu);
    load_test_trust_from_env(t);
    t.connect_to = std::move(entries);
}
#endif

namespace http {

namespace detail {

// One request's state, shared between the caller side and the engine thread; it owns the easy
// handle and both header lists, freed when the last shared_ptr goes.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    // The request body; POSTFIELDS points into it instead of copying, so it must live as long as
    // the handle does.
    std::string body;
    bool read_body = true;
    bool read_error_body = false;
    bool follow_redirects = false;
    // libcurl writes its error detail here; kept inside the Transfer so the pointer handed to
    // libcurl stays valid.
    char errbuf[CURL_ERROR_SIZE] = {};

    // Filled by the callbacks on the engine thread.
    int head_status = 0;  // status line of the head being read
    bool head_done = false;
    int status = 0;  // of the final head
    bool stopped_by_us = false;
    // Set when the buffered body would grow past kMaxBody.
    bool too_large = false;
    std::string received;
    std::function<bool(std::string_view, std::optional<std::uint64_t>)> on_body_chunk;

    // A failure found while preparing; such a Transfer never reaches the engine.
    std::optional<TransportError> build_error;
    // Atomic because cancel sets it from the caller's thread while the engine loop reads it.
    std::atomic<bool> cancel_requested{false};
    bool finished = false;  // engine thread only
    Done done;

    // A 2xx status always wants its body; any other status only when the request asked for error
    // bodies.
    bool wants_body() const { return (status >= 200 && status <= 299) || read_error_body; }

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_to);
    }
};

}  // namespace detail

namespace {

using detail::Transfer;

// --- error wording -------------------------------------------------------------

// libcurl's error buffer without its line break.
std::string errbuf_text(const char* errbuf) {
    std::string extra = errbuf ? errbuf : "";
    while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.pop_back();
    return extra;
}

// libcurl's generic text for the code, plus the error buffer in parentheses when it says something
// different; an empty or identical buffer adds nothing.
std::string detail_of(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    const std::string extra = errbuf_text(errbuf);
    if (!extra.empty() && extra != text) text += " (" + extra + ")";
    return text;
}

// A timeout's text with what libcurl said about it.
std::string timed_out(std::string text, const char* errbuf) {
    if (const std::string extra = errbuf_text(errbuf); !extra.empty()) text += " (" + extra + ")";
    return text;
}

// DNS, proxy, TLS handshake and certificate problems all count as Connect, receive-side losses as
// Body, and every unlisted code as Other.
FailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return FailureKind::Connect;
        case CURLE_SEND_ERROR:
            return FailureKind::Send;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return FailureKind::Body;
        case CURLE_BAD_CONTENT_ENCODING:
            return FailureKind::Decode;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return FailureKind::Build;
        default:
            return FailureKind::Other;
    }
}

// Keeps the usual client wording ("operation timed out", "dns error",
// "error trying to connect", "error sending request"): callers classify
// failures by those words.
TransportError transport_error(CURLcode code, const char* errbuf) {
    const FailureKind kind = kind_of(code);
    std::string text;
    switch (kind) {
        case FailureKind::Timeout:
            text = timed_out("error sending request: operation timed out", errbuf);
            break;
        case FailureKind::Connect:
            text = "error sending request: error trying to connect: ";
            // For example CURLE_COULDNT_RESOLVE_HOST reads "error sending request: error trying to
            // connect: dns error: " followed by detail_of's text.
            if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) text += "dns error: ";
            text += detail_of(code, errbuf);
            break;
        case FailureKind::Decode:
            text = "error decoding response body: " + detail_of(code, errbuf);
            break;
        case FailureKind::Build:
            text = "builder error: " + detail_of(code, errbuf);
            break;
        case FailureKind::Send:
        case FailureKind::Body:
        case FailureKind::Other:
            text = "error sending request: " + detail_of(code, errbuf);
            break;
    }
    return {kind, std::move(text)};
}

// Why a wanted body could not be read whole.
std::string body_error(const Transfer& t, CURLcode code) {
    // Checked first: an oversized body ends the transfer through the write callback, so the code
    // alone would only say the write failed.
    if (t.too_large) return "error decoding response body: body larger than 16 MiB";
    if (code == CURLE_OPERATION_TIMEDOUT) return timed_out("error decoding response body: operation timed out", t.errbuf);
    return "error decoding response body: " + detail_of(code, t.errbuf);
}

// --- callbacks -------------------------------------------------------------------

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // After a followed redirect libcurl reports the next reply's head too;
    // otherwise what follows a final head are trailers.
    if (t->head_done && !(t->follow_redirects && line.starts_with("HTTP/"))) return n;
    // A status line starts a new head and forgets any status read so far, so each followed
    // redirect or interim head is read afresh.
    if (line.starts_with("HTTP/")) {
        t->head_done = false;
        t->status = 0;
        t->head_status = 0;
        const auto sp = line.find(' ');
        // The three characters after the first space are the code: "HTTP/2 200" gives 200. A line
        // too short, or one with a non-digit there, leaves head_status at 0, which never completes
        // a head.
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            int code = 0;
            bool digits = true;
            for (size_t i = sp + 1; i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') digits = false;
                code = code * 10 + (line[i] - '0');
            }
            if (digits) t->head_status = code;
        }
    } else if (line == "\r\n" || line == "\n") {
        // 1xx heads are interim; the next head is the real one.
        if (t->head_status >= 200) {
            t->head_done = true;
            t->status = t->head_status;
        }
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Body bytes count only after a final head was read, and only when wants_body agrees.
    const bool wanted = t->read_body && t->head_done && t->wants_body();
    if (!wanted) {
        // Never read a body nobody will look at; the connection is closed.
        t->stopped_by_us = true;
        // outcome still reports the head's status for such a transfer, with neither body nor body
        // error, because body_wanted is false there.
        return CURL_WRITEFUNC_ERROR;
    }
    if (t->on_body_chunk) {
        // The stated Content-Length goes to the chunk callback when libcurl knows it; -1 means
        // unknown and becomes nullopt.
        curl_off_t total = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        const auto stated = total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt;
        // A false return from the chunk callback stops the transfer the same way.
        if (!t->on_body_chunk(std::string_view(data, n), stated)) {
            t->stopped_by_us = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    // Without a chunk callback the body is buffered, and the write that would push it past
    // kMaxBody ends the transfer instead.
    if (t->received.size() + n > kMaxBody) {
        t->too_large = true;
        t->stopped_by_us = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->received.append(data, n);
    return n;
}

// --- proxies only present in the .env overlay -------------------------------------

bool in_real_env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

void apply_overlay_proxies(CURL* easy) {
    // libcurl reads the real environment itself; the overlay it cannot see.
    if (!in_real_env("https_proxy") && !in_real_env("HTTPS_PROXY") && !in_real_env("all_proxy") &&
        !in_real_env("ALL_PROXY")) {
        // The first name with a non-empty value wins, in the order listed.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            if (auto v = env::env_var(name); v && !v->empty()) {
                curl_easy_setopt(easy, CURLOPT_PROXY, v->c_str());
                break;
            }
        }
    }
    if (!in_real_env("no_proxy") && !in_real_env("NO_PROXY")) {
        for (const char* name : {"no_proxy", "NO_PROXY"}) {
            // Unlike the proxy, an empty no_proxy value is still applied.
            if (auto v = env::env_var(name); v) {
                curl_easy_setopt(easy, CURLOPT_NOPROXY, v->c_str());
                break;
            }
        }
    }
}

// --- the engine thread --------------------------------------------------------------

class Engine {
public:
    static Engine& instance() {
        static Engine* engine = new Engine;  // lives until the process ends
        return *engine;
    }

    const std::optional<std::string>& start_error() const { return start_error_; }

    // Queues under the lock, then wakes the engine's poll so the transfer starts without waiting
    // out the poll timeout.
    void submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mu_);
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    void wake() { curl_multi_wakeup(multi_); }

private:
    // Failures are kept in start_error_ rather than thrown; with it set no thread runs, and
    // prepare turns every request into a build error.
    Engine() {
        if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            start_error_ = std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc);
            return;
        }
        multi_ = curl_multi_init();
        if (!multi_) {
            start_error_ = "libcurl initialisation failed: no multi handle";
            return;
        }
        try {
            // Detached: the engine thread runs for the rest of the process.
            std::thread worker([this] { run(); });
            pthread_setname_np(worker.native_handle(), "http-engine");
            worker.detach();
        } catch (const std::exception& e) {
            start_error_ = std::string("cannot start the HTTP thread: ") + e.what();
        }
    }

    void run() {
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> fresh;
            {
                std::lock_guard lock(mu_);
                // Swapping holds the lock only for the exchange, not while handles are added.
                fresh.swap(incoming_);
            }
            for (auto& t : fresh) {
                if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    finish(t, std::unexpected(TransportError{FailureKind::Other,
                                                             "error sending request: transfer could not start"}));
                    continue;
                }
                active_.push_back(std::move(t));
            }
            for (size_t i = 0; i < active_.size();) {
                // Cancellation is checked at the top of each pass; cancel wakes the poll, so it is
                // seen on the next one.
                if (active_[i]->cancel_requested.load()) {
                    auto t = active_[i];
                    // Removed from libcurl before finish, so the handle is idle when the callback
                    // runs.
                    curl_multi_remove_handle(multi_, t->easy);
                    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
                    finish(t, std::unexpected(TransportError{FailureKind::Other,
                                                             "error sending request: operation canceled"}));
                } else {
                    ++i;
                }
            }

            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            // Each finished handle is matched back to its Transfer by pointer; a handle not found
            // in active_ is only removed.
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi_, easy);
                for (size_t i = 0; i < active_.size(); ++i) {
                    if (active_[i]->easy != easy) continue;
                    auto t = active_[i];
                    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
                    finish(t, outcome(*t, code));
                    break;
                }
            }
            // Waits for sockets, libcurl's own timers (shorter than this), or a wake-up.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    // A completed head yields a Response even when libcurl reports an error afterwards; that error
    // matters only when the body was wanted, as body_error. Without a head, CURLE_OK becomes a
    // Body failure and any other code goes through transport_error.
    static Result outcome(Transfer& t, CURLcode code) {
        if (t.head_done) {
            Response r;
            r.status = t.status;
            const bool body_wanted = t.read_body && t.wants_body();
            if (body_wanted) {
                if (code == CURLE_OK) {
                    r.body = std::move(t.received);
                } else {
                    r.body_error = body_error(t, code);
                }
            }
            return r;
        }
        if (code == CURLE_OK) {
            return std::unexpected(TransportError{FailureKind::Body, "error sending request: no reply head"});
        }
        return std::unexpected(transport_error(code, t.errbuf));
    }

    // finished stops a second report; done is moved out first, so the Transfer no longer holds the
    // callback when it runs.
    static void finish(const std::shared_ptr<Transfer>& t, Result r) {
        if (t->finished) return;
        t->finished = true;
        auto done = std::move(t->done);
        if (done) done(std::move(r));
    }

    std::mutex mu_;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    std::vector<std::shared_ptr<Transfer>> active_;  // engine thread only
    CURLM* multi_ = nullptr;
    std::optional<std::string> start_error_;
};

std::optional<TransportError> configure(Transfer& t, Request& req) {
    CURL* e = t.easy;
    // Parse first: a URL libcurl would reject is a build failure, nothing is sent.
    {
        // The parse handle is freed before the result is checked, so both paths release it.
        CURLU* u = curl_url();
        if (!u) return TransportError{FailureKind::Other, "error sending request: out of memory"};
        const CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
        curl_url_cleanup(u);
        if (uc != CURLUE_OK) {
            return TransportError{FailureKind::Build, std::string("builder error: ") + curl_url_strerror(uc)};
        }
    }

    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    // No signals, as libcurl runs on a worker thread here.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Only https, both for the first request and for any redirect target.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    if (req.follow_redirects) curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The whole-transfer limit is always set; a zero timeout means no limit to libcurl.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    // The stall guard applies only when both values are positive: the transfer aborts when it
    // stays below low_speed_bytes per second for that long.
    if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
    }
    curl_easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str());
    // Each client has its own connections; nothing is shared between requests.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    apply_overlay_proxies(e);

#ifdef WENDREL_TEST_HOOKS
    {
        auto& trust = test_trust();
        std::lock_guard lock(trust.mu);
        load_test_trust_from_env(trust);
        if (!trust.ca_pem.empty()) {
            // CURL_BLOB_COPY makes libcurl copy the PEM, so the local blob may go out of scope
            // after the call.
            curl_blob blob{trust.ca_pem.data(), trust.ca_pem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        }
        for (const auto& entry : trust.connect_to) t.connect_to = curl_slist_append(t.connect_to, entry.c_str());
        if (t.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to);
    }
#endif

    const bool has_body = req.body.has_value();
    // A body, or a POST or PUT method, sends fields. PUT, and any other method with a body, goes
    // out as POST with a custom verb; a bodiless POST or PUT sends zero bytes.
    const bool posting = has_body || req.method == "POST" || req.method == "PUT";
    if (posting) {
        t.body = has_body ? std::move(*req.body) : std::string();
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
        // A real HEAD: libcurl then expects no body, whatever the head says.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        // Other bodiless methods, such as DELETE, go out as a GET with a custom verb.
        if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    bool has_content_type = false;
    for (const auto& line : req.header_lines) {
        // "Content-Type;" is libcurl's form for an empty header, so it counts as present too.
        if (line.size() >= 13 && strncasecmp(line.c_str(), "content-type:", 13) == 0) has_content_type = true;
        if (line.size() >= 13 && strncasecmp(line.c_str(), "content-type;", 13) == 0) has_content_type = true;
    }
    std::vector<std::string> lines = std::move(req.header_lines);
    // libcurl would add a form type to a bodiless POST or PUT, and may add
    // "Expect: 100-continue" to a larger body.
    if (posting && !has_content_type) lines.emplace_back("Content-Type:");
    // A bare "Name:" line makes libcurl drop its own header of that name, both here and for
    // Content-Type.
    lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(t.headers, line.c_str());
        // On failure the partial list stays in t.headers, and the Transfer's destructor frees it.
        if (!next) return TransportError{FailureKind::Other, "error sending request: out of memory"};
        t.headers = next;
    }
    if (t.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return std::nullopt;
}

}  // namespace

// The first call builds the Engine, so libcurl is initialised and the thread started on demand.
std::expected<void, std::string> ensure_started() {
    const auto& err = Engine::instance().start_error();
    if (err) return std::unexpected(*err);
    return {};
}

namespace detail {

// Callback and flags are stored before any check, so even a failed Transfer can report through
// done.
std::shared_ptr<Transfer> prepare(Request request, Done done) {
    auto t = std::make_shared<Transfer>();
    t->done = std::move(done);
    t->read_body = request.read_body;
    t->read_error_body = request.read_error_body;
    t->follow_redirects = request.follow_redirects;
    t->on_body_chunk = std::move(request.on_body_chunk);
    if (auto started = ensure_started(); !started) {
        t->build_error = TransportError{FailureKind::Other, "error sending request: " + started.error()};
        return t;
    }
    t->easy = curl_easy_init();
    if (!t->easy) {
        t->build_error = TransportError{FailureKind::Other, "error sending request: no transfer handle"};
        return t;
    }
    // A configure failure is held, not reported, until submit.
    t->build_error = configure(*t, request);
    return t;
}

void submit(const std::shared_ptr<Transfer>& t) {
    if (t->build_error) {
        // Set here on the caller's thread; the engine never sees this Transfer.
        t->finished = true;
        auto done = std::move(t->done);
        if (done) done(std::unexpected(std::move(*t->build_error)));
        return;
    }
    Engine::instance().submit(t);
}

void cancel(const std::shared_ptr<Transfer>& t) {
    t->cancel_requested.store(true);
    // A Transfer with a build error was never queued, so there is nothing to wake.
    if (!t->build_error) Engine::instance().wake();
}

boost::asio::any_io_executor fallback_executor() { return runtime().get_executor(); }

}  // namespace detail
}  // namespace http
}  // namespace wendrel::shared
