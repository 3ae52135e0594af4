// Session tokens as they arrive in the Authorization header. A token that is
// accepted must carry claims that sign and verify again to the same values.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string token(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kNow = 1700000000;
  for (const char* key : {"k", "fuzz-key"}) {
    auto claims = zelta::net::jwt::verify(token, key, kNow);
    if (!claims.ok()) {
      if (claims.err().empty()) __builtin_trap();
      continue;
    }
    auto again = zelta::net::jwt::sign(*claims, key);
    if (!again.ok()) __builtin_trap();
    auto back = zelta::net::jwt::verify(*again, key, kNow);
    if (!back.ok() || back->Subject != claims->Subject || back->Id != claims->Id ||
        back->Audience != claims->Audience || back->ExpiresAt != claims->ExpiresAt)
      __builtin_trap();
  }
  // Any text through the base64url decoder and back.
  auto raw = zelta::net::jwt::base64UrlDecode(token);
  if (raw.ok()) {
    auto enc = zelta::net::jwt::base64UrlEncode(*raw);
    auto dec = zelta::net::jwt::base64UrlDecode(enc);
    if (!dec.ok() || *dec != *raw) __builtin_trap();
  }
  return 0;
}
