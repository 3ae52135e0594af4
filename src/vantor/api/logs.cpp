// Attack logs written by the engine: the newest rows, a search with a few
// filters, and the purge of everything up to a cut-off.

#include "vantor/api/logs.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/time/parse_any.h"
#include "core/time/zone.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/api/log_json.h"
#include "vantor/api/records.h"

namespace zelta::vantor::api {
namespace {

constexpr const char* kAdminOnly = "只有管理员才有权限删除";

constexpr const char* kSelectLogs =
    "SELECT a.*, b.name,b.level FROM waf_logs a LEFT JOIN waf_rules b ON a.rule_id = b.id";

// ---- date-times for display ------------------------------------------------

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// The local zone's offset at `sec`. A listing's times crowd into a few hours,
// so the offset of the last hour seen is kept: when both ends of that hour
// have the same offset, no change of offset falls inside it (zones change at
// most once an hour).
long localOffsetAt(int64_t sec, HourOffset& h) {
  if (sec >= h.from && sec <= h.to) return h.offset;
  auto at = [](int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm.tm_gmtoff;
  };
  const int64_t hour = sec - ((sec % 3600) + 3600) % 3600;
  const long first = at(hour), last = at(hour + 3599);
  if (first == last) {
    h = HourOffset{hour, hour + 3599, first};
    return first;
  }
  return at(sec);
}

bool digits(std::string_view t, size_t at, size_t n, int& v) {
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  return true;
}

char* put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

// What UTC2Local gives for the driver's RFC 3339 text, read by hand.
std::string displayTime(std::string_view t, HourOffset& hours) {
  // YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm), as the driver writes it;
  // anything else, or a year the fast path does not cover, goes to UTC2Local.
  int y, mo, d, h, mi, s;
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      !digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
      !digits(t, 14, 2, mi) || !digits(t, 17, 2, s))
    return UTC2Local(t);
  size_t p = 19;
  if (t[p] == '.') {
    size_t q = p + 1;
    while (q < t.size() && t[q] >= '0' && t[q] <= '9')
      ++q;
    if (q == p + 1 || q - p - 1 > 9) return UTC2Local(t);
    p = q;
  }
  long zone = 0;
  if (p + 1 == t.size() && t[p] == 'Z') {
    zone = 0;
  } else if (p + 6 == t.size() && (t[p] == '+' || t[p] == '-') && t[p + 3] == ':') {
    int zh, zm;
    if (!digits(t, p + 1, 2, zh) || !digits(t, p + 4, 2, zm) || zh > 23 || zm > 59)
      return UTC2Local(t);
    zone = (zh * 3600L + zm * 60L) * (t[p] == '-' ? -1 : 1);
  } else {
    return UTC2Local(t);
  }
  static const unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1971 || y > 9998 || mo < 1 || mo > 12 || d < 1 ||
      static_cast<unsigned>(d) > kMonthDays[mo - 1] - (mo == 2 && !leap) || h > 23 || mi > 59 ||
      s > 59)
    return UTC2Local(t);
  const int64_t sec =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + s - zone;
  const int64_t local = sec + localOffsetAt(sec, hours);
  const int64_t days = (local >= 0 ? local : local - 86399) / 86400;
  const int64_t rest = local - days * 86400;
  int64_t ly;
  unsigned lm, ld;
  civilFromDays(days, ly, lm, ld);
  char buf[19];
  char* o = buf;
  o = put2(o, static_cast<unsigned>(ly / 100));
  o = put2(o, static_cast<unsigned>(ly % 100));
  *o++ = '-';
  o = put2(o, lm);
  *o++ = '-';
  o = put2(o, ld);
  *o++ = ' ';
  o = put2(o, static_cast<unsigned>(rest / 3600));
  *o++ = ':';
  o = put2(o, static_cast<unsigned>(rest / 60 % 60));
  *o++ = ':';
  o = put2(o, static_cast<unsigned>(rest % 60));
  return std::string(buf, sizeof buf);
}

// ---- the listing written from the rows ------------------------------------

