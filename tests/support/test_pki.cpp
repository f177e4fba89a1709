#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wendrel::testing {
namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Support code: a broken set-up should stop the test run loudly.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test PKI: " + what); }

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("EC key generation failed");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        fail(std::string("extension ") + OBJ_nid2sn(nid) + "=" + value);
    }
}

struct Issuer {
    X509* cert;      // null: self-signed
    EVP_PKEY* key;
};

CertPtr make_cert(const char* common_name, EVP_PKEY* key, Issuer issuer, bool is_ca,
                  const char* san) {
    CertPtr cert(X509_new());
    if (!cert) fail("X509_new");
    X509_set_version(cert.get(), X509_VERSION_3);

    // A random serial: a fresh CA per run must not collide with one a client remembers.
    BnPtr bn(BN_new());
    if (!bn || BN_rand(bn.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        fail("serial");
    }

    // Started an hour ago so small clock skews do not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60);

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Wendrel tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* issuer_cert = issuer.cert != nullptr ? issuer.cert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
    X509_set_pubkey(cert.get(), key);

    add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    if (issuer.cert != nullptr) {
        add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
    }
    if (is_ca) {
        add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), issuer_cert, NID_subject_alt_name, san);
    }

    EVP_PKEY* signer = issuer.key != nullptr ? issuer.key : key;
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) fail("signing");
    return cert;
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM of certificate");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

void write_cert(const std::string& path, X509* cert) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("writing " + path);
}

void write_key(const std::string& path, EVP_PKEY* key) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("writing " + path);
    }
}

// Owns the folder; removes it when the process ends normally. A forked child
// that leaves through exit() must not take the parent's files with it.
struct PkiFolder {
    std::filesystem::path path;
    pid_t owner = 0;
    ~PkiFolder() {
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
    folder.owner = getpid();
    const std::string dir = templ + "/";

    KeyPtr ca_key = new_key();
    CertPtr ca = make_cert("Wendrel Test CA", ca_key.get(), {nullptr, nullptr}, true, nullptr);

    TestPki pki;
    pki.ca_file = dir + "ca.pem";
    pki.ca_pem = cert_pem(ca.get());
    write_cert(pki.ca_file, ca.get());

    auto leaf = [&](const char* stem, const char* cn, Issuer issuer, const char* san,
                    KeyPtr key) {
        CertPtr cert = make_cert(cn, key.get(), issuer, false, san);
        CertPair pair{dir + stem + ".pem", dir + stem + "-key.pem"};
        write_cert(pair.cert_file, cert.get());
        write_key(pair.key_file, key.get());
        return pair;
    };
    const Issuer by_ca{ca.get(), ca_key.get()};
    // Google's names too: the app reaches FakeGoogle and the connectivity
    // probe's hosts by them through a connect-to mapping.
    pki.loopback = leaf("loopback", "127.0.0.1", by_ca,
                        "IP:127.0.0.1,DNS:localhost,DNS:people.googleapis.com,DNS:oauth2.googleapis.com,"
                        "DNS:www.google.com,DNS:accounts.google.com,DNS:www.googleapis.com",
                        new_key());
    pki.other_name = leaf("other-name", "wrong.invalid", by_ca, "DNS:wrong.invalid", new_key());
    pki.self_signed =
        leaf("self-signed", "127.0.0.1", {nullptr, nullptr}, "IP:127.0.0.1,DNS:localhost", new_key());
    return pki;
}

}  // namespace

const TestPki& test_pki() {
    static PkiFolder folder;
    static TestPki pki;
    static std::once_flag once;
    std::call_once(once, [] { pki = build(folder); });
    return pki;
}

}  // namespace wendrel::testing
