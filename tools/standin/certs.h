// Certificates made with OpenSSL: a local CA and the leaves it signs, as PEM
// text. The stand-in keeps its CA in its state folder; the test fakes make a
// throw-away one per run. Both give the loopback leaf the same names.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace wendrel::standin {

template <auto Free>
struct OpenSslDeleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;

// IP 127.0.0.1 and DNS localhost, and Google's names: the app reaches Google's
// People API and the connectivity probe's hosts by them through a connect-to
// mapping onto a loopback port.
inline constexpr const char* kLoopbackNames =
    "IP:127.0.0.1,DNS:localhost,DNS:people.googleapis.com,DNS:oauth2.googleapis.com,"
    "DNS:www.google.com,DNS:accounts.google.com,DNS:www.googleapis.com";

struct CertSpec {
    const char* organization;
    const char* common_name;
    bool is_ca = false;
    const char* names = nullptr;  // subjectAltName of a leaf
    // Valid from an hour ago (small clock skews) for this long.
    std::chrono::seconds lifetime{24 * 60 * 60};
};

struct Issuer {
    X509* cert = nullptr;  // null: self-signed
    EVP_PKEY* key = nullptr;
};

// A P-256 key.
std::expected<KeyPtr, std::string> new_key();
std::expected<CertPtr, std::string> make_cert(const CertSpec& wanted, EVP_PKEY* key, Issuer issuer);

std::expected<std::string, std::string> cert_pem(X509* cert);
std::expected<std::string, std::string> key_pem(EVP_PKEY* key);
// Nullptr when the text holds no certificate or key.
CertPtr read_cert_pem(const std::string& pem);
KeyPtr read_key_pem(const std::string& pem);

}  // namespace wendrel::standin