// The object keys of a record as answerList writes them: `"snake_key":`.
std::vector<std::string> snakeKeys(const json::Fields& fields) {
  std::vector<std::string> keys;
  for (const auto& f : fields) {
    std::string k;
    if (f.key) {
      json::appendQuoted(k, f.key);
      k = JsonSnakeCase(k + ":0");
      k.pop_back();
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

bool appendFieldsSnake(std::string& out, const json::Fields& fields,
                       const std::vector<std::string>& keys) {
  const size_t start = out.size();
  out += '{';
  bool first = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    const json::Field& f = fields[i];
    if (!f.key) continue;
    if (!first) out += ',';
    first = false;
    out += keys[i];
    switch (f.kind) {
      case json::Kind::String:
        json::appendQuoted(out, *static_cast<const std::string*>(f.ptr));
        break;
      case json::Kind::Bool:
        out += *static_cast<const bool*>(f.ptr) ? "true" : "false";
        break;
      case json::Kind::Int:
        out += std::to_string(*static_cast<const int*>(f.ptr));
        break;
      case json::Kind::Int64:
        out += std::to_string(*static_cast<const int64_t*>(f.ptr));
        break;
      case json::Kind::UInt64:
        out += std::to_string(*static_cast<const uint64_t*>(f.ptr));
        break;
      case json::Kind::Double:
        out += json::formatDouble(*static_cast<const double*>(f.ptr));
        break;
      case json::Kind::NullStr:
        if (const std::string* p = static_cast<const NullString*>(f.ptr)->Ptr())
          json::appendQuoted(out, *p);
        else
          out += "null";
        break;
      default:
        // Nested values: the general writer does them.
        out.resize(start);
        return false;
    }
  }
  out += '}';
  return true;
}

// `fields` is the log's own table.
void appendLog(std::string& out, const Log& log, const json::Fields& fields) {
  static const std::vector<std::string> keys = snakeKeys(fields);
  if (!appendFieldsSnake(out, fields, keys)) out += JsonSnakeCase(json::encode(log));
}

// The display form of the stored times of a result, by the hour. Where the
// row's own text, cut to seconds, is its display form (the connection reads
// date-times in the local zone, as it is set up to), every time of that hour
// is its own display form once the hour has one offset through: then only
// the first row of the hour goes the long way.
class LogTimes {
 public:
  explicit LogTimes(HourOffset& hours) : hours_(hours) {}

  // The display form of cell i of the cursor's current row.
  std::string_view shown(const db::Cursor& cur, size_t i) {
    const std::string_view text = cur.cell(i);
    if (plain(text) && text.substr(0, 13) == hour_) {
      if (hourIsOwn_) return text.substr(0, 19);
    } else if (plain(text)) {
      hour_.assign(text.substr(0, 13));
      long first = 0, last = 0;
      bool firstExact = false, lastExact = false;
      int y = 0, mo = 0, d = 0, h = 0;
      std::from_chars(text.data(), text.data() + 4, y);
      std::from_chars(text.data() + 5, text.data() + 7, mo);
      std::from_chars(text.data() + 8, text.data() + 10, d);
      std::from_chars(text.data() + 11, text.data() + 13, h);
      first = localOffsetOf(y, mo, d, h, 0, 0, &firstExact);
      last = localOffsetOf(y, mo, d, h, 59, 59, &lastExact);
      scratch_ = displayTime(cur.bufferedCell(i).text, hours_);
      hourIsOwn_ = firstExact && lastExact && first == last && scratch_ == text.substr(0, 19);
      return scratch_;
    }
    scratch_ = displayTime(cur.bufferedCell(i).text, hours_);
    return scratch_;
  }

 private:
  // "YYYY-MM-DD hh:mm:ss" with an optional fraction, digits where due.
  static bool plain(std::string_view t) {
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':')
      return false;
    for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
      if (t[k] < '0' || t[k] > '9') return false;
    return t.size() == 19 || t[19] == '.';
  }

  HourOffset& hours_;
  std::string hour_;  // "YYYY-MM-DD hh" of the last hour met
  bool hourIsOwn_ = false;
  std::string scratch_;
};

// The listing's answer, read row by row from the server and written as the
// rows arrive: rows that read into a Log as they are written straight from
// their column texts; any other row is read into a Log, which gives the same
// text or words the failure, as db::mapRows would.
void answerLogRows(net::Response& res, const std::string& sql, const std::vector<db::Value>& args) {
  auto conn = db::Get().take();
  if (!conn) return answerErr(res, conn.err());
  auto cursor = (*conn)->stream(sql, args);
  if (!cursor) return answerErr(res, cursor.err());
  db::Cursor& cur = **cursor;
  std::vector<std::string> names;
  for (const auto& c : cur.columns())
    names.push_back(c.name);
  Log rec;
  const json::Fields fields = rec.fields();
  auto index = db::columnIndex(fields, names);
  if (!index) return answerErr(res, index.err());
  const auto order = logColumnOrder(names);

  HourOffset hours;
  LogTimes times(hours);
  std::string out;
  out.reserve(1 << 16);
  size_t used = 0, n = 0;
  std::vector<db::Cell> cells;
  for (;;) {
    auto more = cur.next();
    if (!more) return answerErr(res, more.err());
    if (!*more) break;
    makeRoom(out, used, 1);
    out[used++] = n++ ? ',' : '[';
    if (order) {
      LogCells row;
      for (size_t f = 0; f < kLogColumns; ++f) {
        const size_t i = (*order)[f];
        row[f] = {cur.cell(i), cur.isNull(i)};
      }
      const CellView& t = row[kLogUpdateTime];
      if (!t.null && putLogJson(out, used, row, times.shown(cur, (*order)[kLogUpdateTime])))
        continue;
    }
    cells.clear();
    for (size_t i = 0; i < names.size(); ++i)
      cells.push_back(cur.bufferedCell(i));
    rec = Log();
    if (Status st = db::assignRow(fields, *index, names, cells); !st)
      return answerErr(res, st.err());
    rec.UpdateTime = displayTime(rec.UpdateTime, hours);
    out.resize(used);
    appendLog(out, rec, fields);
    used = out.size();
  }
  out.resize(used);
  if (n == 0) return answerJson(res, "null");
  out += ']';
  answerJson(res, std::move(out));
}

}  // namespace

