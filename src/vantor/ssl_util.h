#pragma once
// Owners of OpenSSL objects and the first PEM block of a text, shared by the
// local CA, the ACME client and the certificate inspection.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelta::vantor {

// unique_ptr deleter calling OpenSSL's own free function.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;

struct SslPemBlock {
  std::string type;
  std::string der;
};
// The first PEM block anywhere in `data`, whatever its type, as OpenSSL's PEM
// reader finds it.
std::optional<SslPemBlock> firstPemBlock(std::string_view data);

}  // namespace zelta::vantor
