/*
 * Checks signing and verifying of HMAC JSON Web Tokens, the duration text used in expiry messages,
 * and the base64url coding beneath them. Most tokens come from a local helper that calls OpenSSL
 * directly, which keeps the verifier and the signer independent of each other. The current time is
 * passed to verify as an argument, so fixed claims give the same result on every run. Failures are
 * compared by exact message.
 */
#include "net/jwt.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace zelta::net::jwt {
namespace {

// All time claims below are relative to this second; kClaims, for one, expires 100 seconds after
// it.
constexpr int64_t kNow = 1700000000;
constexpr std::string_view kKey = "s3cret-key-of-32-characters-long";

// Builds a token by hand, so the verifier is not checked against itself.
std::string token(std::string_view header, std::string_view claims, std::string_view key,
                  const EVP_MD* md = EVP_sha256()) {
  // The MAC covers the two encoded parts and the dot between them, not the raw JSON.
  std::string input = base64UrlEncode(header) + "." + base64UrlEncode(claims);
  // The buffer fits the largest digest, and len receives the real size, such as 32 bytes for
  // SHA-256 or 64 for SHA-512.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";
const std::string kClaims =
    R"({"aud":"0","exp":1700000100,"jti":"1","iat":1699999000,"sub":"admin"})";

TEST(Jwt, AcceptsHmacTokens) {
  for (auto [alg, md] : {std::pair{"HS256", EVP_sha256()}, std::pair{"HS384", EVP_sha384()},
                         std::pair{"HS512", EVP_sha512()}}) {
    std::string header = std::string(R"({"typ":"JWT","alg":")") + alg + "\"}";
    auto c = verify(token(header, kClaims, kKey, md), kKey, kNow);
    ASSERT_TRUE(c.ok()) << alg << ": " << c.err();
    EXPECT_EQ(c->Audience, "0");
    EXPECT_EQ(c->Id, "1");
    EXPECT_EQ(c->Subject, "admin");
    EXPECT_EQ(c->ExpiresAt, 1700000100);
  }
}

TEST(Jwt, RefusesWithTheLibraryMessages) {
  const std::string good = token(kHs256, kClaims, kKey);
  struct Case {
    std::string tok;
    std::string err;
  };
  // The expiry texts are the distance to kNow: 1700000000 - 1699999910 is 90 seconds, hence
  // "1m30s", and 1699996395 lies 3605 seconds back, hence "1h0m5s". RS256, ES256 and EdDSA are
  // recognised but cannot work with a shared secret, while HS1024 is not known at all, so their
  // messages differ. In "a*b" the bad character is at offset 1, counted from zero.
  const Case cases[] = {
      {"", "token contains an invalid number of segments"},
      {"abc", "token contains an invalid number of segments"},
      {good + ".x", "token contains an invalid number of segments"},
      {"Bearer " + good, "tokenstring should not contain 'bearer '"},
      {"a*b.e30.x", "illegal base64 data at input byte 1"},
      {token(kHs256, kClaims, "other key"), "signature is invalid"},
      {good.substr(0, good.size() - 2) + "AA", "signature is invalid"},
      {token(R"({"alg":"none"})", kClaims, kKey), "'none' signature type is not allowed"},
      {token(R"({"alg":"RS256"})", kClaims, kKey), "key is of invalid type"},
      {token(R"({"alg":"ES256"})", kClaims, kKey), "key is of invalid type"},
      {token(R"({"alg":"EdDSA"})", kClaims, kKey), "key is of invalid type"},
      {token(R"({"alg":"HS1024"})", kClaims, kKey), "signing method (alg) is unavailable."},
      {token(R"({"typ":"JWT"})", kClaims, kKey), "signing method (alg) is unspecified."},
      {token(R"({"alg":5})", kClaims, kKey), "signing method (alg) is unspecified."},
      {token(kHs256, R"({"sub":"a","exp":1699999910})", kKey), "token is expired by 1m30s"},
      {token(kHs256, R"({"sub":"a","exp":1699999955})", kKey), "token is expired by 45s"},
      {token(kHs256, R"({"sub":"a","exp":1699996395})", kKey), "token is expired by 1h0m5s"},
      {token(kHs256, R"({"sub":"a","iat":1700000001})", kKey), "Token used before issued"},
      {token(kHs256, R"({"sub":"a","nbf":1700000060})", kKey), "token is not valid yet"},
      // the last failing time claim names the failure
      {token(kHs256, R"({"exp":1,"iat":1700000001})", kKey), "Token used before issued"},
      {token(kHs256, R"({"exp":1,"iat":1700000001,"nbf":1700000001})", kKey),
       "token is not valid yet"},
      // a wrong signature wins over a failed time claim
      {token(kHs256, R"({"sub":"a","exp":1})", "other key"), "signature is invalid"},
      {token(kHs256, R"({"exp":"soon"})", kKey),
       "json: cannot unmarshal string into field Claims.exp of type int64"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.tok, kKey, kNow);
    ASSERT_FALSE(r.ok()) << c.tok;
    EXPECT_EQ(r.err(), c.err) << c.tok;
  }
}

TEST(Jwt, EmptyKeyVerifiesAndSignsNothing) {
  // HMAC can be computed with an empty key, so this token is well formed and its signature
  // matches. Only an explicit check of the key can refuse it.
  auto forged = token(kHs256, kClaims, "");
  EXPECT_EQ(verify(forged, "", kNow).err(), "key is invalid");
  EXPECT_EQ(sign(Claims{}, "").err(), "key is invalid");
}

TEST(Jwt, TimeClaimsAreInclusiveAndZeroMeansAbsent) {
  // All three claims equal the current second and still pass: exp fails only once it lies in the
  // past, iat and nbf only while they lie in the future.
  EXPECT_TRUE(verify(token(kHs256, R"({"exp":1700000000,"iat":1700000000,"nbf":1700000000})", kKey),
                     kKey, kNow)
                  .ok());
  // Read as a real time, an exp of 0 would have expired long ago.
  EXPECT_TRUE(verify(token(kHs256, R"({"exp":0,"iat":0,"nbf":0})", kKey), kKey, kNow).ok());
  // Claim keys are matched without regard to letter case.
  EXPECT_FALSE(verify(token(kHs256, R"({"EXP":1})", kKey), kKey, kNow).ok());
}

TEST(Jwt, SignsWhatTheVerifierAndOthersRead) {
  Claims c;
  c.Audience = "1";
  // 43200 seconds are 12 hours, which gives the 1700043200 expected in the payload.
  c.ExpiresAt = kNow + 43200;
  c.Id = "7";
  c.IssuedAt = kNow;
  c.Subject = "ann<&>";
  auto t = sign(c, kKey);
  ASSERT_TRUE(t.ok());
  // Drops the header and its dot, then cuts at the second dot, leaving the middle segment.
  std::string payload = t->substr(t->find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  EXPECT_EQ(
      *base64UrlDecode(payload),
      R"({"aud":"1","exp":1700043200,"jti":"7","iat":1700000000,"sub":"ann\u003c\u0026\u003e"})");
  EXPECT_EQ(t->substr(0, t->find('.')), base64UrlEncode(kHs256));
  // Signing the same payload with the helper must reproduce the whole token, which checks the
  // signature without using verify.
  EXPECT_EQ(*t, token(kHs256, *base64UrlDecode(payload), kKey));
  auto back = verify(*t, kKey, kNow);
  ASSERT_TRUE(back.ok()) << back.err();
  EXPECT_EQ(back->Subject, "ann<&>");
}

TEST(Jwt, FormatsDurations) {
  struct Case {
    int64_t s;
    const char* text;
  };
  // Once a larger unit appears the smaller ones are written even when zero, as in "3m0s". Hours
  // are the largest unit, so 90000 seconds are 25 hours and not a day and an hour.
  const Case cases[] = {{0, "0s"},        {45, "45s"},        {90, "1m30s"}, {180, "3m0s"},
                        {3605, "1h0m5s"}, {90000, "25h0m0s"}, {-5, "-5s"}};
  for (const auto& c : cases)
    EXPECT_EQ(formatDuration(c.s), c.text) << c.s;
}

TEST(Jwt, Base64Url) {
  // The 16 bits of fb ff split into 62, 63 and 60, which are "-", "_" and "8" in the URL alphabet;
  // no padding is written.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base64UrlDecode("-_8"), "\xfb\xff");
  EXPECT_EQ(*base64UrlDecode("-_8="), "\xfb\xff");
  // Four characters decode to three bytes, and the fifth alone carries just 6 bits, too few for
  // another byte. The error points at its offset, 4.
  EXPECT_EQ(base64UrlDecode("abcde").err(), "illegal base64 data at input byte 4");
  EXPECT_EQ(base64UrlDecode("ab+c").err(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace zelta::net::jwt
