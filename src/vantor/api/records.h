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

}  // namespace zelta::vantor::api
