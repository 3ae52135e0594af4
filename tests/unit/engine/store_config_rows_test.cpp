// The configuration rows and the change marker against a real MariaDB.

#include "engine/store/config_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "store_test_db.h"

namespace zelta::engine {
namespace {

using testing::TestDatabase;

// Expands to a return out of the test body, so it has to come before the TestDatabase is made. The
// test is then reported as skipped, not as passed.
#define NEED_DATABASE()                                                                 \
  if (!TestDatabase::available())                                                       \
  GTEST_SKIP() << "ZELTA_TEST_DB_PORT / ZELTA_TEST_DB_PASSWORD unset (scripts/test.sh " \
                  "sets them)"

// Fills the columns with values that differ from one another, so that a column read into the wrong
// field shows up. The first site sets nearly everything; the second leaves most columns to their
// defaults.
TEST(ConfigRows, EveryColumnReachesItsField) {
  NEED_DATABASE();
  TestDatabase tdb;
  // One call runs several statements. The column named key is in backquotes because KEY is a
  // reserved word in SQL.
  tdb.run(
      "INSERT INTO waf_sites(uid, host, description, mode, rules, ip_whitelist, url_whitelist, "
      "deny_page, is_websocket, is_ml, skip_cache, ip_source, ip_order, ip_header, upstream, "
      "update_time) VALUES (7, 'a.example.com', NULL, 'block', '[45,47]', '[\"10.0.0.0/8\"]', "
      "'[\"/health\"]', '<h1>no</h1>', 1, 0, 1, 'header', 2, 'X-Real-IP', "
      "'{\"servers\":[]}', '2024-05-01 10:00:00');"
      "INSERT INTO waf_sites(host, description, rules, ip_whitelist, url_whitelist, upstream) "
      "VALUES ('b.example.com', 'second', '', '', '', '');"
      "INSERT INTO waf_certs(uid, sni, cert, `key`, expire_time) VALUES (3, '[\"a.example.com\"]', "
      "'CERT', 'KEY', '2025-01-02 03:04:05');"
      "INSERT INTO waf_cdn(uid, host, uri, enable, cache_time) VALUES (4, 'a.example.com', "
      "'/static/', 0, '3600');"
      "INSERT INTO waf_rules(id, uid, level, name, type, description, content) VALUES (9001, 5, "
      "'2', 'mine', '1', 'd', 'return false');");

  auto sites = loadSites(tdb.pool());
  ASSERT_TRUE(sites) << sites.err();
  ASSERT_EQ(sites->size(), 2u);
  const SiteRow& s = (*sites)[0];
  EXPECT_GT(s.Id, 0);
  EXPECT_EQ(s.Uid, 7);
  EXPECT_EQ(s.Host, "a.example.com");
  // NULL has to stay distinct from an empty text. The two sites cover both states: the first has
  // no description but a deny page, the second the reverse.
  EXPECT_FALSE(s.Description.Valid());
  EXPECT_EQ(s.Mode, "block");
  // Lists are handed over as the JSON text in the column; the loader does not parse them.
  EXPECT_EQ(s.Rules, "[45,47]");
  EXPECT_EQ(s.IpWhitelist, "[\"10.0.0.0/8\"]");
  EXPECT_EQ(s.UrlWhitelist, "[\"/health\"]");
  ASSERT_TRUE(s.DenyPage.Valid());
  EXPECT_EQ(s.DenyPage.ValueOrZero(), "<h1>no</h1>");
  // The flags were stored as 1, 0, 1, so mixing up is_ml with either of the other two would be
  // noticed.
  EXPECT_TRUE(s.IsWebsocket);
  EXPECT_FALSE(s.IsMl);
  EXPECT_TRUE(s.SkipCache);
  EXPECT_EQ(s.IpSource, "header");
  EXPECT_EQ(s.IpOrder, 2);
  EXPECT_EQ(s.IpHeader, "X-Real-IP");
  EXPECT_EQ(s.Upstream, "{\"servers\":[]}");
  // The column holds no zone. The loader returns the time with a T and the offset +08:00 added,
  // and leaves the hour as stored.
  EXPECT_EQ(s.UpdateTime, "2024-05-01T10:00:00+08:00");
  EXPECT_EQ((*sites)[1].Description.ValueOrZero(), "second");
  EXPECT_FALSE((*sites)[1].DenyPage.Valid());
  // Sites come in the order of their ids, which the indexes used above rely on.
  EXPECT_LT((*sites)[0].Id, (*sites)[1].Id);

  auto certs = loadCerts(tdb.pool());
  ASSERT_TRUE(certs) << certs.err();
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].Uid, 3);
  EXPECT_EQ((*certs)[0].Sni, "[\"a.example.com\"]");
  EXPECT_EQ((*certs)[0].Cert, "CERT");
  EXPECT_EQ((*certs)[0].Key, "KEY");
  EXPECT_EQ((*certs)[0].ExpireTime, "2025-01-02T03:04:05+08:00");

  auto cdn = loadCdn(tdb.pool());
  ASSERT_TRUE(cdn) << cdn.err();
  ASSERT_EQ(cdn->size(), 1u);
  EXPECT_EQ((*cdn)[0].Uid, 4);
  EXPECT_EQ((*cdn)[0].Uri, "/static/");
  EXPECT_FALSE((*cdn)[0].Enable);
  // The cache time is a text in the row, not a number.
  EXPECT_EQ((*cdn)[0].CacheTime, "3600");

