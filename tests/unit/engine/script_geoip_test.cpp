// IP location: private ranges, the no-database path, and lookups in a small
// MaxMind database written here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/script/geoip.h"
#include "engine/script/rule_runner.h"
#include "engine/script/rule_set.h"

namespace {

using zelta::engine::GeoIp;

// The MaxMind DB encoding, just enough for a City-shaped record.
struct Writer {
  std::string out;
  // The control byte holds the type in its top three bits and the size in the low five, so a
  // five-byte string is 0x45. A type above 7 does not fit: its top bits stay zero and a second
  // byte carries the type minus 7, making a one-element array (type 11) 0x01 0x04. Sizes must stay
  // below 29, because the format reads larger values as a sign that extra length bytes follow, and
  // none are written here.
  void ctrl(int type, size_t size) {
    if (type > 7) {
      out += static_cast<char>(size);
      out += static_cast<char>(type - 7);
    } else {
      out += static_cast<char>((type << 5) | size);
    }
  }
  void str(const std::string& s) {
    ctrl(2, s.size());
    out += s;
  }
  void map(size_t n) { ctrl(7, n); }
  void array(size_t n) { ctrl(11, n); }
  // Writes the value big-endian at its full width, leading zeros included. The size in the control
  // byte is the byte count, so 8 in four bytes becomes 00 00 00 08.
  void uint(int type, uint64_t v, int bytes) {
    ctrl(type, bytes);
    for (int i = bytes - 1; i >= 0; --i)
      out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void dbl(double d) {
    uint64_t bits;
    // Takes the raw bits with memcpy, since reading the double through an integer pointer would
    // break aliasing rules. They then go out in the same byte order as an integer.
    std::memcpy(&bits, &d, 8);
    uint(3, bits, 8);
  }
};

// An IPv4 database where 1.0.0.0/8 is Beijing, China (Chinese country and
// province names, an English-only city name) and nothing else is known.
std::string cityDatabase() {
  Writer data;
  // Each map or array count must equal the entries written after it, or the reader takes later
  // bytes for the wrong thing. The four here are country, subdivisions, city and location.
  data.map(4);
  data.str("country");
  data.map(1);
  data.str("names");
  data.map(2);
  data.str("en");
  data.str("China");
  data.str("zh-CN");
  data.str("中国");
  data.str("subdivisions");
  data.array(1);
  data.map(1);
  data.str("names");
  data.map(1);
  data.str("zh-CN");
  data.str("北京市");
  data.str("city");
  data.map(1);
  data.str("names");
  data.map(1);
  data.str("en");
  data.str("Beijing");
  data.str("location");
  data.map(2);
  data.str("latitude");
  data.dbl(39.9);
  data.str("longitude");
  data.dbl(116.4);

  // Search tree, 24-bit records: the bits of 1.0.0.0/8 are 0000 0001.
  const uint32_t nodes = 8, empty = nodes, record = nodes + 16;
  std::string tree;
  auto put = [&](uint32_t v) {
    for (int i = 2; i >= 0; --i)
      tree += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (uint32_t i = 0; i < nodes; ++i) {
    if (i < 7) {
      put(i + 1);
      put(empty);
    } else {
      put(empty);
      put(record);
    }
  }

  Writer meta;
  meta.map(9);
  meta.str("node_count");
  meta.uint(6, nodes, 4);
  meta.str("record_size");
  meta.uint(5, 24, 2);
  meta.str("ip_version");
  meta.uint(5, 4, 2);
  meta.str("database_type");
  meta.str("GeoLite2-City");
  meta.str("languages");
  meta.array(2);
  meta.str("en");
  meta.str("zh-CN");
  meta.str("binary_format_major_version");
  meta.uint(5, 2, 2);
  meta.str("binary_format_minor_version");
  meta.uint(5, 0, 2);
  meta.str("build_epoch");
  meta.uint(9, 1700000000, 8);
  meta.str("description");
  meta.map(1);
  meta.str("en");
  meta.str("test");
  // The tree (8 nodes of 6 bytes), 16 zero bytes and the data must stay in this order, as record
  // offsets count on it. The reader finds the metadata by searching for the marker.
  return tree + std::string(16, '\0') + data.out + "\xab\xcd\xefMaxMind.com" + meta.out;
}

std::string writeTemp(const std::string& bytes) {
  // A writable array, because mkstemp replaces the X's in place with the name it picked. Removing
  // the file is left to the caller.
  char path[] = "/tmp/zelta-geoip-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

TEST(ScriptGeoIp, PrivateRangesNeedNoDatabase) {
  GeoIp none("");
  EXPECT_FALSE(none.open());
  struct Case {
    const char* ip;
    bool priv;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"127.0.0.1", true},
      {"169.254.1.1", true},
      {"::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"not an ip", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto loc = none.lookup(c.ip);
    EXPECT_EQ(loc.city, c.priv ? "内网IP" : "") << c.ip;
    EXPECT_EQ(loc.country, "") << c.ip;
    EXPECT_EQ(loc.province, "") << c.ip;
  }
}

TEST(ScriptGeoIp, LooksUpADatabase) {
  std::string path = writeTemp(cityDatabase());
  GeoIp db(path);
  ASSERT_TRUE(db.open()) << db.error();
  auto loc = db.lookup("1.2.3.4");
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.country, "中国");
  EXPECT_EQ(loc.province, "北京市");
  EXPECT_EQ(loc.city, "Beijing");  // no Chinese name: the English one
  EXPECT_DOUBLE_EQ(loc.latitude, 39.9);
  EXPECT_DOUBLE_EQ(loc.longitude, 116.4);
  EXPECT_EQ(db.lookup("2.2.2.2").country, "");
  EXPECT_FALSE(db.lookup("2.2.2.2").found);
  EXPECT_EQ(db.lookup("2001:db8::1").country, "");  // IPv6 in an IPv4 database
  EXPECT_EQ(db.lookup("192.168.1.1").city, "内网IP");
  EXPECT_EQ(db.lookup("localhost").country, "");  // never resolved

  // Concurrent lookups from several threads.
  std::vector<std::thread> threads;
  // The threads count mismatches here instead of asserting. The total is read only after the
  // joins, so it covers all 8000 lookups on the one shared database.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (db.lookup("1.9.8.7").country != "中国") ++wrong;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);

  // Through waf.ip2loc and the region rule's logic.
  zelta::engine::RunnerOptions options;
  // Opens the same file a second time, which is why the file is removed only at the end of the
  // test.
  options.geoip = std::make_shared<GeoIp>(path);
  zelta::engine::RuleRunner runner(options);
  auto set = zelta::engine::RuleSet::build(
      {{1, "loc",
        "local c, p, city = waf.ip2loc(waf.ip) return c .. '/' .. p .. '/' .. city, '', true"}},
      nullptr);
  zelta::engine::RequestView req;
  req.ip = "1.1.1.1";
  EXPECT_EQ(runner.inspect(*set, {1}, req).match, "中国/北京市/Beijing");
  std::remove(path.c_str());
}

TEST(ScriptGeoIp, BadFilesAreReported) {
  GeoIp missing("/nonexistent/geoip.mmdb");
  EXPECT_FALSE(missing.open());
  EXPECT_NE(missing.error(), "");
  // Unlike the missing path, this file opens and reads but holds no metadata marker. A lookup on
  // the failed object must still answer with empty fields.
  std::string path = writeTemp("not a database at all");
  GeoIp junk(path);
  EXPECT_FALSE(junk.open());
  EXPECT_EQ(junk.lookup("1.2.3.4").country, "");
  std::remove(path.c_str());
}

}  // namespace
