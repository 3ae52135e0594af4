/*
 * Turns claims into signed three-part tokens and checks such tokens back into claims. sign writes
 * the JSON body by hand, encodes header and body, and appends the MAC of that text. verify splits
 * the token at its dots, lets the header's alg pick the digest, and recomputes the MAC over the
 * text as received. Both share the hmac and base64url helpers. In verify the order of checks
 * decides which error text the caller sees.
 */
#include "net/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <vector>

#include "core/json.h"

namespace zelta::net::jwt {
namespace {

// A character's index here is its 6-bit value; sextet is the inverse, so the two must change
// together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Algorithms the verifier knows by name but cannot verify with a shared secret.
bool isKnownAsymmetric(std::string_view alg) {
  static constexpr std::array kNames = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                        "PS512", "ES256", "ES384", "ES512"};
  for (auto n : kNames)
    if (alg == n) return true;
  return false;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool startsWithBearer(std::string_view token) {
  static constexpr std::string_view kBearer = "bearer ";
  if (token.size() < kBearer.size()) return false;
  for (size_t i = 0; i < kBearer.size(); ++i)
    if (static_cast<char>(tolower(static_cast<unsigned char>(token[i]))) != kBearer[i])
      return false;
  return true;
}

json::Fields claimFields(Claims& c) {
  return {{"aud", &c.Audience}, {"exp", &c.ExpiresAt}, {"jti", &c.Id},     {"iat", &c.IssuedAt},
          {"iss", &c.Issuer},   {"nbf", &c.NotBefore}, {"sub", &c.Subject}};
}

// The failed time claim, if any. When several fail, the last checked one
// names the failure: not-before over issued-at over expiry.
std::string timeClaimError(const Claims& c, int64_t now) {
  std::string err;
  // Zero means the claim is absent, and the bounds are inclusive: with exp 100, now 100 still
  // passes and now 145 gives "token is expired by 45s".
  if (c.ExpiresAt != 0 && now > c.ExpiresAt)
    err = "token is expired by " + formatDuration(now - c.ExpiresAt);
  if (c.IssuedAt != 0 && now < c.IssuedAt) err = "Token used before issued";
  if (c.NotBefore != 0 && now < c.NotBefore) err = "token is not valid yet";
  return err;
}

}  // namespace

std::string formatDuration(int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string sign;
  uint64_t s = static_cast<uint64_t>(seconds);
  if (seconds < 0) {
    sign = "-";
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit the signed type.
    s = 0 - s;
  }
  uint64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (h > 0)
    return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(sec) + "s";
  return sign + std::to_string(sec) + "s";
}

std::string base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // At most 4 bits are pending before a byte arrives, so the old bits shifted out of the 32-bit
    // accumulator have already been written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Left-over bits are filled with zeros on the right: the byte 77 gives 19 (T), then its last
  // bits 01 become 16 (Q), so "TQ".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  // Padding is optional; line breaks are skipped as by the usual decoders.
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '='))
    --end;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0, lastDigit = 0;
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    int v = sextet(c);
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    lastDigit = i;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone digit in the last group carries no whole byte; padding that does
  // not complete the group is as wrong.
  if (digits % 4 == 1)
    return fail("illegal base64 data at input byte " + std::to_string(lastDigit));
  // Padding counts towards the group: "TQ==" makes 2 + 2 = 4 and passes, "TQ=" makes 3 and fails
  // at byte 2.
  if (end < text.size() && (digits + (text.size() - end)) % 4 != 0)
    return fail("illegal base64 data at input byte " + std::to_string(end));
  return out;
}

Result<Claims> verify(std::string_view token, std::string_view key, int64_t now) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // An empty stretch between dots still counts as a part, so "a..b" has three and a token without
  // dots has one.
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("token contains an invalid number of segments");

  auto header = base64UrlDecode(parts[0]);
  if (!header.ok()) {
    // The space in the prefix is outside the alphabet, so a prefixed token always ends up in this
    // branch.
    if (startsWithBearer(token)) return fail("tokenstring should not contain 'bearer '");
    return header.error();
  }
  auto members = json::objectMembers(*header);
  if (!members.ok()) return members.error();

  auto payload = base64UrlDecode(parts[1]);
  if (!payload.ok()) return payload.error();
  Claims claims;
  if (auto st = json::decodeFields(*payload, claimFields(claims), "Claims"); !st.ok())
    return st.error();

  std::string alg;
  bool hasAlg = false;
  for (const auto& m : *members) {
    if (m.key != "alg") continue;
    auto s = json::stringOf(m.value);
    // If alg occurs more than once, the last one decides, even when it is not a string and so
    // clears hasAlg.
    hasAlg = s.ok();
    if (hasAlg) alg = *s;
  }
  if (!hasAlg) return fail("signing method (alg) is unspecified.");
  const EVP_MD* md = hmacDigest(alg);
  // Known names without an HMAC digest pass here to get their own error below; only unknown ones
  // end as unavailable.
  if (!md && alg != "none" && alg != "EdDSA" && !isKnownAsymmetric(alg))
    return fail("signing method (alg) is unavailable.");

  std::string claimErr = timeClaimError(claims, now);

  // The signature decides before the time claims do.
  if (alg == "none") return fail("'none' signature type is not allowed");
  if (alg == "EdDSA") return fail("key is of invalid type");
  auto sig = base64UrlDecode(parts[2]);
  if (!sig.ok()) return sig.error();
  // Only the asymmetric names are left without a digest here; their signature text has already
  // been decoded, so bad base64 is reported first.
  if (!md) return fail("key is of invalid type");
  // Anyone can sign with an empty key: such a key verifies nothing.
  if (key.empty()) return fail("key is invalid");
  // The MAC covers the received characters, not re-encoded JSON, whose spacing or order could
  // differ. For "aa.bbb.c" the length is 2 + 1 + 3 = 6, giving "aa.bbb".
  std::string signingInput(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  std::string expected = hmac(md, key, signingInput);
  // CRYPTO_memcmp reads the same count from both buffers, so the sizes must match first; its
  // running time does not tell where the bytes differ.
  if (sig->size() != expected.size() ||
      CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
    return fail("signature is invalid");

  if (!claimErr.empty()) return fail(claimErr);
  return claims;
}

Result<std::string> sign(const Claims& claims, std::string_view key) {
  if (key.empty()) return fail("key is invalid");
  std::string body = "{";
  // encoded goes in as it is, so callers must pass finished JSON. A body longer than "{" already
  // has a member and needs a comma first.
  auto add = [&](const char* name, const std::string& encoded) {
    if (body.size() > 1) body += ',';
    body += json::quote(name);
    body += ':';
    body += encoded;
  };
  if (!claims.Audience.empty()) add("aud", json::quote(claims.Audience));
  if (claims.ExpiresAt != 0) add("exp", std::to_string(claims.ExpiresAt));
  if (!claims.Id.empty()) add("jti", json::quote(claims.Id));
  if (claims.IssuedAt != 0) add("iat", std::to_string(claims.IssuedAt));
  if (!claims.Issuer.empty()) add("iss", json::quote(claims.Issuer));
  if (claims.NotBefore != 0) add("nbf", std::to_string(claims.NotBefore));
  if (!claims.Subject.empty()) add("sub", json::quote(claims.Subject));
  body += '}';
  std::string input =
      base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64UrlEncode(body);
  std::string mac = hmac(EVP_sha256(), key, input);
  if (mac.empty()) return fail("jwt: signing failed");
  return input + "." + base64UrlEncode(mac);
}

}  // namespace zelta::net::jwt
