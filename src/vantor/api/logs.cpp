// Attack logs written by the engine: the newest rows, a search with a few
// filters, and the purge of everything up to a cut-off.

#include <algorithm>

#include "core/db.h"
#include "core/time/parse_any.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/api/records.h"

namespace zelta::vantor::api {
namespace {

constexpr const char* kAdminOnly = "只有管理员才有权限删除";

constexpr const char* kSelectLogs =
    "SELECT a.*, b.name,b.level FROM waf_logs a LEFT JOIN waf_rules b ON a.rule_id = b.id";

void answerLogs(net::Response& res, Result<std::vector<Log>> rows) {
  if (!rows) return answerErr(res, rows.err());
  for (auto& l : *rows)
    l.UpdateTime = UTC2Local(l.UpdateTime);
  answerList(res, *rows, /*nullWhenEmpty=*/true);
}

}  // namespace

void listLogs(net::Request& req, net::Response& res) {
  const std::string base = kSelectLogs;
  if (isRole(req, "0"))
    return answerLogs(res, db::Get().select<Log>(base + " order by a.id desc limit 1000"));
  answerLogs(res, db::Get().select<Log>(base + " where a.uid=? order by a.id desc limit 1000",
                                        getUID(req)));
}

void searchLogs(net::Request& req, net::Response& res) {
  JsonLog q;
  if (Status st = json::decode(req.body, q); !st) return answerErr(res, st.err());

  // The statement holds only fixed fragments; every value is bound.
  std::vector<std::string> conds;
  std::vector<db::Value> args;
  auto add = [&](const char* cond, std::string value) {
    conds.emplace_back(cond);
    args.emplace_back(std::move(value));
  };
  if (!q.Type.empty()) {
    // The rule's name picks rule ids; bound as ids, the newest logs of a rule
    // are read backwards along the rule index and the read stops at the
    // limit. Joined on the name instead, the database sorts every log of the
    // rule first (seconds for a busy rule). The rows are the same: the join
    // is on the rules' primary key.
    auto ids = db::Get().query("SELECT id FROM waf_rules WHERE name = ?", q.Type);
    if (!ids) return answerErr(res, ids.err());
    std::vector<int64_t> ruleIds;
    for (const auto& row : ids->rows) {
      int64_t id = 0;
      json::Fields f{{"id", &id}};
      if (Status st = db::assignField(f[0], row[0]); !st) return answerErr(res, st.err());
      ruleIds.push_back(id);
    }
    if (ruleIds.empty()) return answerLogs(res, std::vector<Log>{});
    conds.emplace_back("a.rule_id IN (?)");
    args.emplace_back(ruleIds);
  }
  if (q.Date.size() == 2) {
    add("a.update_time >= ?", q.Date[0]);
    add("a.update_time <= ?", q.Date[1]);
  }
  if (!q.Host.empty()) add("a.host = ?", q.Host);
  if (!q.Url.empty()) add("a.url like ?", db::SqlLikeEscape(q.Url) + "%");
  if (!q.Ip.empty()) add("a.ip = ?", q.Ip);
  if (!q.Data.empty()) add("a.data like ?", "%" + db::SqlLikeEscape(q.Data) + "%");
  if (!q.City.empty()) {
    const std::string pattern = "%" + db::SqlLikeEscape(q.City) + "%";
    conds.emplace_back("(a.country like ? or a.province like ? or a.city like ?)");
    for (int i = 0; i < 3; ++i)
      args.emplace_back(pattern);
  }
  if (!isRole(req, "0")) add("a.uid = ?", getUID(req));

  std::string sql = kSelectLogs;
  for (size_t i = 0; i < conds.size(); ++i)
    sql += (i ? " AND " : " where ") + conds[i];
  sql += " order by a.id desc limit 300";

  auto rows = db::Get().queryv(sql, args);
  if (!rows) return answerErr(res, rows.err());
  answerLogs(res, db::mapRows<Log>(*rows));
}

Result<int64_t> purgeLogsUpTo(const std::string& cutoff, int64_t batch) {
  // One statement over millions of rows would hold its locks, and the
  // engine's inserts behind them, until the end. Walking the id range of the
  // rows to go in bounded steps deletes the same rows, each step committed on
  // its own; a failure part-way leaves the finished steps deleted.
  auto span = db::Get().query("SELECT MIN(id), MAX(id) FROM waf_logs WHERE update_time<=?", cutoff);
  if (!span) return span.error();
  if (span->rows.empty() || span->rows[0].size() != 2 || span->rows[0][0].isNull()) return 0;
  int64_t lo = 0, hi = 0;
  {
    json::Fields f{{"lo", &lo}, {"hi", &hi}};
    if (Status st = db::assignField(f[0], span->rows[0][0]); !st) return st.error();
    if (Status st = db::assignField(f[1], span->rows[0][1]); !st) return st.error();
  }
  batch = std::max<int64_t>(batch, 1);
  int64_t total = 0;
  for (int64_t from = lo; from <= hi; from += batch) {
    // Skip a gap in the ids (an earlier purge, a jump of the counter) at once.
    auto next = db::Get().scalar("SELECT MIN(id) FROM waf_logs WHERE id>=?", from);
    if (!next) return next.error();
    if (next->isNull()) break;
    {
      json::Fields f{{"next", &from}};
      if (Status st = db::assignField(f[0], *next); !st) return st.error();
    }
    if (from > hi) break;
    const int64_t to = std::min(hi, from + batch - 1);
    auto r = db::Get().exec("delete from waf_logs where id>=? and id<=? and update_time<=?", from,
                            to, cutoff);
    if (!r) return r.error();
    total += r->rowsAffected;
  }
  return total;
}

void delLogs(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) return answerErr(res, kAdminOnly);
  const std::string& cutoff = req.body;
  auto n = purgeLogsUpTo(cutoff, kPurgeBatch);
  if (!n) return answerErr(res, n.err());
  if (Status st = AddAudit(req, "日志", "删除" + cutoff + "以前日志记录"); !st)
    return answerErr(res, st.err());
  answerRows(res, *n);
}

}  // namespace zelta::vantor::api
