// The audit trail: the writer every change calls, and list, search and purge.

#include "core/db.h"
#include "core/time/parse_any.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/api/records.h"

namespace zelta::vantor::api {
namespace {

constexpr const char* kNoAccess = "无权访问";

// Shared tail of list and search: a failed query becomes an err answer, and times are converted in
// place before encoding.
void answerAudits(net::Response& res, Result<std::vector<Audit>> rows) {
  if (!rows) return answerErr(res, rows.err());
  for (auto& a : *rows)
    a.UpdateTime = UTC2Local(a.UpdateTime);
  answerList(res, *rows, /*nullWhenEmpty=*/true);
}

}  // namespace

// Takes the user name from its caller, where AddAudit reads it from the request; id and
// update_time are left to the table.
Status AddAudit2(const net::Request& req, const std::string& usr, const std::string& type,
                 const std::string& info) {
  // The connection's own peer: forwarding headers are whatever the client says.
  auto r = db::Get().exec("insert into waf_audits(type,usr,ip,info) values(?, ?, ?, ?)", type, usr,
                          req.peer, info);
  if (!r) return r.error();
  return {};
}

Status AddAudit(const net::Request& req, const std::string& type, const std::string& info) {
  return AddAudit2(req, getUsr(req), type, info);
}

void listAudits(net::Request& req, net::Response& res) {
  // Refuses role "1" alone, whereas delAudits admits role "0" alone.
  if (isRole(req, "1")) return answerErr(res, kNoAccess);
  answerAudits(res,
               db::Get().select<Audit>("SELECT * FROM waf_audits order by id desc limit 3000"));
}

void searchAudits(net::Request& req, net::Response& res) {
  if (isRole(req, "1")) return answerErr(res, kNoAccess);
  JsonAudit q;
  if (Status st = json::decode(req.body, q); !st) return answerErr(res, st.err());

  // conds and args must grow in step, since the nth placeholder takes the nth argument. Type "x"
  // with Usr "bob" and the rest empty gives " where type = ? AND usr = ?" with args x, bob.
  std::vector<std::string> conds;
  std::vector<db::Value> args;
  if (q.Type != "All") {
    conds.push_back("type = ?");
    args.emplace_back(q.Type);
  }
  // Both ends are inclusive; a list of any other length means no date filter.
  if (q.Date.size() == 2) {
    conds.push_back("update_time >= ?");
    args.emplace_back(q.Date[0]);
    conds.push_back("update_time <= ?");
    args.emplace_back(q.Date[1]);
  }
  if (!q.Usr.empty()) {
    conds.push_back("usr = ?");
    args.emplace_back(q.Usr);
  }
  if (!q.Ip.empty()) {
    conds.push_back("ip = ?");
    args.emplace_back(q.Ip);
  }
  if (!q.Info.empty()) {
    conds.push_back("info like ?");
    // The wildcards sit in the bound value, so Info matches anywhere in the text.
    args.emplace_back("%" + q.Info + "%");
  }
  std::string sql = "SELECT * FROM waf_audits";
  for (size_t i = 0; i < conds.size(); ++i)
    sql += (i ? " AND " : " where ") + conds[i];
  // Descending id before the limit keeps the 3000 highest ids among the matches.
  sql += " order by id desc limit 3000";

  auto rows = db::Get().queryv(sql, args);
  if (!rows) return answerErr(res, rows.err());
  answerAudits(res, db::mapRows<Audit>(*rows));
}

void delAudits(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) return answerErr(res, kNoAccess);
  // The raw body is the cutoff, not JSON; rows stamped exactly at it are deleted too.
  const std::string& cutoff = req.body;
  auto r = db::Get().exec("delete from waf_audits where update_time<=?", cutoff);
  if (!r) return answerErr(res, r.err());
  // Logged after the delete, so this purge cannot remove its own record.
  if (Status st = AddAudit(req, "审计", "删除" + cutoff + "以前审计记录"); !st)
    return answerErr(res, st.err());
  answerRows(res, r->rowsAffected);
}

}  // namespace zelta::vantor::api
