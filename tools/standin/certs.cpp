/*
 * Makes P-256 keys and X.509 v3 certificates with OpenSSL, either self-signed CAs or leaves signed
 * by a given issuer, and turns both into PEM text and back. make_cert fills the serial, validity,
 * subject, issuer name and public key, adds extensions through add_ext, and signs last, so the
 * signature covers everything set before it. Writers render into an in-memory BIO that bio_text
 * copies out. Fallible steps return a short step name as the error. Readers return a null pointer
 * instead of an error.
 */
#include "certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>

namespace wendrel::standin {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

// The context names both issuer and subject: "hash" for subjectKeyIdentifier reads the subject's
// public key, and authorityKeyIdentifier reads the issuer's. X509_add_ext copies the extension and
// -1 appends it, so ExtPtr frees this one on success and on failure alike.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The pointer aims into the BIO's own buffer, so the text is copied before the caller frees the
// BIO; an empty buffer gives an empty string.
std::expected<std::string, std::string> bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len < 0 || (len > 0 && data == nullptr)) return std::unexpected(std::string("no PEM text"));
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::expected<KeyPtr, std::string> new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(std::string("EC key generation failed"));
    return key;
}

std::expected<CertPtr, std::string> make_cert(const CertSpec& wanted, EVP_PKEY* key, Issuer issuer) {
    CertPtr cert(X509_new());
    if (!cert) return std::unexpected(std::string("X509_new"));
    X509_set_version(cert.get(), X509_VERSION_3);

    // A random serial: a new CA must not collide with one a client remembers.
    BnPtr bn(BN_new());
    // 64 random bits with no top bit forced, so the serial is non-negative and may have fewer than
    // 64 significant bits.
    if (!bn || BN_rand(bn.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        return std::unexpected(std::string("serial"));
    }

    // Clamped because long may be narrower than the seconds count; the default of 86400 passes
    // through unchanged.
    const long lifetime = wanted.lifetime.count() > LONG_MAX ? LONG_MAX : static_cast<long>(wanted.lifetime.count());
    // notBefore is one hour back and notAfter counts from now, so a certificate is valid for its
    // lifetime plus one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime);

    X509_NAME* name = X509_get_subject_name(cert.get());
    // A length of -1 reads the text up to its NUL, so organization and common_name must be
    // non-null C strings.
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(wanted.organization), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(wanted.common_name), -1,
                               -1, 0);
    // For a self-signed certificate the issuer name is copied from its own subject, which is why
    // the subject is filled first.
    X509* issuer_cert = issuer.cert != nullptr ? issuer.cert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
    X509_set_pubkey(cert.get(), key);

    struct Ext {
        int nid;
        const char* value;
    };
    const Ext ca_exts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"}};
    const Ext leaf_exts[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, wanted.names != nullptr ? wanted.names : ""}};
    // The key identifier hashes the public key, so this must follow X509_set_pubkey;
    // authorityKeyIdentifier is only added to issued certificates.
    bool ok = add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    if (issuer.cert != nullptr) ok = ok && add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
    if (wanted.is_ca) {
        for (const Ext& e : ca_exts) ok = ok && add_ext(cert.get(), issuer_cert, e.nid, e.value);
    } else {
        for (const Ext& e : leaf_exts) ok = ok && add_ext(cert.get(), issuer_cert, e.nid, e.value);
    }
    // Each add_ext runs only while ok holds, so the first failing extension stops the rest.
    if (!ok) return std::unexpected(std::string("certificate extensions of ") + wanted.common_name);

    // Without an issuer key the certificate signs itself with its own key.
    EVP_PKEY* signer = issuer.key != nullptr ? issuer.key : key;
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) return std::unexpected(std::string("signing"));
    return cert;
}

std::expected<std::string, std::string> cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(std::string("PEM of certificate"));
    return bio_text(bio.get());
}

std::expected<std::string, std::string> key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Null cipher and password: the key is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(std::string("PEM of key"));
    return bio_text(bio.get());
}

CertPtr read_cert_pem(const std::string& pem) {
    // The BIO reads the string's bytes in place, which is fine because pem outlives it within this
    // call.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr read_key_pem(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace wendrel::standin
