/*
 * Builds a throw-away CA and three leaf certificates with their keys, once per process, and writes
 * them as PEM files into a fresh /tmp folder. test_pki() guards build() with call_once and keeps
 * the result in a static. build() records the folder in a PkiFolder whose destructor deletes it at
 * normal exit. Every certificate step goes through must(), so a failure throws instead of leaving
 * a partial set.
 */
#include "support/test_pki.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "certs.h"

namespace wendrel::testing {
namespace {

using standin::CertPtr;
using standin::Issuer;
using standin::KeyPtr;

// Support code: a broken set-up should stop the test run loudly.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test PKI: " + what); }

template <class T>
T must(std::expected<T, std::string> made) {
    // Unwraps the expected value, or throws with its error text.
    if (!made) fail(made.error());
    return std::move(*made);
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The explicit flush makes a bad path or full disk fail here, not silently in the destructor.
    if (!out.flush()) fail("writing " + path);
}

// Owns the folder; removes it when the process ends normally. A forked child
// that leaves through exit() must not take the parent's files with it.
struct PkiFolder {
    std::filesystem::path path;
    pid_t owner = 0;
    ~PkiFolder() {
        // A forked child that calls exit() also runs static destructors; its pid differs, so it
        // leaves the parent's files in place.
        if (!path.empty() && owner == getpid()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

TestPki build(PkiFolder& folder) {
    std::string templ = "/tmp/wendrel-pki-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    folder.path = templ;
    // Recorded as soon as the folder exists, so the folder is deleted at exit even if a later step
    // throws.
    folder.owner = getpid();
    const std::string dir = templ + "/";

    // A day is enough for a test run.
    KeyPtr ca_key = must(standin::new_key());
    CertPtr ca = must(standin::make_cert({"Wendrel tests", "Wendrel Test CA", true}, ca_key.get(), {}));

    TestPki pki;
    pki.ca_file = dir + "ca.pem";
    pki.ca_pem = must(standin::cert_pem(ca.get()));
    write_text(pki.ca_file, pki.ca_pem);

    // Each leaf writes its certificate to <stem>.pem and its key to <stem>-key.pem in the folder.
    // The key is made fresh for every leaf.
    auto leaf = [&](const char* stem, const char* cn, Issuer issuer, const char* names) {
        KeyPtr key = must(standin::new_key());
        CertPtr cert = must(standin::make_cert({"Wendrel tests", cn, false, names}, key.get(), issuer));
        CertPair pair{dir + stem + ".pem", dir + stem + "-key.pem"};
        write_text(pair.cert_file, must(standin::cert_pem(cert.get())));
        write_text(pair.key_file, must(standin::key_pem(key.get())));
        return pair;
    };
    const Issuer by_ca{ca.get(), ca_key.get()};
    pki.loopback = leaf("loopback", "127.0.0.1", by_ca, standin::kLoopbackNames);
    pki.other_name = leaf("other-name", "wrong.invalid", by_ca, "DNS:wrong.invalid");
    // An empty Issuer is passed here; the tests expect this certificate to come out self-signed.
    pki.self_signed = leaf("self-signed", "127.0.0.1", {}, "IP:127.0.0.1,DNS:localhost");
    return pki;
}

}  // namespace

const TestPki& test_pki() {
    static PkiFolder folder;
    static TestPki pki;
    static std::once_flag once;
    // build() assigns into the statics, so the returned reference stays valid for the rest of the
    // process.
    std::call_once(once, [] { pki = build(folder); });
    return pki;
}

}  // namespace wendrel::testing
