// The dashboard: today's totals, the rankings of the last 24 hours, the
// ten-day and twelve-month curves and the totals of the last year. Attack
// figures are limited to the caller's own logs below role "0"; traffic
// figures are the installation's.

#include <time.h>

#include <ctime>

#include "core/db.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/api/records.h"

namespace zelta::vantor::api {
namespace {

std::string format(const std::tm& tm, const char* layout) {
  char buf[32];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

std::tm localAt(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The local calendar date moved by whole years and days, the time of day
// kept; mktime normalises what overflows (29 February to 1 March).
std::tm calendarShift(const std::tm& base, int years, int days) {
  std::tm tm = base;
  tm.tm_year += years;
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return localAt(t);
}

constexpr const char* kDay = "%Y-%m-%d";
constexpr const char* kMoment = "%Y-%m-%d %H:%M:%S";

// The whole (small) result of one statement, sent with its values in one
// round trip to the server.
Result<db::Rows> readAll(const std::string& sql, const std::vector<db::Value>& args) {
  db::Rows rows;
  Status st = db::Get().queryEach(
      sql, args,
      [&](const std::vector<std::string>&, const std::vector<db::Cell>& row) -> Status {
        rows.rows.push_back(row);
        return {};
      },
      &rows.names);
  if (!st) return st.error();
  return rows;
}

// One figure: the first column of the first row as an unsigned number; no
// row counts as 0.
Result<uint64_t> figure(const std::string& sql, const std::vector<db::Value>& args) {
  auto rows = readAll(sql, args);
  if (!rows) return rows.error();
  uint64_t v = 0;
  if (rows->rows.empty() || rows->rows[0].empty()) return v;
  json::Fields f{{"figure", &v}};
  if (Status st = db::assignField(f[0], rows->rows[0][0]); !st) return st.error();
  return v;
}

// The statement with the owner condition for a role other than "0": `cond`
// is inserted at `at` (before GROUP BY, or at the end), the caller's id bound
// last.
struct Owned {
  std::string sql;
  std::vector<db::Value> args;
};
Owned owned(const net::Request& req, std::string sql, std::vector<db::Value> args, const char* cond,
            const char* before = nullptr) {
  if (isRole(req, "0")) return {std::move(sql), std::move(args)};
  size_t at = before ? sql.find(before) : std::string::npos;
  if (at == std::string::npos) at = sql.size();
  sql.insert(at, cond);
  args.emplace_back(getUID(req));
  return {std::move(sql), std::move(args)};
}

Result<std::vector<Top>> tops(const Owned& q) {
  auto rows = readAll(q.sql, q.args);
  if (!rows) return rows.error();
  return db::mapRows<Top>(*rows);
}

void answerTops(net::Response& res, const Owned& q) {
  auto list = tops(q);
  if (!list) return answerErr(res, list.err());
  answerList(res, *list);
}

// The four figures as a JSON array, in the order given.
void answerFigures(net::Response& res, const std::vector<Owned>& queries) {
  std::string out = "[";
  for (size_t i = 0; i < queries.size(); ++i) {
    auto v = figure(queries[i].sql, queries[i].args);
    if (!v) return answerErr(res, v.err());
    if (i) out += ',';
    out += std::to_string(*v);
  }
  out += ']';
  answerSnake(res, out);
}

DashboardWindows windowsNow() {
  return dashboardWindows(static_cast<int64_t>(time(nullptr)));
}

}  // namespace

DashboardWindows dashboardWindows(int64_t unixSeconds) {
  const time_t now = static_cast<time_t>(unixSeconds);
  const std::tm local = localAt(now);
  DashboardWindows w;
  w.today = format(local, kDay);
  w.now = format(local, kMoment);
  w.from24h = format(localAt(now - 24 * 3600), kMoment);
  w.from10d = format(calendarShift(local, 0, -10), kMoment);
  w.fromYear = format(calendarShift(local, -1, 0), kDay);
  return w;
}

void listTodayLogs(net::Request& req, net::Response& res) {
  const auto w = windowsNow();
  answerFigures(res, {{"SELECT IFNULL(SUM(visits),0) FROM waf_stats WHERE day = ?", {w.today}},
                      owned(req, "SELECT count(*) FROM waf_logs WHERE update_time > ?", {w.today},
                            " and uid=?"),
                      {"SELECT IFNULL(SUM(clients),0) FROM waf_stats WHERE day = ?", {w.today}},
                      owned(req, "SELECT count(DISTINCT ip) FROM waf_logs WHERE update_time > ?",
                            {w.today}, " and uid=?")});
}

void listIpLogs(net::Request& req, net::Response& res) {
  const auto w = windowsNow();
  answerTops(res, owned(req,
                        "SELECT count(*) as ct, ip as nm FROM waf_logs WHERE update_time > ? and "
                        "update_time < ? GROUP BY nm order by ct desc limit 10",
                        {w.from24h, w.now}, "and uid=? ", "GROUP BY"));
}

void listTypeLogs(net::Request& req, net::Response& res) {
  const auto w = windowsNow();
  answerTops(res, owned(req,
                        "SELECT a.rule_id as id,count(a.id) as ct, b.name as nm FROM waf_logs a "
                        "LEFT JOIN waf_rules b ON a.rule_id = b.id WHERE a.update_time > ? and "
                        "a.update_time < ? GROUP BY a.rule_id order by ct desc limit 10",
                        {w.from24h, w.now}, "and a.uid=? ", "GROUP BY"));
}

void listCityLogs(net::Request& req, net::Response& res) {
  const auto w = windowsNow();
  answerTops(res, owned(req,
                        "SELECT count(*) as ct, concat_ws(' ',country,province,city) as nm FROM "
                        "waf_logs WHERE update_time > ? and update_time < ? GROUP BY nm order by "
                        "ct desc limit 10",
                        {w.from24h, w.now}, "and uid=? ", "GROUP BY"));
}

void list10DayLogs(net::Request& req, net::Response& res) {
  const auto w = windowsNow();
  auto visits =
      tops({"SELECT IFNULL(SUM(visits),0) AS ct, day AS nm FROM waf_stats WHERE "
            "update_time>=? group by nm order by nm asc",
            {w.from10d}});
  if (!visits) return answerErr(res, visits.err());
  auto attacks = tops(owned(req,
                            "SELECT count(*) AS ct, DATE_FORMAT( update_time, '%Y-%m-%d' ) AS nm "
                            "FROM waf_logs WHERE update_time>=? GROUP BY nm order by nm asc",
                            {w.from10d}, "and uid=? ", "GROUP BY"));
  if (!attacks) return answerErr(res, attacks.err());
  answerSnake(res, "[" + json::encodeList(*visits) + "," + json::encodeList(*attacks) + "]");
}

void listYearLogs(net::Request& req, net::Response& res) {
  const auto w = windowsNow();
  answerTops(res, owned(req,
                        "SELECT count(*) as ct, DATE_FORMAT( update_time, '%Y/%m' ) AS nm FROM "
                        "waf_logs WHERE update_time>=? GROUP BY nm order by nm asc",
                        {w.fromYear}, "and uid=? ", "GROUP BY"));
}

void listTotalYearLogs(net::Request& req, net::Response& res) {
  const auto w = windowsNow();
  answerFigures(
      res,
      {{"SELECT IFNULL(SUM(visits),0) FROM waf_stats WHERE update_time>=?", {w.fromYear}},
       {"SELECT IFNULL(SUM(clients),0) FROM waf_stats WHERE update_time>=?", {w.fromYear}},
       owned(req, "SELECT COUNT(*) FROM waf_logs WHERE update_time>=?", {w.fromYear}, " and uid=?"),
       owned(req, "SELECT COUNT( DISTINCT ip ) FROM waf_logs WHERE update_time>=?", {w.fromYear},
             " and uid=?")});
}

}  // namespace zelta::vantor::api
