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
