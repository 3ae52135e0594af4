// Console accounts: add, change, delete, list, and one's own account.

#include "core/db.h"
#include "core/strings.h"
#include "core/time/parse_any.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/api/local_time.h"
#include "vantor/api/records.h"
#include "vantor/auth/otp.h"
#include "vantor/auth/password.h"

namespace zelta::vantor::api {
namespace {

// Serves the console's account requests on the waf_users table. Role "0" may act on other
// accounts, while everyone else is held to the row whose id getUID returns. The writing handlers
// check the caller and the input, run one statement with bound values, record it with AddAudit and
// only then answer success. Any failing step answers its error and ends the request, so the order
// of the checks decides which message the console sees.
constexpr const char* kNoAccess = "无权访问";
constexpr const char* kPolicy = "不满足密码复杂度策略";

// The columns that leave the server: never the hash, never the counter.
constexpr const char* kListColumns =
    "id,usr,role,first,otp,pwd_expired_duration,pwd_expired_at,update_time";

}  // namespace

void addUser(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) return answerErr(res, kNoAccess);
  JsonUser in;
  if (Status st = json::decode(req.body, in); !st) return answerErr(res, st.err());
  // Trimming comes before the lookup and the hashing, so " bob " is checked and stored as "bob".
  in.Usr = trimSpace(in.Usr);
  in.Pwd = trimSpace(in.Pwd);
  in.NewPwd = trimSpace(in.NewPwd);

  auto count = db::Get().scalar("SELECT count(*) FROM waf_users where usr=?", in.Usr);
  if (!count) return answerErr(res, count.err());
  // The count arrives as text, hence the comparison with "0".
  if (count->text != "0") return answerErr(res, "用户已存在");
  if (in.NewPwd != in.Pwd) return answerErr(res, "两次密码输入不一致");
  // The policy can only be judged on the plain password, so it has to run before hashing.
  if (!auth::checkPwdPolicy(in.Pwd)) return answerErr(res, kPolicy);

  // The key is stored with the account; updateUser later validates one-time codes against it.
  auto key = auth::GetOtpKey(in.Usr);
  if (!key) return answerErr(res, key.err());
  auto hash = auth::hashPassword(in.Pwd);
  if (!hash) return answerErr(res, hash.err());
  std::string expiresAt = localDisplayAfterDays(in.PwdExpiredDuration);

  // The duration is stored beside the expiry worked out from it, because updateUser compares the
  // duration later. The column first is not set here and takes the table's default.
  auto r = db::Get().exec(
      "insert into waf_users(usr,pwd,role,otp,pwd_expired_duration,pwd_expired_at) values(?, ?, "
      "?, ?, ?, ?)",
      in.Usr, *hash, in.Role, *key, in.PwdExpiredDuration, expiresAt);
  if (!r) return answerErr(res, r.err());
  if (Status st = AddAudit(
          req, "用户", "添加用户Id：" + std::to_string(r->lastInsertId) + "、用户名：" + in.Usr);
      !st)
    return answerErr(res, st.err());
  answerInsert(res, r->lastInsertId);
}

