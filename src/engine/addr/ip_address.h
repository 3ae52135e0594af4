#pragma once
// IP address literals as the engine reads them from headers, whitelists and
// upstream lists: strict parsing (no host names, no zone ids) and the
// canonical text that inet_ntop prints.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelta::engine {

struct IpAddress {
  bool v6 = false;
  // Network byte order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  // An IPv6 address of the form ::ffff:a.b.c.d, which a dual-stack socket
  // reports for an IPv4 client.
  bool isV4Mapped() const;
};

// The address of an IPv4 or IPv6 literal, nothing around it.
std::optional<IpAddress> parseIp(std::string_view text);
// The canonical text (inet_ntop's form).
std::string ipText(const IpAddress& a);

}  // namespace zelta::engine
