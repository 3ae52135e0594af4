#pragma once
// Records that cross the API and the database: each names a field once, with
// its JSON key and its column together.

#include <cstdint>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"

namespace zelta::vantor::api {

// A console account as read and answered.
struct User {
  int64_t Id = 0;
  std::string Usr;
  std::string Pwd;
  int64_t Fail = 0;
  std::string Role;
  std::string Otp;
  bool First = false;
  int64_t PwdExpiredDuration = 0;
  std::string PwdExpiredAt;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"Id", &Id, "id"},
            {"Usr", &Usr, "usr"},
            {"Pwd", &Pwd, "pwd"},
            {"Fail", &Fail, "fail"},
            {"Role", &Role, "role"},
            {"Otp", &Otp, "otp"},
            {"First", &First, "first"},
            {"PwdExpiredDuration", &PwdExpiredDuration, "pwd_expired_duration"},
            {"PwdExpiredAt", &PwdExpiredAt, "pwd_expired_at"},
            {"UpdateTime", &UpdateTime, "update_time"}};
  }
};

// The request record of login, add and change of an account.
struct JsonUser {
  int64_t Id = 0;
  std::string Usr;
  std::string Pwd;
  std::string OldPwd;
  std::string NewPwd;
  int64_t Fail = 0;
  std::string Role;
  std::string Otp;
  bool First = false;
  int64_t PwdExpiredDuration = 0;
  std::string PwdExpiredAt;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"Id", &Id},
            {"Usr", &Usr},
            {"Pwd", &Pwd},
            {"OldPwd", &OldPwd},
            {"NewPwd", &NewPwd},
            {"Fail", &Fail},
            {"Role", &Role},
            {"Otp", &Otp},
            {"First", &First},
            {"pwd_expired_duration", &PwdExpiredDuration},
            {"pwd_expired_at", &PwdExpiredAt},
            {"update_time", &UpdateTime}};
  }
};

// One audit record.
struct Audit {
  int64_t Id = 0;
  std::string Usr;
  std::string Type;
  std::string Info;
  std::string Ip;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"Id", &Id, "id"},       {"Usr", &Usr, "usr"},
            {"Type", &Type, "type"}, {"Info", &Info, "info"},
            {"Ip", &Ip, "ip"},       {"UpdateTime", &UpdateTime, "update_time"}};
  }
};

// The audit search request.
struct JsonAudit {
  std::string Usr;
  std::string Type;
  std::string Info;
  std::string Ip;
  std::vector<std::string> Date;

  json::Fields fields() {
    return {{"Usr", &Usr}, {"Type", &Type}, {"Info", &Info}, {"Ip", &Ip}, {"Date", &Date}};
  }
};

// ---- Protected sites and rules ----------------------------------------------

// One upstream server of a site, as the console sends and receives it.
struct JsonServer {
  std::string Ip;
  int64_t Port = 0;
  int64_t Weight = 0;

  json::Fields fields() { return {{"ip", &Ip}, {"port", &Port}, {"weight", &Weight}}; }
};

// A site as the console sends it (add, change) and receives it (list). The
// lists are kept as JSON text so that an absent list (null) and an empty one
// ([]) stay apart; json2db reads them, db2json writes them.
struct JsonSite {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Host;
  NullString Description;
  std::string Mode;
  std::string Type;
  std::string Scheme;
  json::RawJson Rules;         // any JSON value; empty when the key was absent
  json::RawJson IpWhitelist;   // array of text, or null
  json::RawJson UrlWhitelist;  // array of text, or null
  NullString DenyPage;
  bool IsWebsocket = false;
  bool IsMl = false;
  bool SkipCache = false;
  std::string IpSource;
  int64_t IpOrder = 0;
  std::string IpHeader;
  json::RawJson Servers;  // array of JsonServer, or null
  std::string UpdateTime;

  json::Fields fields() {
    return {{"id", &Id},
            {"uid", &Uid},
            {"host", &Host},
            {"description", &Description},
            {"mode", &Mode},
            {"type", &Type},
            {"scheme", &Scheme},
            {"rules", &Rules},
            {"ip_whitelist", &IpWhitelist},
            {"url_whitelist", &UrlWhitelist},
            {"deny_page", &DenyPage},
            {"is_websocket", &IsWebsocket},
            {"is_ml", &IsMl},
            {"skip_cache", &SkipCache},
            {"ip_source", &IpSource},
            {"ip_order", &IpOrder},
            {"ip_header", &IpHeader},
            {"servers", &Servers},
            {"update_time", &UpdateTime}};
  }
};

// A row of waf_sites; read with "SELECT *", so it names every column.
struct DbSite {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Host;
  NullString Description;
  std::string Mode;
  std::string Rules;         // JSON text
  std::string IpWhitelist;   // JSON array of text, or null
  std::string UrlWhitelist;  // JSON array of text, or null
  NullString DenyPage;
  bool IsWebsocket = false;
  bool IsMl = false;
  bool SkipCache = false;
  std::string IpSource;
  int64_t IpOrder = 0;
  std::string IpHeader;
  std::string Upstream;  // the engine's upstream text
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

// A rule as the console sends it (add, change).
struct JsonRule {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Level;
  std::string Name;
  std::string Type;
  std::string Description;
  std::string Content;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"id", &Id},           {"uid", &Uid},
            {"level", &Level},     {"name", &Name},
            {"type", &Type},       {"description", &Description},
            {"content", &Content}, {"update_time", &UpdateTime}};
  }
};

