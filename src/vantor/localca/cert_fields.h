#pragma once
// The pure parts of the certificate fields: validity ends and subject alternative names.

#include <ctime>
#include <optional>
#include <string>

namespace zelta::vantor::localca {

// The moment `t` moved by whole calendar years and months on the local wall-clock date, keeping
// the time of day; a day that the target month lacks rolls over into the next month (30 February
// becomes 1 or 2 March).
std::time_t addLocalCalendar(std::time_t t, int years, int months);

// The address bytes of a host text that reads as an IPv4 or IPv6 address: 4 bytes for IPv4 (an
// IPv4-mapped IPv6 address included), 16 for IPv6; nothing for any other text.
std::optional<std::string> ipAddressBytes(const std::string& host);

}  // namespace zelta::vantor::localca
