/*
 * Checks password strength and makes and verifies bcrypt hashes through the system's crypt
 * library. Both hashPassword and checkPassword turn away input that bcrypt would read only in
 * part, so a hash always stands for the whole password. The policy check is separate; hashPassword
 * does not call it.
 */
#include "vantor/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace zelta::vantor::auth {
namespace {
constexpr size_t kMaxBcryptBytes = 72;
constexpr unsigned long kCost = 10;
}  // namespace

bool checkPwdPolicy(std::string_view pw) {
  bool upper = false, lower = false, digit = false, other = false;
  for (unsigned char c : pw) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '_') {
      other = true;  // every byte of a non-ASCII character lands here too
    }
  }
  return pw.size() >= 8 && upper && lower && digit && other;
}

Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxBcryptBytes) return fail("bcrypt: password length exceeds 72 bytes");
  // crypt_r takes a C string and would stop at the NUL, leaving the rest of the password out of
  // the hash.
  if (password.find('\0') != std::string_view::npos)
    return fail("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library gathers the salt's entropy itself. Cost 10 means
  // 2^10 = 1024 rounds of key setup.
  if (!crypt_gensalt_rn("$2a$", kCost, nullptr, 0, setting, sizeof setting))
    return fail("bcrypt: cannot make a salt");
  // crypt_data is 32 KiB: keep it off the request thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  // The library may report failure as a null pointer or as a string that starts with '*', which no
  // valid hash does.
  if (!out || out[0] == '*') return fail("bcrypt: hashing failed");
  return std::string(out);
}

bool checkPassword(std::string_view password, std::string_view hash) {
  if (password.size() > kMaxBcryptBytes || password.find('\0') != std::string_view::npos)
    return false;
  if (hash.size() < 7 ||
      !(hash.substr(0, 4) == "$2a$" || hash.substr(0, 4) == "$2b$" || hash.substr(0, 4) == "$2y$"))
    return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password), setting(hash);
  // The stored hash serves as the setting: its start holds the form, cost and salt, so the same
  // password yields the same string again.
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (!out || out[0] == '*') return false;
  size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

}  // namespace zelta::vantor::auth
