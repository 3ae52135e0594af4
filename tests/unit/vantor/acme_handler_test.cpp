// GET /api/acme before any network: caller, name checks, answers from the
// store, and the month arithmetic of the ttl.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acme_fixtures.h"
#include "vantor/acme/acme.h"
#include "vantor/acme/storage.h"

namespace zelta::vantor::acme {
namespace {

using testing::TempDir;

// Seconds since the epoch of a wall-clock time in Asia/Shanghai (UTC+8, no summer time).
int64_t shanghai(int y, int mo, int d, int h, int mi, int s) {
  // The broken-down time counts years from 1900 and months from 0, hence the two subtractions
  // below.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, and the fixed offset then moves them to
  // Shanghai: 10:00 there is 02:00 UTC. Expected values therefore do not depend on the process's
  // local time zone.
  return static_cast<int64_t>(timegm(&tm)) - 8 * 3600;
}

TEST(AcmeHandler, OneCalendarMonthInShanghai) {
  // The month arithmetic is expected in local time, so the test environment must set TZ. Stopping
  // here gives one clear failure in place of several wrong timestamps.
  ASSERT_STREQ(std::getenv("TZ"), "Asia/Shanghai");
  struct Case {
    int64_t from, to;
  };
  // A day the next month lacks rolls over and is not cut to the month's end. 31 January becomes 31
  // February, which is 3 March in 2023 and 2 March in the leap year 2024; 31 March becomes 1 May.
  const Case cases[] = {
      {shanghai(2023, 1, 31, 10, 0, 0), shanghai(2023, 3, 3, 10, 0, 0)},
      {shanghai(2024, 1, 31, 10, 0, 0), shanghai(2024, 3, 2, 10, 0, 0)},
      {shanghai(2024, 12, 15, 23, 30, 5), shanghai(2025, 1, 15, 23, 30, 5)},
      {shanghai(2024, 3, 31, 0, 0, 0), shanghai(2024, 5, 1, 0, 0, 0)},
      // 16:30 UTC on 31 March is already 1 April in Shanghai.
      {shanghai(2024, 4, 1, 0, 30, 0), shanghai(2024, 5, 1, 0, 30, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addOneMonth(c.from), c.to) << c.from;
}

TEST(AcmeHandler, CertTtl) {
  auto key = generateEcP256();
  const int64_t now = shanghai(2024, 1, 31, 10, 0, 0);
  const int64_t end = now + 90 * 86400;
  std::string pem = testing::selfSigned(key->get(), "a.example.com", now - 60, end);
  // Two concatenated certificates are accepted, as in a stored chain. The last argument is the
  // nanosecond part of the current time, here a quarter of a second.
  auto ttl = certTTLAt(pem + pem, now, 250000000);
  ASSERT_TRUE(ttl.ok()) << ttl.err();
  // The ttl runs to one calendar month before the certificate ends. From 31 January to 2 March
  // 2024 is 31 days, so 90 days leave 59, or 5097600 seconds, less the 0.25 already elapsed.
  EXPECT_DOUBLE_EQ(*ttl, static_cast<double>(end - shanghai(2024, 3, 2, 10, 0, 0)) - 0.25);
  // This certificate is still valid for a day, but that is less than the month's margin, so its
  // ttl is negative.
  auto expired = certTTLAt(testing::selfSigned(key->get(), "x", now - 60, now + 86400), now, 0);
  ASSERT_TRUE(expired.ok());
  EXPECT_LT(*expired, 0);

  auto none = certTTLAt("no pem here", now, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err(), "ErrSSLCertificateResolution");
  // The PEM frame is sound but its content is no certificate, which is a different error from
  // finding no PEM at all. Only the prefix is compared.
  auto bad = certTTLAt("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", now, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().rfind("x509: ", 0), 0u) << bad.err();
}

TEST(AcmeHandler, RegistrableDomain) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.example.com", "example.com"},
      {"x.y.example.com", "example.com"},
      {"a.b.co.uk", "b.co.uk"},
      {"x.foo.github.io", "foo.github.io"},  // private section
      {"co.uk", "publicsuffix: cannot derive eTLD+1 for domain \"co.uk\""},
      {"a..example.com", "publicsuffix: empty label in domain \"a..example.com\""},
      {".example.com", "publicsuffix: empty label in domain \".example.com\""},
  };
  for (const auto& [name, want] : cases) {
    auto got = registrableDomain(name);
    // Value and error share one expected column, so a refused name is checked by its message.
    EXPECT_EQ(got.ok() ? *got : got.err(), want) << name;
  }
}

struct Call {
  std::string peer;
  std::string query;
};

// Calls the handler directly, with no socket, so the peer address is whatever the test supplies.
// Refusals also answer with status 200; callers must look at "err" to tell them from success.
nlohmann::json call(const Settings& s, const Call& c,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Request req;
  req.method = "GET";
  req.path = "/api/acme";
  req.query = c.query;
  req.peer = c.peer;
  req.headers = std::move(headers);
  net::Response res;
  getACME(s, req, res);
  EXPECT_EQ(res.status, 200);
  return nlohmann::json::parse(res.body);
}

Settings offlineSettings(const TempDir& dir) {
  Settings s;
  s.storeRoot = dir.path() + "/web/";
  s.directoryUrl = "http://127.0.0.1:1/directory";  // nothing listens there
  s.webRoot = dir.path() + "/html/";
  return s;
}

TEST(AcmeHandler, RefusalsBeforeAnyWork) {
  TempDir dir;
  Settings s = offlineSettings(dir);
  // 61 letters plus ".com" make a name of 65 characters.
  const std::string long65(61, 'a');
  struct Case {
    Call call;
    std::string err;
  };
  const Case cases[] = {
      {{"::1", "sni=a.example.com"}, "your ip is not allowed"},
      {{"127.0.0.2", "sni=a.example.com"}, "your ip is not allowed"},
      {{"192.168.1.7", "sni=a.example.com"}, "your ip is not allowed"},
      {{"", "sni=a.example.com"}, "your ip is not allowed"},
      {{"127.0.0.1", "sni=a.b"}, "bad sni: a.b"},
      {{"127.0.0.1", ""}, "bad sni: "},
      {{"127.0.0.1", "sni=A.example.com"}, "bad sni: A.example.com"},
      {{"127.0.0.1", "sni=%2A.example.com"}, "bad sni: *.example.com"},
      {{"127.0.0.1", "sni=a_b.example.com"}, "bad sni: a_b.example.com"},
      {{"127.0.0.1", "sni=" + long65 + ".com"}, "bad sni: " + long65 + ".com"},
      {{"127.0.0.1", "sni=192.168.10.1"}, "acme doesn't support for ip: 192.168.10.1"},
      {{"127.0.0.1", "sni=co.uk"}, "publicsuffix: cannot derive eTLD+1 for domain \"co.uk\""},
  };
  for (const auto& c : cases) {
    auto j = call(s, c.call);
    // Comparing the whole object also proves that a refusal carries no other member.
    EXPECT_EQ(j.dump(), nlohmann::json({{"err", c.err}}).dump())
        << c.call.peer << " " << c.call.query;
  }
  // A forwarding header never stands in for the connection's address.
  auto j = call(s, {"10.1.2.3", "sni=a.example.com"},
                {{"x-forwarded-for", "127.0.0.1"}, {"x-real-ip", "127.0.0.1"}});
  EXPECT_EQ(j["err"], "your ip is not allowed");
}

TEST(AcmeHandler, AnswersFromTheStoreOrGoesToIssuance) {
  TempDir dir;
  Settings s = offlineSettings(dir);
  CertificatesStorage certs(s.storeRoot);
  ASSERT_TRUE(certs.CreateRootFolder().ok());
  auto key = generateEcP256();
  // The handler takes no time argument, so the certificates have to be dated around the real
  // clock.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t end = now + 90 * 86400;
  Resource r;
  r.domain = "a.example.com";
  r.certificate = testing::selfSigned(key->get(), "a.example.com", now - 60, end);
  r.issuerCertificate = testing::selfSigned(key->get(), "issuer", now - 60, end);
  r.privateKey = *privateKeyPem(key->get());
  ASSERT_TRUE(certs.SaveResource(r).ok());

  net::Request req;
  req.peer = "127.0.0.1";
  req.query = "sni=a.example.com";
  net::Response res;
  getACME(s, req, res);
  ASSERT_EQ(res.body.rfind("{\"cert\":", 0), 0u) << res.body;
  auto j = nlohmann::json::parse(res.body);
  // Member order is checked on the raw text because a parsed nlohmann::json object does not keep
  // it.
  EXPECT_LT(res.body.find("\"cert\":"), res.body.find("\"key\":"));
  EXPECT_LT(res.body.find("\"key\":"), res.body.find("\"ttl\":"));
  EXPECT_EQ(j["cert"], r.certificate + "\n" + r.issuerCertificate);
  EXPECT_EQ(j["key"], r.privateKey);
  const double expected = static_cast<double>(end - addOneMonth(now));
  // The handler reads the clock itself a little later than `now`, so a few seconds of difference
  // are allowed.
  EXPECT_NEAR(j["ttl"].get<double>(), expected, 3.0);

  // Within a month of its end: the store is passed over for a new issuance,
  // which here cannot reach its directory.
  r.certificate = testing::selfSigned(key->get(), "a.example.com", now - 60, now + 20 * 86400);
  // Twenty days is shorter than any calendar month, so the stored certificate falls inside the
  // margin on whatever date the test runs.
  ASSERT_TRUE(certs.SaveResource(r).ok());
  j = call(s, {"127.0.0.1", "sni=a.example.com"});
  EXPECT_EQ(j["err"].get<std::string>().rfind("get directory at 'http://127.0.0.1:1/directory'", 0),
            0u)
      << j.dump();
  // The account key was made on the way, under the directory's host.
  EXPECT_TRUE(std::filesystem::exists(
      s.storeRoot + "accounts/127.0.0.1_1/admin@example.com/keys/admin@example.com.key"));

  // An unreadable stored certificate is reported as an error; it does not lead to a new issuance
  // as an ageing one does.
  ASSERT_TRUE(certs.WriteFile("a.example.com", ".crt", "garbage").ok());
  j = call(s, {"127.0.0.1", "sni=a.example.com"});
  EXPECT_EQ(j["err"], "failed to parse local cert ttl: ErrSSLCertificateResolution");
}

TEST(AcmeHandler, StoreFolderFailure) {
  TempDir dir;
  Settings s = offlineSettings(dir);
  // A regular file takes the store's path, so the folder cannot be created there.
  ASSERT_TRUE(writeFile(dir.path() + "/web", "a file, not a folder", 0600).ok());
  auto j = call(s, {"127.0.0.1", "sni=a.example.com"});
  EXPECT_EQ(j["err"].get<std::string>().rfind(
                "failed to create certsStorage: Could not check/create path: ", 0),
            0u)
      << j.dump();
}

}  // namespace
}  // namespace zelta::vantor::acme
