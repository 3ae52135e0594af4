#pragma once
// IP location from a MaxMind database (conf/geoip.mmdb), for waf.ip2loc and
// the attack records. Lookups are safe from every thread at once.

#include <memory>
#include <string>
#include <string_view>

namespace zelta::engine {

struct Location {
  std::string country, province, city;  // Chinese names when the database has them
  double latitude = 0, longitude = 0;
  bool found = false;  // the address was in the database (or a private range)
};

class GeoIp {
 public:
  // Opens the database at `path`; an empty path, a missing file or a file
  // that is no MaxMind database leaves lookups answering empty texts
  // (`error()` tells why).
  explicit GeoIp(const std::string& path);
  ~GeoIp();
  GeoIp(const GeoIp&) = delete;
  GeoIp& operator=(const GeoIp&) = delete;

  bool open() const;
  const std::string& error() const { return error_; }

  // Private, loopback and link-local addresses answer the city "内网IP"
  // with no database needed; text that is no address answers empty texts.
  Location lookup(std::string_view ip) const;

  static constexpr const char* kPrivateCity = "内网IP";

 private:
  struct Db;
  std::unique_ptr<Db> db_;
  std::string error_;
};

}  // namespace zelta::engine
