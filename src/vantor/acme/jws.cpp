/*
 * Builds the signed JSON requests of ACME and the key texts they rest on. signJws assembles a
 * protected header, encodes it and the payload, signs the two joined by a dot, and packs all three
 * parts as JSON. thumbprint hashes the same jwkOf text that can go into a header, and
 * keyAuthorization appends that hash to a challenge token. No state is kept between calls, so the
 * nonce has to come from the caller.
 */
#include "vantor/acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

#include <memory>

#include "core/json.h"
#include "vantor/acme/crypto.h"

namespace zelta::vantor::acme {
namespace {

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;

constexpr int kP256Bytes = 32;

Result<BnPtr> bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return fail(sslError("key parameter missing"));
  return BnPtr(bn);
}

// Big-endian bytes of `bn`, left-padded to `width` (0: as short as possible).
std::string bnBytes(const BIGNUM* bn, int width) {
  // A fixed width keeps leading zero bytes, which EC coordinates and signature halves need. RSA
  // numbers use width 0, so the exponent 65537 becomes the bytes 01 00 01, which is AQAB in
  // base64url.
  int n = width > 0 ? width : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(n), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

bool isP256(EVP_PKEY* key) {
  char group[64] = {0};
  size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) == 1 &&
         (std::string_view(group) == "prime256v1" || std::string_view(group) == "P-256");
}

// The first EVP_DigestSign call only asks for the largest possible size. The second sets len to
// the real one, which can be smaller for a DER ECDSA signature, hence the resize.
Result<std::string> digestSign(EVP_PKEY* key, std::string_view data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return fail(sslError("signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(sslError("signing failed"));
  }
  sig.resize(len);
  return sig;
}

// JWS wants the two ECDSA integers side by side, not OpenSSL's DER sequence.
Result<std::string> rawEcdsa(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return fail(sslError("signing failed"));
  return bnBytes(ECDSA_SIG_get0_r(sig.get()), kP256Bytes) +
         bnBytes(ECDSA_SIG_get0_s(sig.get()), kP256Bytes);
}

}  // namespace

// The text is put together by hand because thumbprint hashes it byte for byte: another member
// order or a single space would change the thumbprint. Base64url output has no character that JSON
// would need escaped.
Result<std::string> jwkOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      if (!isP256(key)) return fail("unsupported elliptic curve");
      auto x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
      auto y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
      if (!x) return x.error();
      if (!y) return y.error();
      return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" +
             base64url(bnBytes(x->get(), kP256Bytes)) + "\",\"y\":\"" +
             base64url(bnBytes(y->get(), kP256Bytes)) + "\"}";
    }
    case EVP_PKEY_RSA: {
      auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
      auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
      if (!n) return n.error();
      if (!e) return e.error();
      return "{\"e\":\"" + base64url(bnBytes(e->get(), 0)) + "\",\"kty\":\"RSA\",\"n\":\"" +
             base64url(bnBytes(n->get(), 0)) + "\"}";
    }
    default:
      return fail("unknown private key type");
  }
}

Result<std::string> thumbprint(EVP_PKEY* key) {
  auto jwk = jwkOf(key);
  if (!jwk) return jwk.error();
  // The 32 raw digest bytes become 43 characters.
  return base64url(sha256(*jwk));
}

Result<std::string> keyAuthorization(const std::string& token, EVP_PKEY* key) {
  auto tp = thumbprint(key);
  if (!tp) return tp.error();
  return token + "." + *tp;
}

Result<std::string> signJws(EVP_PKEY* key, const JwsInput& in) {
  const bool ec = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  std::string header = std::string("{\"alg\":\"") + (ec ? "ES256" : "RS256") + "\",";
  if (in.kid.empty()) {
    auto jwk = jwkOf(key);
    if (!jwk) return jwk.error();
    header += "\"jwk\":" + *jwk + ",";
  } else {
    header += "\"kid\":" + json::quote(in.kid) + ",";
  }
  header += "\"nonce\":" + json::quote(in.nonce) + ",\"url\":" + json::quote(in.url) + "}";
  // The signature covers these encoded texts, not the raw JSON, so the same strings must go into
  // the output. An empty payload leaves the signed text ending in the dot.
  const std::string protected64 = base64url(header);
  const std::string payload64 = base64url(in.payload);
  auto sig = digestSign(key, protected64 + "." + payload64);
  if (!sig) return sig.error();
  if (ec) {
    // From here sig holds 64 raw bytes for an EC key; an RSA signature goes out as OpenSSL gave
    // it.
    sig = rawEcdsa(*sig);
    if (!sig) return sig.error();
  }
  return "{\"protected\":\"" + protected64 + "\",\"payload\":\"" + payload64 +
         "\",\"signature\":\"" + base64url(*sig) + "\"}";
}

}  // namespace zelta::vantor::acme
