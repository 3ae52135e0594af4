#pragma once
// The signed requests of the ACME protocol as pure functions: key, nonce,
// URL and payload in; the flattened JWS JSON text out.

#include <openssl/evp.h>

#include <string>

#include "core/result.h"

namespace zelta::vantor::acme {

// The public JWK of `key` with its members in the order the thumbprint
// hashes them: {"crv","kty","x","y"} for P-256, {"e","kty","n"} for RSA.
Result<std::string> jwkOf(EVP_PKEY* key);
// base64url(SHA-256(jwkOf(key))).
Result<std::string> thumbprint(EVP_PKEY* key);
// "<token>.<thumbprint>", the content of an HTTP-01 challenge file.
Result<std::string> keyAuthorization(const std::string& token, EVP_PKEY* key);

struct JwsInput {
  std::string nonce;
  std::string url;
  // The account URL; empty means the public key goes into the header as "jwk"
  // (new accounts and the lookup of an account by its key).
  std::string kid;
  // The payload text; empty for POST-as-GET.
  std::string payload;
};

// The flattened JSON serialisation {"protected","payload","signature"}, signed
// ES256 (P-256 key, r||s) or RS256 (RSA key).
Result<std::string> signJws(EVP_PKEY* key, const JwsInput& in);

}  // namespace zelta::vantor::acme
