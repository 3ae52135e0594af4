/*
 * Undoes URL, Base64 and HTML entity encoding in one pass each, so doubly encoded text needs
 * another call. Malformed URL escapes and unrecognised entities stay as literal text, while one
 * foreign character makes Base64 fail as a whole. The decoders share no state.
 */
#include "engine/detect/decode.h"

#include <cstdint>

#include "engine/detect/entities.h"
#include "engine/detect/text.h"

namespace zelta::engine::detect {

namespace {

void urlDecodeInto(std::string_view s, std::string& out) {
  // Decoding never lengthens the text, so this leaves room for every write through `o`.
  out.resize(s.size());
  char* o = out.data();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      *o++ = ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      *o++ = static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      *o++ = c;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

}  // namespace

std::string urlDecode(std::string_view s) {
  std::string out;
  urlDecodeInto(s, out);
  return out;
}

// The result views `s` or `buf`, so reusing the buffer can invalidate an earlier result.
std::string_view urlDecode(std::string_view s, std::string& buf) {
  if (s.find_first_of("%+") == std::string_view::npos) return s;
  urlDecodeInto(s, buf);  // the caller's buffer, kept from value to value
  return buf;
}

namespace {

// 0-63 for a Base64 digit of either alphabet, -1 otherwise.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view s) {
  while (!s.empty() && s.back() == '=')
    s.remove_suffix(1);
  // A single leftover digit carries 6 bits, too few for a byte.
  if (s.empty() || s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // "TWE" holds 18 bits: two bytes, "Ma", come out and the last 2 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string htmlEntityDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t used = 0;
    // `used` must be above zero on success, or the loop would not advance.
    if (decodeEntityAt(s.substr(i), out, used)) {
      i += used;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace zelta::engine::detect
