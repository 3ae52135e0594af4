// The HTTP/1.1 request path of the server: bytes from a client, sliced as a
// socket might deliver them, through the reader, and the answer head written
// back with what the request carried.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the slice size and a small body limit now and then.
  std::size_t step = (data[0] & 0x3f) + 1;
  std::size_t maxBody = (data[0] & 0x40) ? 64 : 1 << 20;
  std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);

  zelta::net::Http1Reader reader(maxBody);
  std::string pending;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    pending.append(wire, at, step);
    for (;;) {
      std::size_t used = reader.feed(pending);
      if (used > pending.size()) __builtin_trap();
      pending.erase(0, used);
      if (reader.state() != zelta::net::Http1Reader::State::kComplete) break;
      bool keepAlive = false, http10 = false;
      zelta::net::Request req = reader.take(keepAlive, http10);
      if (req.path.size() > req.target.size() + 1) __builtin_trap();
      zelta::net::Response res;
      res.headers = req.headers;
      res.body = req.body;
      std::string head =
          zelta::net::http1Head(res, keepAlive, zelta::net::BodyFraming::kLength, res.body.size());
      // Whatever the request carried, the head has one blank line: its end.
      if (head.find("\r\n\r\n") != head.size() - 4) __builtin_trap();
    }
    if (reader.state() != zelta::net::Http1Reader::State::kNeedMore) break;
  }
  return 0;
}
