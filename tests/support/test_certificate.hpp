// Test support: P-256 keys and X.509 certificates made in memory with OpenSSL, self-signed or signed
// by a test authority, for TLS servers that tests start on 127.0.0.1.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/hex.hpp"

namespace qv::testing {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A P-256 key and a certificate for it, signed by `issuer` (or by itself).
struct Credential {
    KeyPtr key{nullptr, EVP_PKEY_free};
    CertPtr cert{nullptr, X509_free};

    // With a null output pointer `i2d_X509` allocates the buffer itself and returns its length;
    // the bytes are copied out before that buffer goes back to OpenSSL.
    common::Bytes der() const {
        unsigned char* out = nullptr;
        const int n = i2d_X509(cert.get(), &out);
        common::Bytes bytes(out, out + n);
        OPENSSL_free(out);
        return bytes;
    }
};

struct CertSpec {
    std::string common_name = "relay.test";
    std::string subject_alt_names = "DNS:relay.test";
    // Both limits are seconds relative to the moment the certificate is made: by default it became
    // valid an hour ago and runs out in a day. A negative `valid_until_s` gives an already expired
    // one.
    long valid_from_s = -3600;
    long valid_until_s = 86400;
    bool is_ca = false;
};

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". `X509_add_ext` stores
// a copy, at the end because of the -1, so the extension made here is still ours to free.
inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad certificate extension: " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline Credential make_credential(const CertSpec& spec, const Credential* issuer = nullptr) {
    static long serial = 1;
    Credential c;
    c.key.reset(EVP_EC_gen("P-256"));
    c.cert.reset(X509_new());
    X509* cert = c.cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.valid_from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.valid_until_s);
    X509_set_pubkey(cert, c.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself as issuer, which is why the subject name has
    // to be filled in before this point.
    X509* issuer_cert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    // An authority gets only the CA extensions; its `subject_alt_names` are ignored.
    if (spec.is_ca) {
        add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else if (!spec.subject_alt_names.empty()) {
        add_extension(cert, issuer_cert, NID_subject_alt_name, spec.subject_alt_names);
    }
    // Signing comes last because the signature covers all the fields and extensions set above; a
    // later change would make it invalid.
    X509_sign(cert, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
    return c;
}

}  // namespace qv::testing
