#pragma once
// Certificates made in memory for the TLS tests: a small CA and leaves with
// chosen names and validity, as PEM text.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace zelta::engine::testing {

struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string certPem;
  std::string keyPem;
};

inline std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// PKCS #8, or with `traditional` the key type's own form ("RSA PRIVATE
// KEY", "EC PRIVATE KEY").
inline std::string pemOf(EVP_PKEY* k, bool traditional = false) {
  BIO* b = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A certificate for `names` (DNS alternative names; the first is also the
// common name) valid from now for `days`, signed by `issuer` or by itself;
// its key is P-256, or with `rsa` RSA 2048 in PKCS #1 form, as vantor's ACME
// answers carry it.
inline KeyPair makeCert(const std::vector<std::string>& names, long days,
                        const KeyPair* issuer = nullptr, bool ca = false, bool rsa = false) {
  KeyPair kp;
  kp.key.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), days * 86400);
  X509_set_pubkey(x, kp.key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  std::string cn = names.empty() ? "test" : names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  if (!names.empty() && !ca) {
    std::string san;
    for (const auto& n : names)
      san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (ca) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer ? issuer->key.get() : kp.key.get(), EVP_sha256());
  kp.cert.reset(x, X509_free);
  kp.certPem = pemOf(x);
  kp.keyPem = pemOf(kp.key.get(), rsa);
  return kp;
}

}  // namespace zelta::engine::testing
