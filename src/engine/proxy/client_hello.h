#pragma once
// Reading the server name out of a TLS ClientHello before the handshake
// starts, so a certificate that must first be fetched can be awaited without
// holding up the event loop. Pure: fed with bytes peeked from the socket.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelta::engine {

struct HelloScan {
  enum class State { kNeedMore, kDone, kNotTls };
  State state = State::kNeedMore;
  std::string serverName;  // lower case; empty when the client sent none
  // Total bytes of the first record (when known), to tell how far to peek.
  std::size_t recordBytes = 0;
};

// Scans the start of a connection. kNeedMore until the first TLS record is
// whole; kNotTls when the bytes are not a TLS handshake at all.
HelloScan scanClientHello(std::string_view bytes);

}  // namespace zelta::engine
