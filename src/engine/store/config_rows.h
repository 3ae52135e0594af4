#pragma once
// The rows of the four configuration tables as the engine reads them, and a
// cheap marker that tells which of those tables changed since the last read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace zelta::engine {

// A row of waf_sites.
struct SiteRow {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Host;
  NullString Description;
  std::string Mode;
  std::string Rules;         // JSON text
  std::string IpWhitelist;   // JSON array of text
  std::string UrlWhitelist;  // JSON array of text
  NullString DenyPage;
  bool IsWebsocket = false;
  bool IsMl = false;
  bool SkipCache = false;
  std::string IpSource;
  int64_t IpOrder = 0;
  std::string IpHeader;
  std::string Upstream;  // the upstream text
  std::string UpdateTime;

  json::Fields fields() {
    return {{"Id", &Id, "id"},
            {"Uid", &Uid, "uid"},
            {"Host", &Host, "host"},
            {"Description", &Description, "description"},
            {"Mode", &Mode, "mode"},
            {"Rules", &Rules, "rules"},
            {"IpWhitelist", &IpWhitelist, "ip_whitelist"},
            {"UrlWhitelist", &UrlWhitelist, "url_whitelist"},
            {"DenyPage", &DenyPage, "deny_page"},
            {"IsWebsocket", &IsWebsocket, "is_websocket"},
            {"IsMl", &IsMl, "is_ml"},
            {"SkipCache", &SkipCache, "skip_cache"},
            {"IpSource", &IpSource, "ip_source"},
            {"IpOrder", &IpOrder, "ip_order"},
            {"IpHeader", &IpHeader, "ip_header"},
            {"Upstream", &Upstream, "upstream"},
            {"UpdateTime", &UpdateTime, "update_time"}};
  }
};

// A row of waf_certs. `Sni` is the text of a JSON array of names.
struct CertRow {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Sni;
  std::string Cert;  // PEM, leaf first, then its issuers
  std::string Key;   // PEM
  std::string ExpireTime;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"Id", &Id, "id"},
            {"Uid", &Uid, "uid"},
            {"Sni", &Sni, "sni"},
            {"Cert", &Cert, "cert"},
            {"Key", &Key, "key"},
            {"ExpireTime", &ExpireTime, "expire_time"},
            {"UpdateTime", &UpdateTime, "update_time"}};
  }
};

// A row of waf_rules. Level and type are text whatever the column holds.
struct RuleRow {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Level;
  std::string Name;
  std::string Type;
  std::string Description;
  std::string Content;  // the rule script
  std::string UpdateTime;

  json::Fields fields() {
    return {{"Id", &Id, "id"},
            {"Uid", &Uid, "uid"},
            {"Level", &Level, "level"},
            {"Name", &Name, "name"},
            {"Type", &Type, "type"},
            {"Description", &Description, "description"},
            {"Content", &Content, "content"},
            {"UpdateTime", &UpdateTime, "update_time"}};
  }
};

// A row of waf_cdn.
struct CdnRow {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Host;
  std::string Uri;
  bool Enable = false;
  std::string CacheTime;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"Id", &Id, "id"},
            {"Uid", &Uid, "uid"},
            {"Host", &Host, "host"},
            {"Uri", &Uri, "uri"},
            {"Enable", &Enable, "enable"},
            {"CacheTime", &CacheTime, "cache_time"},
            {"UpdateTime", &UpdateTime, "update_time"}};
  }
};

// Every row of each table, in id order.
Result<std::vector<SiteRow>> loadSites(db::Pool& pool);
Result<std::vector<CertRow>> loadCerts(db::Pool& pool);
Result<std::vector<RuleRow>> loadRules(db::Pool& pool);
Result<std::vector<CdnRow>> loadCdn(db::Pool& pool);

// The content checksum of each configuration table; absent for a table the
// database does not have. Two markers of a table differ exactly when its rows
// differ (up to the checksum's collisions).
struct ChangeMarker {
  std::optional<std::string> sites;
  std::optional<std::string> rules;
  std::optional<std::string> certs;
  std::optional<std::string> cdn;
  bool operator==(const ChangeMarker&) const = default;
};

// One statement for all four tables; it scans each table on the server, which
// for tables of this size costs a few milliseconds and sends four rows.
Result<ChangeMarker> readChangeMarker(db::Pool& pool);

// The connection settings with connect, read and write time-outs of a few
// seconds where none are given, so a server that stops answering fails a
// background reader instead of holding it forever.
db::Dsn boundedDsn(db::Dsn dsn);

}  // namespace zelta::engine