  // The installation's shipped rules are there too; ours is the last by id.
  auto rules = loadRules(tdb.pool());
  ASSERT_TRUE(rules) << rules.err();
  // Has to stop the test here if it fails, as back() on an empty vector is undefined.
  ASSERT_FALSE(rules->empty());
  const RuleRow& r = rules->back();
  EXPECT_EQ(r.Id, 9001);
  EXPECT_EQ(r.Uid, 5);
  EXPECT_EQ(r.Level, "2");
  EXPECT_EQ(r.Type, "1");
  EXPECT_EQ(r.Name, "mine");
  EXPECT_EQ(r.Content, "return false");
}

TEST(ConfigRows, AColumnAddedLaterDoesNotStopTheRead) {
  NEED_DATABASE();
  TestDatabase tdb;
  // The default is needed because the insert below does not name the new column. The point is that
  // loadSites() ignores a column it has no field for, so the table may be extended before the
  // engine knows about it.
  tdb.run(
      "ALTER TABLE waf_sites ADD extra INT NOT NULL DEFAULT 0;"
      "INSERT INTO waf_sites(host, rules, ip_whitelist, url_whitelist, upstream) "
      "VALUES ('a', '', '', '', '')");
  auto sites = loadSites(tdb.pool());
  ASSERT_TRUE(sites) << sites.err();
  EXPECT_EQ(sites->size(), 1u);
}

TEST(ChangeMarker, ChangesForTheTableThatChangedOnly) {
  NEED_DATABASE();
  TestDatabase tdb;
  // One row in each of the two tables, so that the update and the delete below have something to
  // change.
  tdb.run(
      "INSERT INTO waf_sites(host, rules, ip_whitelist, url_whitelist, upstream) "
      "VALUES ('a', '', '', '', '');"
      "INSERT INTO waf_cdn(host, uri) VALUES ('a', '/x')");
  auto before = readChangeMarker(tdb.pool());
  ASSERT_TRUE(before) << before.err();
  // Tests that the four markers are present, not what they hold; each is an optional value.
  EXPECT_TRUE(before->sites && before->rules && before->certs && before->cdn);
  auto again = readChangeMarker(tdb.pool());
  ASSERT_TRUE(again);
  // Two reads without a change between them must agree, or a caller that compares markers would
  // reload for nothing.
  EXPECT_EQ(*before, *again);

  tdb.run("UPDATE waf_sites SET mode='protect'");
  auto afterSite = readChangeMarker(tdb.pool());
  ASSERT_TRUE(afterSite);
  // Only the marker of the changed table may move; the other three decide that their tables need
  // no reload.
  EXPECT_NE(afterSite->sites, before->sites);
  EXPECT_EQ(afterSite->rules, before->rules);
  EXPECT_EQ(afterSite->certs, before->certs);
  EXPECT_EQ(afterSite->cdn, before->cdn);

  tdb.run("DELETE FROM waf_cdn");
  auto afterCdn = readChangeMarker(tdb.pool());
  ASSERT_TRUE(afterCdn);
  // Compared with the marker taken after the site update, so the only change between the two is
  // the delete. Emptying a table has to count as a change as well.
  EXPECT_NE(afterCdn->cdn, afterSite->cdn);
  EXPECT_EQ(afterCdn->sites, afterSite->sites);

  // A table that is gone has no marker, and reading it fails.
  tdb.run("DROP TABLE waf_certs");
  auto gone = readChangeMarker(tdb.pool());
  // A missing table does not make the whole read fail. Only its own marker is empty, and the
  // others can still be used.
  ASSERT_TRUE(gone) << gone.err();
  EXPECT_FALSE(gone->certs.has_value());
  EXPECT_TRUE(gone->sites.has_value());
  // The loader, unlike the marker read, reports the missing table as an error, so it cannot be
  // mistaken for a table without rows.
  EXPECT_FALSE(loadCerts(tdb.pool()));
}

// Ten thousand sites: one changed byte in one row changes the marker, and
// changing it back gives the old marker again. The time of one read is
// printed for the record.
TEST(ChangeMarker, SeesOneByteAmongTenThousandSites) {
  NEED_DATABASE();
  TestDatabase tdb;
  tdb.run(
      "INSERT INTO waf_sites(host, mode, rules, ip_whitelist, url_whitelist, upstream) "
      "SELECT CONCAT('site', seq, '.example.com'), 'protect', '[15,23,26,45,47,49,51,53,55]', "
      "'[\"10.0.0.0/8\",\"192.168.0.0/16\"]', '[\"/health\",\"/static/\"]', "
      "CONCAT('{\"type\":\"weight\",\"scheme\":\"http\",\"servers\":[{\"ip\":\"10.0.', seq % 250, "
      "'.', seq % 200, '\",\"port\":8080,\"weight\":1}]}') FROM seq_1_to_10000");
  auto first = readChangeMarker(tdb.pool());
  ASSERT_TRUE(first) << first.err();

  // The time is the mean of 20 reads. It is printed and not checked, so a slow machine cannot fail
  // the test.
  constexpr int kRounds = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    ASSERT_TRUE(readChangeMarker(tdb.pool()));
  auto each =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start) / kRounds;
  std::cout << "change marker with 10000 sites: " << each.count() << " ms per read\n";

  // Changes ip_order from 0 to 1 in a single row out of the ten thousand.
  tdb.run("UPDATE waf_sites SET ip_order=1 WHERE host='site5000.example.com'");
  auto changed = readChangeMarker(tdb.pool());
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->sites, first->sites);
  tdb.run("UPDATE waf_sites SET ip_order=0 WHERE host='site5000.example.com'");
  auto back = readChangeMarker(tdb.pool());
  ASSERT_TRUE(back);
  // The marker depends on what the rows hold, not on how often they were written. A change undone
  // between two reads therefore goes unseen, which does no harm as the rows are the same again.
  EXPECT_EQ(back->sites, first->sites);
}

}  // namespace
}  // namespace zelta::engine
