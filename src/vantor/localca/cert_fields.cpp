#include "vantor/localca/cert_fields.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace zelta::vantor::localca {

std::time_t addLocalCalendar(std::time_t t, int years, int months) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_year += years;
  tm.tm_mon += months;
  // Let mktime settle daylight saving for the new date rather than keep today's.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::optional<std::string> ipAddressBytes(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    const char* bytes = reinterpret_cast<const char*>(&v6);
    // A mapped IPv4 address names an IPv4 host, so it gets the 4-byte form.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::string(bytes + 12, 4);
    return std::string(bytes, sizeof v6);
  }
  return std::nullopt;
}

}  // namespace zelta::vantor::localca
