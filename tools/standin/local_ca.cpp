/*
 * Keeps a CA pair and a server pair for the loopback names in a state folder. read_pair loads a
 * pair and checks that its key matches. The CA is made only when its pair cannot be loaded, and
 * the server pair is remade when the CA is new or server_is_good rejects the current one.
 * write_pair puts the key on disk before the certificate. The returned paths point at these files,
 * and the CA text is read back from disk.
 */
#include "local_ca.h"

#include <openssl/x509.h>

#include <chrono>
#include <ctime>

#include "certs.h"
#include "files.h"

namespace wendrel::standin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOrganization = "Wendrel stand-in";
// Long enough that a demo set-up never sees it end.
constexpr std::chrono::seconds kCaLifetime = 10 * 366 * 24h;
// Within what clients accept for a server certificate.
constexpr std::chrono::seconds kServerLifetime = 397 * 24h;
// A server certificate is replaced once its end is within this span: a 397-day one is renewed
// after about 367 days.
constexpr std::chrono::seconds kRenewBefore = 30 * 24h;

struct Pair {
    CertPtr cert;
    KeyPtr key;
};

// Both files read, and the key is the certificate's.
Pair read_pair(const fs::path& cert_file, const fs::path& key_file) {
    // Read errors and missing files both yield an empty Pair, so the caller treats them as absent
    // and makes a new pair.
    const auto cert_text = read_if_present(cert_file);
    const auto key_text = read_if_present(key_file);
    if (!cert_text || !*cert_text || !key_text || !*key_text) return {};
    Pair pair{read_cert_pem(**cert_text), read_key_pem(**key_text)};
    // Rejects a key that does not belong to the certificate's public key.
    if (!pair.cert || !pair.key || X509_check_private_key(pair.cert.get(), pair.key.get()) != 1) return {};
    return pair;
}

std::expected<void, std::string> write_pair(const Pair& pair, const fs::path& cert_file, const fs::path& key_file) {
    // Both PEM texts are made before anything is written, so a conversion failure leaves the files
    // untouched.
    const auto key = key_pem(pair.key.get());
    if (!key) return std::unexpected(key.error());
    const auto cert = cert_pem(pair.cert.get());
    if (!cert) return std::unexpected(cert.error());
    // The key first: a certificate on disk always has its key beside it.
    if (auto written = write_atomically(key_file, *key, 0600); !written) return written;
    return write_atomically(cert_file, *cert, 0644);
}

std::expected<Pair, std::string> make_pair(const CertSpec& wanted, Issuer issuer) {
    auto key = new_key();
    if (!key) return std::unexpected(key.error());
    auto cert = make_cert(wanted, key->get(), issuer);
    if (!cert) return std::unexpected(cert.error());
    return Pair{std::move(*cert), std::move(*key)};
}

// Signed by the CA and not about to end.
bool server_is_good(const Pair& server, const Pair& ca) {
    if (!server.cert) return false;
    // A server certificate signed by an earlier CA fails here and is replaced.
    if (X509_verify(server.cert.get(), X509_get0_pubkey(ca.cert.get())) != 1) return false;
    std::time_t renew_at =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + kRenewBefore);
    // A positive result means notAfter lies later than now plus thirty days.
    return X509_cmp_time(X509_get0_notAfter(server.cert.get()), &renew_at) > 0;
}

}  // namespace

std::expected<LocalCa, std::string> ensure_local_ca(const fs::path& dir) {
    // ca_pem stays empty until the end, where it is read back from ca.pem.
    LocalCa out{dir / "ca.pem", "", dir / "server.pem", dir / "server-key.pem"};
    const fs::path ca_key_file = dir / "ca-key.pem";

    Pair ca = read_pair(out.ca_file, ca_key_file);
    bool new_ca = false;
    if (!ca.cert) {
        // An empty Issuer makes the CA self-signed with its own new key.
        auto made = make_pair({kOrganization, "Wendrel stand-in local CA", true, nullptr, kCaLifetime}, {});
        if (!made) return std::unexpected("local CA: " + made.error());
        if (auto written = write_pair(*made, out.ca_file, ca_key_file); !written)
            return std::unexpected("local CA: " + written.error());
        ca = std::move(*made);
        new_ca = true;
    }

    // A new CA always gets a new server certificate, and the short-circuit skips reading the old
    // server files.
    if (new_ca || !server_is_good(read_pair(out.cert_file, out.key_file), ca)) {
        auto made = make_pair({kOrganization, "127.0.0.1", false, kLoopbackNames, kServerLifetime},
                              {ca.cert.get(), ca.key.get()});
        if (!made) return std::unexpected("server certificate: " + made.error());
        if (auto written = write_pair(*made, out.cert_file, out.key_file); !written)
            return std::unexpected("server certificate: " + written.error());
    }

    // Reading the file back gives the same text whether the CA was reused or just made.
    const auto pem = read_if_present(out.ca_file);
    if (!pem || !*pem) return std::unexpected("local CA: cannot read " + out.ca_file.string());
    out.ca_pem = **pem;
    return out;
}

}  // namespace wendrel::standin
