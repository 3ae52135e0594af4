#pragma once
// One-time passwords: TOTP with HMAC-SHA-256, 6 digits, 30-second steps, and
// the otpauth:// key URLs that hold an account's secret.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::vantor::auth {

// A new key for `name`: issuer "Zelta", SHA256, 6 digits, 30 s, 20 random
// bytes, as its key URL. An empty name fails with "AccountName must be set".
Result<std::string> GetOtpKey(std::string_view name);

// Whether `code` is the code of step T, T+1 or T-1 for the key URL, where T is
// the current 30-second step.
bool ValidateOtp(std::string_view keyUrl, std::string_view code);
bool validateOtpAt(std::string_view keyUrl, std::string_view code, int64_t unixSeconds);

// The 6-digit code of `counter` for the raw secret (RFC 4226 truncation over
// HMAC-SHA-256).
std::string totpCode(std::string_view secret, uint64_t counter);

// RFC 4648 base32: encoding without '=' fill; decoding adds missing fill and
// upper-cases letters first.
std::string base32Encode(std::string_view data);
Result<std::string> base32Decode(std::string_view text);

// Percent-encoding of a URL path (keeps "/") and of one path segment.
std::string pathEscape(std::string_view text, bool segment);

}  // namespace zelta::vantor::auth
