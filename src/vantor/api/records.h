#pragma once
// Records that cross the API and the database: each lists its JSON fields and
// its columns once.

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
    return {{"Id", &Id},
            {"Usr", &Usr},
            {"Pwd", &Pwd},
            {"Fail", &Fail},
            {"Role", &Role},
            {"Otp", &Otp},
            {"First", &First},
            {"PwdExpiredDuration", &PwdExpiredDuration},
            {"PwdExpiredAt", &PwdExpiredAt},
            {"UpdateTime", &UpdateTime}};
  }
  static const db::Columns<User>& columns() {
    static const db::Columns<User> c{{"id", &User::Id},
                                     {"usr", &User::Usr},
                                     {"pwd", &User::Pwd},
                                     {"fail", &User::Fail},
                                     {"role", &User::Role},
                                     {"otp", &User::Otp},
                                     {"first", &User::First},
                                     {"pwd_expired_duration", &User::PwdExpiredDuration},
                                     {"pwd_expired_at", &User::PwdExpiredAt},
                                     {"update_time", &User::UpdateTime}};
    return c;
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
    return {{"Id", &Id},     {"Usr", &Usr}, {"Type", &Type},
            {"Info", &Info}, {"Ip", &Ip},   {"UpdateTime", &UpdateTime}};
  }
  static const db::Columns<Audit>& columns() {
    static const db::Columns<Audit> c{{"id", &Audit::Id},     {"usr", &Audit::Usr},
                                      {"type", &Audit::Type}, {"info", &Audit::Info},
                                      {"ip", &Audit::Ip},     {"update_time", &Audit::UpdateTime}};
    return c;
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