std::string logDisplayTime(std::string_view text, HourOffset& hours) {
  return displayTime(text, hours);
}

void appendLogJson(std::string& out, Log& log) {
  appendLog(out, log, log.fields());
}

void listLogs(net::Request& req, net::Response& res) {
  const std::string base = kSelectLogs;
  if (isRole(req, "0")) return answerLogRows(res, base + " order by a.id desc limit 1000", {});
  answerLogRows(res, base + " where a.uid=? order by a.id desc limit 1000", {getUID(req)});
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
    std::vector<int64_t> ruleIds;
    Status st = db::Get().queryEach(
        "SELECT id FROM waf_rules WHERE name = ?", {q.Type},
        [&](const std::vector<std::string>&, const std::vector<db::Cell>& row) -> Status {
          int64_t id = 0;
          json::Fields f{{"id", &id}};
          if (Status took = db::assignField(f[0], row[0]); !took) return took;
          ruleIds.push_back(id);
          return {};
        });
    if (!st) return answerErr(res, st.err());
    if (ruleIds.empty()) return answerJson(res, "null");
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

  answerLogRows(res, sql, args);
}

Purged purgeLogsUpTo(const std::string& cutoff, int64_t batch) {
  // One statement over millions of rows would hold its locks, and the
  // engine's inserts behind them, until the end. Walking the id range of the
  // rows to go in bounded steps deletes the same rows, each step committed on
  // its own; a failure part-way leaves the finished steps deleted.
  Purged done;
  auto span = db::Get().query("SELECT MIN(id), MAX(id) FROM waf_logs WHERE update_time<=?", cutoff);
  if (!span) return {0, span.error()};
  if (span->rows.empty() || span->rows[0].size() != 2 || span->rows[0][0].isNull()) return done;
  int64_t lo = 0, hi = 0;
  {
    json::Fields f{{"lo", &lo}, {"hi", &hi}};
    if (Status st = db::assignField(f[0], span->rows[0][0]); !st) return {0, st};
    if (Status st = db::assignField(f[1], span->rows[0][1]); !st) return {0, st};
  }
  batch = std::max<int64_t>(batch, 1);
  for (int64_t from = lo; from <= hi; from += batch) {
    // Skip a gap in the ids (an earlier purge, a jump of the counter) at once.
    auto next = db::Get().scalar("SELECT MIN(id) FROM waf_logs WHERE id>=?", from);
    if (!next) return {done.rows, next.error()};
    if (next->isNull()) break;
    {
      json::Fields f{{"next", &from}};
      if (Status st = db::assignField(f[0], *next); !st) return {done.rows, st};
    }
    if (from > hi) break;
    const int64_t to = std::min(hi, from + batch - 1);
    auto r = db::Get().exec("delete from waf_logs where id>=? and id<=? and update_time<=?", from,
                            to, cutoff);
    if (!r) return {done.rows, r.error()};
    done.rows += r->rowsAffected;
  }
  return done;
}

void delLogs(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) return answerErr(res, kAdminOnly);
  const std::string& cutoff = req.body;
  Purged purged = purgeLogsUpTo(cutoff, kPurgeBatch);
  const std::string what = "删除" + cutoff + "以前日志记录";
  if (!purged.status) {
    // The finished steps stay deleted: the trail says how many rows went
    // before the failure, and the answer is the failure.
    if (purged.rows > 0)
      (void)AddAudit(req, "日志",
                     what + "（中途失败，已删除" + std::to_string(purged.rows) + "条）");
    return answerErr(res, purged.status.err());
  }
  if (Status st = AddAudit(req, "日志", what); !st) return answerErr(res, st.err());
  answerRows(res, purged.rows);
}

}  // namespace zelta::vantor::api
