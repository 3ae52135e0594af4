#pragma once
// Session tokens: compact JWTs signed with HMAC (HS256 on issue; HS256, HS384
// and HS512 accepted on verification). The error texts are the ones the
// console and its users have always seen, so they are kept word for word.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::net::jwt {

// The registered claims, in the order they are written; empty or zero members
// are left out of a signed token.
struct Claims {
  std::string Audience;   // "aud"
  int64_t ExpiresAt = 0;  // "exp"
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;     // "iss"
  int64_t NotBefore = 0;  // "nbf"
  std::string Subject;    // "sub"
};

// The claims of `token` when it is a compact JWT signed by an HMAC algorithm
// under `key` and its time claims hold at `now` (seconds since 1970 UTC);
// otherwise the reason. A wrong signature is reported before a failed time
// claim. An empty key is refused ("key is invalid"): it would let anyone sign.
Result<Claims> verify(std::string_view token, std::string_view key, int64_t now);

// The HS256 token of `claims` under `key`, header {"alg":"HS256","typ":"JWT"};
// fails for an empty key.
Result<std::string> sign(const Claims& claims, std::string_view key);

// A duration in whole seconds written as 45s, 3m0s, 1h0m5s (and -5s).
std::string formatDuration(int64_t seconds);

// base64url without padding, and its decoder (padding optional); the decoder
// fails with "illegal base64 data at input byte N".
std::string base64UrlEncode(std::string_view data);
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace zelta::net::jwt
