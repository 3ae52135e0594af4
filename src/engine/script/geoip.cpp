/*
 * Tells where an IP address lies: private ranges are recognised from the address bytes alone,
 * other addresses are looked up in a memory-mapped MaxMind database. The constructor either opens
 * the database or records the reason in error_, and lookup works with whichever state that left.
 * Missing data turns into empty texts and zero coordinates instead of an error.
 */
#include "engine/script/geoip.h"

#include <arpa/inet.h>
#include <maxminddb.h>

#include <cstring>

namespace zelta::engine {
namespace {

// Private, loopback and link-local ranges (and the unspecified address),
// IPv4 and IPv6; an IPv4-mapped IPv6 address is judged as its IPv4 address.
bool isPrivate(std::string_view ip) {
  std::string text(ip);
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    // Masking the second byte with 0xf0 keeps 172.16 to 172.31: 20 & 0xf0 is 16, while 32 & 0xf0
    // is 32.
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) || a[0] == 0;
  }
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, mapped, 12) == 0) {
    char v4[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a + 12, v4, sizeof v4);
    return isPrivate(v4);
  }
  static const unsigned char zero[15] = {};
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 1 || a[15] == 0)) return true;  // ::1, ::
  // fc00::/7 (first byte fc or fd) and fe80::/10 (second byte 80 to bf).
  return (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

std::string text(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data;
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return {};
  // The string inside the database has no terminating zero, so its length must be passed.
  return std::string(data.utf8_string, data.data_size);
}

// The name in Chinese when the database has it, else in English.
std::string name(MMDB_entry_s* entry, const char* a, const char* b) {
  const char* zh[] = {a, b, "names", "zh-CN", nullptr};
  const char* zhShort[] = {a, "names", "zh-CN", nullptr};
  const char* en[] = {a, b, "names", "en", nullptr};
  const char* enShort[] = {a, "names", "en", nullptr};
  // A path ends at its first null, so with a null b the long form would stop at a and never reach
  // the name.
  std::string s = text(entry, b ? zh : zhShort);
  return s.empty() ? text(entry, b ? en : enShort) : s;
}

double number(MMDB_entry_s* entry, const char* field) {
  const char* path[] = {"location", field, nullptr};
  MMDB_entry_data_s data;
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return 0;
  if (data.type == MMDB_DATA_TYPE_DOUBLE) return data.double_value;
  if (data.type == MMDB_DATA_TYPE_FLOAT) return data.float_value;
  return 0;
}

}  // namespace

struct GeoIp::Db {
  MMDB_s mmdb;
};

GeoIp::GeoIp(const std::string& path) {
  if (path.empty()) {
    error_ = "no database";
    return;
  }
  auto db = std::make_unique<Db>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb);
  if (rc != MMDB_SUCCESS) {
    error_ = path + ": " + MMDB_strerror(rc);
    return;
  }
  // Kept only after a successful open, so a non-null db_ means there is a database to close.
  db_ = std::move(db);
}

GeoIp::~GeoIp() {
  if (db_) MMDB_close(&db_->mmdb);
}

bool GeoIp::open() const {
  return db_ != nullptr;
}

Location GeoIp::lookup(std::string_view ip) const {
  Location loc;
  if (ip.empty() || ip.size() > INET6_ADDRSTRLEN) return loc;
  if (isPrivate(ip)) {
    loc.city = kPrivateCity;
    loc.found = true;
    return loc;
  }
  if (!db_) return loc;
  std::string text(ip);
  int gaiError = 0, mmdbError = 0;
  MMDB_lookup_result_s r =
      MMDB_lookup_string(const_cast<MMDB_s*>(&db_->mmdb), text.c_str(), &gaiError, &mmdbError);
  // Covers text that is no address, a failed read and an address the database lacks.
  if (gaiError != 0 || mmdbError != MMDB_SUCCESS || !r.found_entry) return loc;
  loc.found = true;
  loc.country = name(&r.entry, "country", nullptr);
  loc.province = name(&r.entry, "subdivisions", "0");
  loc.city = name(&r.entry, "city", nullptr);
  loc.latitude = number(&r.entry, "latitude");
  loc.longitude = number(&r.entry, "longitude");
  return loc;
}

}  // namespace zelta::engine
