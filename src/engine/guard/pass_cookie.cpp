/*
 * Issues and checks the captcha pass, a cookie value that carries its own expiry and an
 * HMAC-SHA256 over that expiry and the client address. Nothing is stored per pass: valid()
 * recomputes the code from the value's expiry and the caller's address and compares. cookieValue()
 * finds the value in a Cookie header beforehand.
 */
#include "engine/guard/pass_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>

namespace zelta::engine {

namespace {

// Writes no padding. A 32-byte digest makes ten full groups and two bytes over, so 40 + 3 = 43
// characters.
std::string base64url(const unsigned char* p, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

PassKey::PassKey(std::string_view secret) {
  if (!secret.empty()) {
    key_ = std::string(secret);
    return;
  }
  // Without a secret the key lives only in this object, so passes issued earlier stop working
  // after a restart.
  key_.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size()));
}

std::string PassKey::mac(std::string_view ip, long long until) const {
  // The expiry is a plain number and cannot contain '|', so two different pairs never give the
  // same message.
  std::string msg = std::to_string(until);
  msg += '|';
  msg += ip;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return base64url(out, len);
}

std::string PassKey::mint(std::string_view ip, long long until) const {
  return std::to_string(until) + "." + mac(ip, until);
}

bool PassKey::valid(std::string_view value, std::string_view ip, long long now) const {
  auto dot = value.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  long long until = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + dot, until);
  // The whole text before the dot must be a number: "12x" stops early and a number too large for
  // long long sets ec.
  if (ec != std::errc() || end != value.data() + dot) return false;
  // A pass whose expiry equals the current second has already ended.
  if (until <= now) return false;
  std::string want = mac(ip, until);
  std::string_view got = value.substr(dot + 1);
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not depend on where they differ.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The first cookie of that name wins. The result points into header, so it must not outlive that
// text, and an empty value looks the same as a missing cookie.
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    // Advanced before any continue, so each pass consumes a part and the loop ends.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view n = part.substr(0, eq);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
    if (n != name) continue;
    std::string_view v = part.substr(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace zelta::engine
