#include <gtest/gtest.h>

#include "vantor/auth/otp.h"
#include "vantor/auth/password.h"

namespace zelta::vantor::auth {
namespace {

TEST(PasswordPolicy, Table) {
  struct Case {
    const char* pw;
    bool ok;
  };
  const Case cases[] = {
      {"Abcdef1!", true},   {"Abcde1!", false},  // 7 bytes
      {"abcdefg1!", false},                      // no capital
      {"ABCDEFG1!", false},                      // no small letter
      {"Abcdefgh!", false},                      // no digit
      {"Abcdefg12", false},                      // no other character
      {"Abcdefg1_", false},                      // the underscore is a word character
      {"Abcdef1 ", true},                        // a blank counts
      {"Abcdef1é", true},                        // so does any non-ASCII character
      {"Ab1密码", true},                         // 3 ASCII + 2 three-byte characters = 9 bytes
      {"Ab1密", false},                          // 6 bytes: the length is counted in bytes
      {"ÄBCDEFG1!", false},  // Ä is not an ASCII capital, and there is no small letter
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkPwdPolicy(c.pw), c.ok) << c.pw;
}

TEST(PasswordHash, Bcrypt) {
  auto h = hashPassword("Secret#123");
  ASSERT_TRUE(h) << h.err();
  EXPECT_EQ(h->substr(0, 7), "$2a$10$");
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(checkPassword("Secret#123", *h));
  EXPECT_FALSE(checkPassword("Secret#124", *h));
  // The other version prefixes of the same hash verify too.
  for (const char* v : {"$2b$", "$2y$"}) {
    std::string other = v + h->substr(4);
    EXPECT_TRUE(checkPassword("Secret#123", other)) << v;
  }
  EXPECT_FALSE(checkPassword("Secret#123", "not a hash"));
  EXPECT_FALSE(checkPassword("Secret#123", ""));
  std::string long73(73, 'a');
  auto tooLong = hashPassword(long73);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.err(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(hashPassword(std::string(72, 'a')));
}

TEST(Totp, Rfc6238Sha256Vectors) {
  const std::string secret = "12345678901234567890123456789012";
  struct Case {
    int64_t t;
    const char* code;
  };
  // The RFC's 8-digit values cut to 6 digits.
  const Case cases[] = {{59, "119246"},
                        {1111111109, "084774"},
                        {1111111111, "062674"},
                        {1234567890, "819424"},
                        {2000000000, "698825"}};
  for (const auto& c : cases)
    EXPECT_EQ(totpCode(secret, static_cast<uint64_t>(c.t / 30)), c.code);

  const std::string url =
      "otpauth://totp/Zelta:x?algorithm=SHA256&digits=6&issuer=Zelta&period=30&secret=" +
      base32Encode(secret);
  const int64_t t = 1234567890;  // step 41152263, code 819424
  EXPECT_TRUE(validateOtpAt(url, "819424", t));
  EXPECT_TRUE(validateOtpAt(url, " 819424 ", t));
  EXPECT_TRUE(validateOtpAt(url, totpCode(secret, t / 30 + 1), t));
  EXPECT_TRUE(validateOtpAt(url, totpCode(secret, t / 30 - 1), t));
  EXPECT_FALSE(validateOtpAt(url, totpCode(secret, t / 30 + 2), t));
  EXPECT_FALSE(validateOtpAt(url, totpCode(secret, t / 30 - 2), t));
  EXPECT_FALSE(validateOtpAt(url, "19424", t));
  EXPECT_FALSE(validateOtpAt("https://example/?secret=" + base32Encode(secret), "819424", t));
  EXPECT_FALSE(validateOtpAt("otpauth://totp/x?secret=!!!", "819424", t));
  // Lower-case secrets and missing fill are accepted.
  std::string lower = base32Encode("abcde12345");
  for (auto& ch : lower)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(validateOtpAt("otpauth://totp/x?secret=" + lower, totpCode("abcde12345", t / 30), t));
}

TEST(OtpKey, UrlForm) {
  auto key = GetOtpKey("ops user/1?");
  ASSERT_TRUE(key) << key.err();
  const std::string prefix =
      "otpauth://totp/Zelta:ops%20user/1%3F?algorithm=SHA256&digits=6&issuer=Zelta&period=30&"
      "secret=";
  ASSERT_EQ(key->substr(0, prefix.size()), prefix);
  std::string secret = key->substr(prefix.size());
  EXPECT_EQ(secret.size(), 32u);
  auto raw = base32Decode(secret);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 20u);
  EXPECT_NE(*GetOtpKey("a"), *GetOtpKey("a"));
  EXPECT_EQ(GetOtpKey("").err(), "AccountName must be set");
  EXPECT_EQ(pathEscape("a/b;c,d:e@f=g&h+i$j k", true), "a%2Fb%3Bc%2Cd:e@f=g&h+i$j%20k");
  EXPECT_EQ(pathEscape("/Zelta:a/b;c?", false), "/Zelta:a/b;c%3F");
}

}  // namespace
}  // namespace zelta::vantor::auth
