#include "vantor/auth/otp.h"

#include "net/form.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cctype>
#include <cstring>
#include <ctime>

namespace zelta::vantor::auth {
namespace {

constexpr const char* kIssuer = "Zelta";
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int64_t kPeriod = 30;

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The secret parameter of an otpauth:// key URL.
Result<std::string> secretOf(std::string_view url) {
  constexpr std::string_view scheme = "otpauth://";
  if (url.substr(0, scheme.size()) != scheme) return fail("not an otpauth URL");
  size_t q = url.find('?');
  if (q == std::string_view::npos) return fail("no secret");
  std::string_view query = url.substr(q + 1);
  // Without a fragment, find gives npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  std::string secret = net::queryValue(query, "secret");
  // Without a secret every code would be computable by anyone.
  if (secret.empty()) return fail("no secret");
  return secret;
}

}  // namespace

std::string base32Encode(std::string_view data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // At most 4 bits wait here before the next 8 arrive, so the old bits that shift out of the
    // 32-bit buffer have already been written.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Left-over bits are moved to the top of a last 5-bit group: the byte 0x66 gives 01100 (M), then
  // 110 becomes 11000 (Y), so "MY".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

Result<std::string> base32Decode(std::string_view text) {
  std::string t;
  for (char c : text)
    t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (t.size() % 8 != 0)
    t += '=';
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  size_t end = t.find('=');
  if (end == std::string::npos) end = t.size();
  // Fill may only close the text, in the amounts base32 allows.
  for (size_t i = end; i < t.size(); ++i)
    if (t[i] != '=') return fail("illegal base32 data at input byte " + std::to_string(i));
  // A last group of 1, 3 or 6 characters cannot come from whole bytes; 3 characters, for example,
  // hold 15 bits, one byte and 7 bits over.
  size_t tail = end % 8;
  if (tail == 1 || tail == 3 || tail == 6)
    return fail("illegal base32 data at input byte " + std::to_string(end));
  for (size_t i = 0; i < end; ++i) {
    const char* p = std::strchr(kAlphabet, t[i]);
    // strchr also finds the alphabet's terminator, so a NUL in the text needs its own test.
    if (!p || t[i] == '\0') return fail("illegal base32 data at input byte " + std::to_string(i));
    buffer = (buffer << 5) | static_cast<uint32_t>(p - kAlphabet);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

std::string pathEscape(std::string_view text, bool segment) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                c == '@' || (!segment && (c == '/' || c == ';' || c == ','));
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string totpCode(std::string_view secret, uint64_t counter) {
  unsigned char msg[8];
  // The counter goes into the message with its most significant byte first, hence the loop from
  // the end.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &len);
  // The offset is 0 to 15, so the last byte read is at most index 18 of the 32-byte digest.
  // Masking the top bit keeps the number within 31 bits.
  int offset = mac[len - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                 (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  char code[8];
  // Leading zeros are part of the code: 1234 becomes "001234".
  std::snprintf(code, sizeof code, "%06u", bin % 1000000);
  return code;
}

bool validateOtpAt(std::string_view keyUrl, std::string_view code, int64_t now) {
  auto secretText = secretOf(keyUrl);
  if (!secretText) return false;
  auto secret = base32Decode(*secretText);
  if (!secret) return false;
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front())))
    code.remove_prefix(1);
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back())))
    code.remove_suffix(1);
  // The comparison below reads exactly 6 bytes of the code, so this length test has to come first.
  if (code.size() != 6) return false;
  int64_t t = now / kPeriod;
  // With now = 59, t is 1 and steps 1, 2 and 0 are tried. A negative step is skipped because the
  // cast would turn it into a huge counter.
  for (int64_t step : {t, t + 1, t - 1}) {
    if (step < 0) continue;
    std::string want = totpCode(*secret, static_cast<uint64_t>(step));
    if (CRYPTO_memcmp(want.data(), code.data(), 6) == 0) return true;
  }
  return false;
}

bool ValidateOtp(std::string_view keyUrl, std::string_view code) {
  return validateOtpAt(keyUrl, code, static_cast<int64_t>(std::time(nullptr)));
}

Result<std::string> GetOtpKey(std::string_view name) {
  if (name.empty()) return fail("AccountName must be set");
  unsigned char secret[20];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues at the first unfilled
  // one.
  while (got < sizeof secret) {
    ssize_t n = getrandom(secret + got, sizeof secret - got, 0);
    if (n < 0) return fail("cannot read random bytes");
    got += static_cast<size_t>(n);
  }
  // 20 bytes are 160 bits, exactly 32 base32 characters with nothing left over.
  std::string b32 = base32Encode(std::string_view(reinterpret_cast<char*>(secret), sizeof secret));
  std::string path = "/" + std::string(kIssuer) + ":" + std::string(name);
  return "otpauth://totp" + pathEscape(path, false) +
         "?algorithm=SHA256&digits=6&issuer=" + pathEscape(kIssuer, true) +
         "&period=30&secret=" + pathEscape(b32, true);
}

}  // namespace zelta::vantor::auth