// Each successful call sets a new password and restarts its expiry, even if only the role or the
// duration was meant to change.
void updateUser(net::Request& req, net::Response& res) {
  JsonUser in;
  if (Status st = json::decode(req.body, in); !st) return answerErr(res, st.err());
  in.Usr = trimSpace(in.Usr);
  in.Pwd = trimSpace(in.Pwd);
  in.NewPwd = trimSpace(in.NewPwd);
  in.Otp = trimSpace(in.Otp);

  if (in.Pwd != in.NewPwd) return answerErr(res, "新密码两次输入不一致！");
  if (!auth::checkPwdPolicy(in.Pwd)) return answerErr(res, kPolicy);
  const bool admin = isRole(req, "0");
  if (!admin) {
    // Everyone else changes only its own account and keeps its role.
    if (!isRole(req, in.Role)) return answerErr(res, "用户角色错误！");
    // The caller's id is text, so the numeric id is turned into decimal text for the comparison.
    if (std::to_string(in.Id) != getUID(req)) return answerErr(res, "用户ID错误！");
  }

  // The whole row is read because the checks below need the stored hash, key, role and duration.
  auto row = db::Get().get<User>("SELECT * FROM waf_users where id=? LIMIT 1", in.Id);
  if (!row) return answerErr(res, "用户ID不存在！");
  const User& stored = *row;

  // Stays 1 when an administrator resets an account whose role is not "0", which needs neither old
  // password nor code. Any other change must prove both and stores 0; that includes an
  // administrator changing an account of role "0", whose own old password and code are required.
  int first = 1;
  if (!admin || stored.Role == "0") {
    if (in.OldPwd == in.NewPwd) return answerErr(res, "新密码不能和旧密码相同！");
    if (!auth::ValidateOtp(stored.Otp, in.Otp)) return answerErr(res, "动态口令错误！");
    if (!auth::checkPassword(in.OldPwd, stored.Pwd)) return answerErr(res, "旧密码错误！");
    first = 0;
  }
  auto hash = auth::hashPassword(in.Pwd);
  if (!hash) return answerErr(res, hash.err());
  // Others must send back the stored duration unchanged; the new expiry is still worked out from
  // it.
  if (!admin && in.PwdExpiredDuration != stored.PwdExpiredDuration)
    return answerErr(res, "无权修改密码有效期！");
  std::string expiresAt = localDisplayAfterDays(in.PwdExpiredDuration);

  auto r = db::Get().exec(
      "update waf_users set "
      "pwd=?,role=?,pwd_expired_duration=?,pwd_expired_at=?,first=?,update_time=now() where id=?",
      *hash, in.Role, in.PwdExpiredDuration, expiresAt, first, in.Id);
  if (!r) return answerErr(res, r.err());
  // The name comes from the stored row, since the update does not write usr and the submitted name
  // may differ.
  if (Status st =
          AddAudit(req, "用户", "修改用户Id：" + std::to_string(in.Id) + "、用户名：" + stored.Usr);
      !st)
    return answerErr(res, st.err());
  answerRows(res, r->rowsAffected);
}

void delUser(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) return answerErr(res, kNoAccess);
  auto it = req.params.find("id");
  const std::string id = it == req.params.end() ? "" : it->second;
  const std::string self = getUID(req);
  // Compares the text first, so one's own id is refused before any number is parsed.
  if (trimSpace(id) == self) return answerErr(res, "禁止删除自身");
  auto n = atoi(id);
  if (!n) return answerErr(res, n.err());
  // "07" and "+7" name account 7 as well: the refusal goes by the number.
  if (auto own = atoi(self); own && *own == *n) return answerErr(res, "禁止删除自身");
  // The parsed number is bound, not the text, so the row deleted is the one the check above looked
  // at. An id without a row deletes nothing, yet is still audited and answered with 0 rows.
  auto r = db::Get().exec("delete from waf_users where id=?", *n);
  if (!r) return answerErr(res, r.err());
  if (Status st = AddAudit(req, "用户", "删除用户Id：" + id); !st) return answerErr(res, st.err());
  answerRows(res, r->rowsAffected);
}

void listUsers(net::Request& req, net::Response& res) {
  // Both queries read the same columns; without role "0" the id condition narrows the list to the
  // caller's own account.
  auto rows = isRole(req, "0")
                  ? db::Get().select<User>(std::string("SELECT ") + kListColumns +
                                           " FROM waf_users order by id desc")
                  : db::Get().select<User>(std::string("SELECT ") + kListColumns +
                                               " FROM waf_users where id=? order by id desc",
                                           getUID(req));
  if (!rows) return answerErr(res, rows.err());
  // The times are converted in place, after the query and before the rows are encoded.
  for (auto& u : *rows) {
    u.PwdExpiredAt = UTC2Local(u.PwdExpiredAt);
    u.UpdateTime = UTC2Local(u.UpdateTime);
  }
  answerList(res, *rows, /*nullWhenEmpty=*/true);
}

void profile(net::Request& req, net::Response& res) {
  // The id comes from the caller and not from a request parameter, so no role check is needed to
  // keep this to one's own account. The password hash is not among the columns read.
  auto u = db::Get().get<User>(
      "SELECT id,usr,role,first,otp,pwd_expired_duration,pwd_expired_at FROM waf_users where id=? "
      "limit 1",
      getUID(req));
  if (!u) return answerErr(res, u.err());
  answerRecord(res, *u);
}

}  // namespace zelta::vantor::api