// A row of waf_rules, as listed.
struct Rule {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Level;
  std::string Name;
  std::string Type;
  std::string Description;
  std::string Content;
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

// ---- CDN cache entries -------------------------------------------------

// A CDN cache entry as the console sends it and a row of waf_cdn: the same
// fields in the same order. cache_time is text: a JSON number is refused.
struct CDN {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Host;
  std::string Uri;
  bool Enable = false;
  std::string CacheTime;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"id", &Id, "id"},
            {"uid", &Uid, "uid"},
            {"host", &Host, "host"},
            {"uri", &Uri, "uri"},
            {"enable", &Enable, "enable"},
            {"cache_time", &CacheTime, "cache_time"},
            {"update_time", &UpdateTime, "update_time"}};
  }
};
using JsonCDN = CDN;

// ---- certificates -----------------------------------------------------

// A stored certificate as the console sends it and as the inspection answers
// it, and a row of waf_certs: the same fields in the same order.
struct JsonCert {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Sni;
  std::string Cert;
  std::string Key;
  std::string ExpireTime;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"id", &Id, "id"},
            {"uid", &Uid, "uid"},
            {"sni", &Sni, "sni"},
            {"cert", &Cert, "cert"},
            {"key", &Key, "key"},
            {"expire_time", &ExpireTime, "expire_time"},
            {"update_time", &UpdateTime, "update_time"}};
  }
};
using Cert = JsonCert;

}  // namespace zelta::vantor::api

// ---- attack logs and the dashboard ------------------------------------------

namespace zelta::vantor::api {

// One attack log as read and answered: the log's columns, then the joined
// rule's name and level (null when the rule no longer exists). The location
// columns sit flat in the record, as the engine writes them.
struct Log {
  int64_t Id = 0;
  int Uid = 0;
  NullString Name;
  NullString Level;
  std::string Ip;
  std::string Host;
  std::string Url;
  std::string Data;
  std::string Country;
  std::string Province;
  std::string City;
  double Latitude = 0;
  double Longitude = 0;
  int64_t RuleId = 0;
  std::string UpdateTime;

  json::Fields fields() {
    return {{"Id", &Id, "id"},
            {"Uid", &Uid, "uid"},
            {"Name", &Name, "name"},
            {"Level", &Level, "level"},
            {"Ip", &Ip, "ip"},
            {"Host", &Host, "host"},
            {"Url", &Url, "url"},
            {"Data", &Data, "data"},
            {"Country", &Country, "country"},
            {"Province", &Province, "province"},
            {"City", &City, "city"},
            {"Latitude", &Latitude, "latitude"},
            {"Longitude", &Longitude, "longitude"},
            {"RuleId", &RuleId, "rule_id"},
            {"UpdateTime", &UpdateTime, "update_time"}};
  }
};

// The log search request; an empty text (or a missing key) sets no filter.
struct JsonLog {
  std::string Type;
  std::string Ip;
  std::string Host;
  std::string Url;
  std::string Data;
  std::string City;
  std::vector<std::string> Date;

  json::Fields fields() {
    return {{"type", &Type}, {"ip", &Ip},     {"host", &Host}, {"url", &Url},
            {"data", &Data}, {"city", &City}, {"date", &Date}};
  }
};

// One entry of a dashboard ranking or series.
struct Top {
  uint64_t Id = 0;
  uint64_t Ct = 0;
  NullString Nm;

  json::Fields fields() { return {{"Id", &Id, "id"}, {"Ct", &Ct, "ct"}, {"Nm", &Nm, "nm"}}; }
};


// ---- System information ---------------------------------------------------

// The host's figures, in the order the dashboard lists them.
struct SysInfo {
  double MemTotal = 0;  // GiB
  double MemUsedPercent = 0;
  double CpuUsedPercent = 0;
  std::string CpuType;
  double DiskTotal = 0;  // GiB
  double DiskUsedPercent = 0;
  std::string HostName;
  std::string BootTime;
  std::string Os;
  std::string Platform;
  std::string PlatformVersion;
  double NetBytesRecv = 0;  // GiB
  double NetBytesSend = 0;  // GiB
  uint64_t NetPacketsRecv = 0;
  uint64_t NetPacketsSent = 0;
  std::string Version;

  json::Fields fields() {
    return {{"MemTotal", &MemTotal},
            {"MemUsedPercent", &MemUsedPercent},
            {"CpuUsedPercent", &CpuUsedPercent},
            {"CpuType", &CpuType},
            {"DiskTotal", &DiskTotal},
            {"DiskUsedPercent", &DiskUsedPercent},
            {"HostName", &HostName},
            {"BootTime", &BootTime},
            {"Os", &Os},
            {"Platform", &Platform},
            {"PlatformVersion", &PlatformVersion},
            {"NetBytesRecv", &NetBytesRecv},
            {"NetBytesSend", &NetBytesSend},
            {"NetPacketsRecv", &NetPacketsRecv},
            {"NetPacketsSent", &NetPacketsSent},
            {"Version", &Version}};
  }
};

}  // namespace zelta::vantor::api
