// The signed requests, checked with OpenSSL's verifier and RFC 7638's example.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "vantor/acme/crypto.h"
#include "vantor/acme/jws.h"

namespace zelta::vantor::acme {
namespace {

std::string unbase64url(const std::string& in) {
  std::string b64 = in;
  for (char& c : b64)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  // EVP_DecodeBlock works on whole groups of four characters, so the padding that base64url leaves
  // out is put back first.
  while (b64.size() % 4)
    b64 += '=';
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  size_t pad = b64.size() - in.size();
  // Padding comes out as zero bytes that are included in `n`. For "Zm8" one "=" is added, 3 bytes
  // are reported, and 2 are kept.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Verifies the JWS with OpenSSL and gives back its decoded header.
nlohmann::json verifyJws(EVP_PKEY* key, const std::string& jws, const std::string& payload) {
  auto j = nlohmann::json::parse(jws);
  std::string protected64 = j["protected"], payload64 = j["payload"], sig64 = j["signature"];
  EXPECT_EQ(unbase64url(payload64), payload);
  std::string sig = unbase64url(sig64);
  // A JWS holds an ECDSA signature as r and s, 32 bytes each, back to back, while OpenSSL's
  // verifier expects a DER structure. The EC signature is converted here; an RSA signature is used
  // as it is.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    EXPECT_EQ(sig.size(), 64u);
    ECDSA_SIG* s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them and they
    // must not be freed separately.
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_ECDSA_SIG allocates the buffer itself, which is why
    // OPENSSL_free follows.
    int len = i2d_ECDSA_SIG(s, &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
  }
  // The signature covers the encoded texts joined by a dot, not the decoded JSON. Re-encoding the
  // header could change its bytes and break verification.
  std::string input = protected64 + "." + payload64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-256 serves both ES256 and RS256. For an RSA key OpenSSL's default padding is PKCS #1 v1.5,
  // the one RS256 calls for.
  EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1)
      << "signature does not verify";
  EVP_MD_CTX_free(ctx);
  return nlohmann::json::parse(unbase64url(protected64));
}

TEST(AcmeJws, SignaturesVerifyWithOpenSsl) {
  auto ec = generateEcP256();
  auto rsa = generateRsa(2048);
  ASSERT_TRUE(ec.ok() && rsa.ok());
  struct Case {
    EVP_PKEY* key;
    const char* alg;
    JwsInput in;
  };
  // The third string is the kid. When it is empty the header must embed the public key as jwk, as
  // for a new account; otherwise it names the account and jwk is absent. An empty payload and "{}"
  // are both covered because ACME gives them different meanings: the empty one is a POST-as-GET.
  const Case cases[] = {
      {ec->get(),
       "ES256",
       {"nonce-1", "https://ca/new-acct", "", "{\"termsOfServiceAgreed\":true}"}},
      {ec->get(), "ES256", {"nonce-2", "https://ca/order/1", "https://ca/acct/9", ""}},
      {rsa->get(), "RS256", {"nonce-3", "https://ca/new-order", "https://ca/acct/9", "{}"}},
  };
  for (const auto& c : cases) {
    auto jws = signJws(c.key, c.in);
    ASSERT_TRUE(jws.ok()) << jws.err();
    auto header = verifyJws(c.key, *jws, c.in.payload);
    EXPECT_EQ(header["alg"], c.alg);
    EXPECT_EQ(header["nonce"], c.in.nonce);
    EXPECT_EQ(header["url"], c.in.url);
    if (c.in.kid.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      EXPECT_EQ(header["jwk"].dump(), nlohmann::json::parse(*jwkOf(c.key)).dump());
    } else {
      EXPECT_EQ(header["kid"], c.in.kid);
      EXPECT_FALSE(header.contains("jwk"));
    }
  }
}

TEST(AcmeJws, EcJwkHoldsThePublicPoint) {
  auto ec = generateEcP256();
  ASSERT_TRUE(ec.ok());
  // An uncompressed P-256 point is one format byte followed by x and y of 32 bytes each, 65 in
  // all. That is why x is read from offset 1 and y from offset 33 below.
  unsigned char point[65];
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec->get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &len),
            1);
  ASSERT_EQ(len, 65u);
  auto jwk = nlohmann::json::parse(*jwkOf(ec->get()));
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(jwk["crv"], "P-256");
  EXPECT_EQ(unbase64url(jwk["x"]), std::string(reinterpret_cast<char*>(point) + 1, 32));
  EXPECT_EQ(unbase64url(jwk["y"]), std::string(reinterpret_cast<char*>(point) + 33, 32));
}

TEST(AcmeJws, ThumbprintMatchesRfc7638Example) {
  // The modulus of the RFC's example key. Together with the exponent 65537 it is all a thumbprint
  // needs, so no private part is supplied.
  const std::string n = unbase64url(
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
      "BJECPe"
      "bWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY3"
      "68QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM"
      "4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw");
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                         static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_new();
  BN_set_word(be, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  // EVP_PKEY_PUBLIC_KEY makes OpenSSL build the key from the modulus and exponent alone.
  ASSERT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  // The thumbprint is a SHA-256 digest, and its 32 bytes take 43 base64url characters without
  // padding. It matches only if the hashed JSON has exactly the members, order and spacing that
  // the RFC prescribes.
  EXPECT_EQ(*thumbprint(key), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  // A key authorization is the token, a dot and the thumbprint, with the token left unencoded.
  EXPECT_EQ(*keyAuthorization("tok-EN_1", key),
            "tok-EN_1.NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
}

TEST(AcmeJws, Base64urlHasNoPaddingAndTheUrlAlphabet) {
  // One, two and three bytes give two, three and four characters. The last input has the six-bit
  // groups 62, 63 and 60, which reach both characters that differ from standard base64: "-", "_"
  // and then "8".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(base64url(in), out) << in;
}

}  // namespace
}  // namespace zelta::vantor::acme
