#pragma once
// The OpenSSL pieces the ACME client and store share: keys in their PEM forms,
// certificate requests, certificate dates, base64url and whole-file I/O.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "vantor/ssl_util.h"

namespace zelta::vantor::acme {

// `what`, then OpenSSL's first queued reason if any; empties the queue.
std::string sslError(std::string_view what);

// A fresh ECDSA P-256 key or RSA key of `bits`.
Result<PkeyPtr> generateEcP256();
Result<PkeyPtr> generateRsa(int bits);

// The key as one PEM block: "EC PRIVATE KEY" (SEC 1) for an EC key, "RSA
// PRIVATE KEY" (PKCS #1) for an RSA key.
Result<std::string> privateKeyPem(EVP_PKEY* key);
// The inverse for DER of those two block types.
Result<PkeyPtr> parseSec1(const std::string& der);
Result<PkeyPtr> parsePkcs1(const std::string& der);

Result<std::string> pemEncode(const char* type, std::string_view der);

Result<X509Ptr> parseCertificate(const std::string& der);
// The certificate's NotAfter in seconds since the epoch.
Result<int64_t> notAfter(const X509* cert);

// A DER certificate request for `domain` (subject CN and one DNS name) signed by `key`.
Result<std::string> makeCsr(EVP_PKEY* key, const std::string& domain);

std::string base64url(std::string_view data);
std::string sha256(std::string_view data);

// Whole-file read and write; the write creates with `mode` (less the umask) or truncates.
Result<std::string> readFile(const std::string& path);
Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// The system's text for an errno value, in lower case ("no such file or directory").
std::string errnoText(int e);

}  // namespace zelta::vantor::acme
