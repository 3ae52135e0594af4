/*
 * Checks the five-byte record header, then walks the hello inside it with a bounds-checked cursor
 * to the first host name in the server_name extension. Once the record is whole the state is kDone
 * whatever the walk finds. If the bytes run out first or no name turns up, serverName stays empty.
 */
#include "engine/proxy/client_hello.h"

#include <cctype>
#include <cstdint>

namespace zelta::engine {

namespace {

// A failed read returns 0, leaves pos alone and clears ok for good, so several steps can run
// before one check.
struct Reader {
  std::string_view b;
  std::size_t pos = 0;
  bool ok = true;
  uint32_t num(int n) {
    if (pos + n > b.size()) {
      ok = false;
      return 0;
    }
    // Big-endian: the bytes 0x01 0x2c give 1 * 256 + 44 = 300.
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
      v = (v << 8) | static_cast<unsigned char>(b[pos++]);
    return v;
  }
  void skip(std::size_t n) {
    if (pos + n > b.size()) {
      ok = false;
      return;
    }
    pos += n;
  }
};

}  // namespace

HelloScan scanClientHello(std::string_view bytes) {
  HelloScan out;
  if (bytes.empty()) return out;
  if (static_cast<unsigned char>(bytes[0]) != 0x16) {
    out.state = HelloScan::State::kNotTls;
    return out;
  }
  if (bytes.size() < 5) return out;
  std::size_t len =
      (static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]);
  out.recordBytes = 5 + len;
  // serveTls peeks into a buffer of 5 + 16384 + 2048 bytes, so a longer record could never be seen
  // whole.
  if (len == 0 || len > 16384 + 2048) {
    out.state = HelloScan::State::kNotTls;
    return out;
  }
  if (bytes.size() < out.recordBytes) return out;
  out.state = HelloScan::State::kDone;
  Reader r{bytes.substr(5, len)};
  if (r.num(1) != 1) return out;  // not a ClientHello: the handshake will say so
  r.num(3);                       // its length; a hello spanning records is cut here
  r.skip(2 + 32);                 // version, random
  r.skip(r.num(1));               // session id
  r.skip(r.num(2));               // cipher suites
  r.skip(r.num(1));               // compression methods
  if (!r.ok || r.pos + 2 > r.b.size()) return out;
  std::size_t extEnd = r.pos + 2 + r.num(2);
  while (r.ok && r.pos + 4 <= extEnd && r.pos + 4 <= r.b.size()) {
    uint32_t type = r.num(2);
    uint32_t extLen = r.num(2);
    // Type 0 is server_name; others are stepped over by length.
    if (type != 0) {
      r.skip(extLen);
      continue;
    }
    std::size_t listEnd = r.pos + 2 + r.num(2);
    while (r.ok && r.pos + 3 <= listEnd) {
      uint32_t nameType = r.num(1);
      uint32_t nameLen = r.num(2);
      if (!r.ok || r.pos + nameLen > r.b.size()) return out;
      if (nameType == 0) {
        std::string name(r.b.substr(r.pos, nameLen));
        for (char& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The rooted form "example.com." becomes "example.com".
        if (!name.empty() && name.back() == '.') name.pop_back();
        out.serverName = std::move(name);
        return out;
      }
      r.skip(nameLen);
    }
    return out;
  }
  return out;
}

}  // namespace zelta::engine
