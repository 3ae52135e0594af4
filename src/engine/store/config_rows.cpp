/*
 * Reads the four configuration tables in full and fetches the checksums that show which of them
 * changed. The loaders and readChangeMarker() keep no state and hand database errors back to the
 * caller; boundedDsn() prepares the settings a pool is opened with.
 */
#include "engine/store/config_rows.h"

namespace zelta::engine {

namespace {

// Columns are named rather than `*`, so a column added to a table later does
// not stop the engine from reading its configuration.
constexpr const char* kSelectSites =
    "SELECT id, uid, host, description, mode, rules, ip_whitelist, url_whitelist, deny_page, "
    "is_websocket, is_ml, skip_cache, ip_source, ip_order, ip_header, upstream, update_time "
    "FROM waf_sites ORDER BY id";
// `key` is a reserved word in MySQL, hence the backquotes.
constexpr const char* kSelectCerts =
    "SELECT id, uid, sni, cert, `key`, expire_time, update_time FROM waf_certs ORDER BY id";
constexpr const char* kSelectRules =
    "SELECT id, uid, level, name, type, description, content, update_time FROM waf_rules "
    "ORDER BY id";
constexpr const char* kSelectCdn =
    "SELECT id, uid, host, uri, enable, cache_time, update_time FROM waf_cdn ORDER BY id";

constexpr const char* kChecksum = "CHECKSUM TABLE waf_sites, waf_rules, waf_certs, waf_cdn";

}  // namespace

Result<std::vector<SiteRow>> loadSites(db::Pool& pool) {
  return pool.select<SiteRow>(kSelectSites);
}

Result<std::vector<CertRow>> loadCerts(db::Pool& pool) {
  return pool.select<CertRow>(kSelectCerts);
}

Result<std::vector<RuleRow>> loadRules(db::Pool& pool) {
  return pool.select<RuleRow>(kSelectRules);
}

Result<std::vector<CdnRow>> loadCdn(db::Pool& pool) {
  return pool.select<CdnRow>(kSelectCdn);
}

// Matches rows by table name, not by position. A table without a usable row keeps an empty
// optional, which differs from every real checksum.
Result<ChangeMarker> readChangeMarker(db::Pool& pool) {
  auto rows = pool.query(kChecksum);
  if (!rows) return rows.error();
  if (rows->names.size() < 2) return fail("checksum: unexpected result");
  ChangeMarker m;
  for (const auto& row : rows->rows) {
    if (row.size() < 2) continue;
    // The table comes back as "database.table".
    std::string_view table = row[0].text;
    // Cuts after the last dot, so "db1.waf_sites" becomes "waf_sites"; a name without a dot stays
    // as it is.
    if (auto dot = table.rfind('.'); dot != std::string_view::npos) table.remove_prefix(dot + 1);
    std::optional<std::string>* slot = nullptr;
    if (table == "waf_sites") {
      slot = &m.sites;
    } else if (table == "waf_rules") {
      slot = &m.rules;
    } else if (table == "waf_certs") {
      slot = &m.certs;
    } else if (table == "waf_cdn") {
      slot = &m.cdn;
    }
    // A table that does not exist comes back with a NULL checksum.
    if (slot && !row[1].isNull()) *slot = row[1].text;
  }
  return m;
}

// Zero counts as not given, and other values are kept: connect 0, read 30 and write 0 become 3, 30
// and 5 seconds.
db::Dsn boundedDsn(db::Dsn dsn) {
  if (dsn.timeoutSec == 0) dsn.timeoutSec = 3;
  if (dsn.readTimeoutSec == 0) dsn.readTimeoutSec = 5;
  if (dsn.writeTimeoutSec == 0) dsn.writeTimeoutSec = 5;
  return dsn;
}

}  // namespace zelta::engine
