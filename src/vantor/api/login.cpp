// Login: password policy, lock-out after five failures, password lifetime,
// one-time password, and the session token.

#include <time.h>

#include <cstdio>

#include "core/config.h"
#include "core/db.h"
#include "core/strings.h"
#include "core/time/parse_any.h"
#include "net/jwt.h"
#include "vantor/api/answer.h"
#include "vantor/api/handlers.h"
#include "vantor/api/local_time.h"
#include "vantor/api/records.h"
#include "vantor/auth/otp.h"
#include "vantor/auth/password.h"

namespace zelta::vantor::api {
namespace {

constexpr double kLockMinutes = 15;
constexpr int64_t kMaxFailures = 5;

void audit(const net::Request& req, const std::string& usr, const std::string& info) {
  (void)AddAudit2(req, usr, "用户", info);  // the login's own answer does not depend on it
}

// Runs one of the counter updates below; each has a single placeholder, filled with the account
// name, and also sets update_time to now(), which the lock-out clock reads.
void failCount(const std::string& sql, const std::string& usr) {
  (void)db::Get().exec(sql, usr);
}

}  // namespace

void userLogin(net::Request& req, net::Response& res) {
  JsonUser in;
  if (Status st = json::decode(req.body, in); !st) return answerErr(res, st.err());
  in.Usr = trimSpace(in.Usr);
  in.Pwd = trimSpace(in.Pwd);
  in.Otp = trimSpace(in.Otp);

  // Comes before the lookup, so a password that breaks the policy costs no query and does not
  // count as a failure.
  if (!auth::checkPwdPolicy(in.Pwd)) return answerErr(res, "不满足密码复杂度策略");

  auto row = db::Get().get<User>("SELECT * FROM waf_users where usr=? LIMIT 1", in.Usr);
  if (!row) {
    // A network error is told apart from the other lookup errors, which are all answered as an
    // unknown user.
    if (row.error().network) {
      audit(req, in.Usr, "登录错误: 数据库连接失败");
      return answerErr(res, "数据库连接失败");
    }
    audit(req, in.Usr, "登录错误: 用户不存在");
    return answerErr(res, "用户名或密码错误！");
  }
  const User& u = *row;
  const double now = nowSeconds();

  // Zero or less means the password does not expire. The stored time goes through its local
  // display form back to epoch seconds, to compare with now.
  if (u.PwdExpiredDuration > 0) {
    auto expires = parseLocalDisplay(UTC2Local(u.PwdExpiredAt));
    if (!expires) return answerErr(res, expires.err());
    if (now > static_cast<double>(*expires)) return answerErr(res, "密码已过使用有效期！");
  }
  auto ref = parseLocalDisplay(UTC2Local(u.UpdateTime));
  if (!ref) return answerErr(res, ref.err());
  const double elapsedMinutes = (now - static_cast<double>(*ref)) / 60;

  // Both conditions must hold: with fail=5, minute 15 is still locked and minute 16 goes on to the
  // password check. A refusal here leaves update_time alone, so retrying does not prolong the
  // lock.
  if (u.Fail >= kMaxFailures && elapsedMinutes <= kLockMinutes) {
    audit(req, in.Usr, "用户" + in.Usr + "连续5次登录失败，账号锁定15分钟");
    return answerErr(res, "连续5次登录失败，账号锁定15分钟！");
  }

  if (!auth::checkPassword(in.Pwd, u.Pwd)) {
    audit(req, in.Usr, "用户" + in.Usr + "登录密码错误");
    // Mirrors what the update writes, without reading the row again. From fail=3 after 2 minutes
    // it is 4, leaving 1 try; from fail=5 after 20 minutes the count restarts at 1, leaving 4.
    int64_t stored;
    if (elapsedMinutes > kLockMinutes) {
      failCount("update waf_users set fail=1,update_time=now() where usr=?", u.Usr);
      stored = 1;
    } else {
      failCount("update waf_users set fail=fail+1,update_time=now() where usr=?", u.Usr);
      stored = u.Fail + 1;
    }
    return answerErr(res,
                     "用户名或密码错误，还剩" + std::to_string(kMaxFailures - stored) + "次机会！");
  }

  // Reached only with the right password; an account whose First is set skips the one-time
  // password.
  if (!u.First && !auth::ValidateOtp(u.Otp, in.Otp)) {
    audit(req, in.Usr, "用户" + in.Usr + "登录动态口令错误");
    failCount("update waf_users set fail=fail+1,update_time=now() where usr=?", u.Usr);
    return answerErr(res,
                     "动态口令错误，还剩" + std::to_string(kMaxFailures - 1 - u.Fail) + "次机会！");
  }

  failCount("update waf_users set fail=0,update_time=now() where usr=?", u.Usr);
  audit(req, in.Usr, "用户" + in.Usr + "登录成功");

  net::jwt::Claims claims;
  // Both claims use this one whole-second reading, so the token's lifetime is exactly ExpireTime
  // seconds.
  const int64_t issued = static_cast<int64_t>(now);
  claims.Audience = u.Role;
  claims.ExpiresAt = issued + GetConf().ExpireTime;
  claims.Id = std::to_string(u.Id);
  claims.IssuedAt = issued;
  claims.Subject = u.Usr;
  auto token = net::jwt::sign(claims, GetConf().JwtKey);
  if (!token) return answerErr(res, token.err());
  answerJson(res, json::MapObject().set("token", *token).str());
}

}  // namespace zelta::vantor::api
