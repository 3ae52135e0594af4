/*
 * Converts between address text and bytes with inet_pton and inet_ntop; a colon in the text
 * selects IPv6, and the v6 flag set here later tells ipText which family to print.
 */
#include "engine/addr/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace zelta::engine {

bool IpAddress::isV4Mapped() const {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return v6 && std::memcmp(bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

std::optional<IpAddress> parseIp(std::string_view text) {
  // Longer than any IPv6 literal: refuse before copying.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads up to a terminating zero, which a string_view does not promise.
  std::string s(text);
  IpAddress a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.v6 = true;
  return a;
}

std::string ipText(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

}  // namespace zelta::engine
