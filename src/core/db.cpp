/*
 * Gives the program its access to MariaDB or MySQL: it parses the connection text, keeps a bounded
 * pool of connections and turns result columns into text cells that can be assigned to record
 * fields. Pool calls expand list arguments, borrow a connection, run a prepared statement and give
 * the connection back, with a retry when an idle connection proves dead. A Conn holds one
 * connection for a series of plain-text statements, and a Cursor streams rows from it. Cursors
 * must go before their Conn, and Conns before the Pool. InitDb creates the shared pool and has to
 * succeed before Get is called.
 */
#include "core/db.h"

#include <mysql.h>
#include <errmsg.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include <sys/socket.h>

#include "core/config.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/time/zone.h"

namespace zelta::db {

// ---- connection text ---------------------------------------------------

namespace {

// Accepts just these eight spellings; anything else fails and leaves `out` unchanged.
Status parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
  } else if (v == "0" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
  } else {
    return fail("invalid bool value: " + v);
  }
  return {};
}

// Durations like "10s", "500ms", "1m", rounded up to whole seconds.
Status parseSeconds(const std::string& v, unsigned& out) {
  // The number is the leading run of digits and dots, so "-5s" stops at once with i == 0 and is
  // refused.
  size_t i = 0;
  while (i < v.size() && (isdigit(static_cast<unsigned char>(v[i])) || v[i] == '.'))
    ++i;
  if (i == 0) return fail("time: invalid duration " + log::quote(v));
  double n = std::atof(v.substr(0, i).c_str());
  std::string unit = v.substr(i);
  double secs;
  if (unit == "s") {
    secs = n;
  } else if (unit == "ms") {
    secs = n / 1000;
  } else if (unit == "m") {
    secs = n * 60;
  } else if (unit == "h") {
    secs = n * 3600;
  } else if (unit.empty() && n == 0) {
    // A bare "0" needs no unit, whereas "10" without one is an error.
    secs = 0;
  } else {
    return fail("time: invalid duration " + log::quote(v));
  }
  // The cast drops the fraction, so 0.999 is added first: "500ms" becomes 1.499 and gives 1, while
  // "10s" becomes 10.999 and stays 10. Rounding 500ms down to 0 would read as "not set" in
  // connect().
  out = static_cast<unsigned>(secs + 0.999);
  return {};
}

// Parameters are applied from left to right, so a repeated key takes its last value. That is how
// the multiStatements=true appended by InitDb overrides an earlier setting.
Status parseParams(std::string_view text, Dsn& d) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view pair = text.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    // After the last pair, pos is set one past the length, which ends the loop.
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return fail("invalid DSN: missing the value of a parameter");
    std::string key(pair.substr(0, eq)), value(pair.substr(eq + 1));
    Status st;
    if (key == "charset") {
      d.charset = value;
    } else if (key == "parseTime") {
      st = parseBool(value, d.parseTime);
    } else if (key == "multiStatements") {
      st = parseBool(value, d.multiStatements);
    } else if (key == "loc") {
      // A value that cannot be decoded is compared as it was written. Only the local zone and UTC
      // are supported; the flag later decides which offset date-time texts carry.
      auto decoded = percentDecode(value, true);
      std::string loc = decoded ? *decoded : value;
      if (loc == "Local") {
        d.utc = false;
      } else if (loc == "UTC" || loc.empty()) {
        d.utc = true;
      } else {
        st = fail("unknown time zone " + loc);
      }
    } else if (key == "timeout") {
      st = parseSeconds(value, d.timeoutSec);
    } else if (key == "readTimeout") {
      st = parseSeconds(value, d.readTimeoutSec);
    } else if (key == "writeTimeout") {
      st = parseSeconds(value, d.writeTimeoutSec);
    }
    // Other parameters are accepted and have no effect here.
    if (!st) return st;
  }
  return {};
}

// Empty parts keep the defaults of Dsn: ":3307" changes only the port, and an empty address
// changes nothing. For a unix address the host field takes the socket path, which connect()
// expects there.
Status parseAddr(const std::string& addr, Dsn& d) {
  if (addr.empty()) return {};
  // The last colon separates the port, so "[2001:db8::1]:3306" yields the bracketed address and
  // 3306; the brackets are then removed.
  size_t colon = addr.rfind(':');
  std::string host = addr, port;
  if (colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!host.empty()) d.host = host;
  if (!port.empty()) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number, so "33x" fails even though from_chars reads the 33.
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535)
      return fail("invalid DSN: invalid port " + log::quote(port));
    d.port = p;
  }
  return {};
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  std::string_view rest = text;
  // The address part starts at the last "@tcp(" (or "@unix("), so the
  // password before it may hold '@', ':' and '/'.
  size_t at = std::string_view::npos;
  // Both markers are tried and the later position wins.
  for (const char* marker : {"@tcp(", "@unix("}) {
    size_t p = text.rfind(marker);
    if (p != std::string_view::npos && (at == std::string_view::npos || p > at)) at = p;
  }
  // A text without credentials starts directly with the network name. `at` is then 0 and there is
  // no '@' to skip below.
  if (at == std::string_view::npos && text.substr(0, 4) == "tcp(") at = 0;
  if (at != std::string_view::npos) {
    std::string_view cred = text.substr(0, at);
    size_t open = text.find('(', at);
    std::string_view afterOpen = text.substr(open + 1);
    size_t close = afterOpen.find(')');
    if (close == std::string_view::npos)
      return fail("invalid DSN: network address not terminated (missing closing brace)");
    // The first colon ends the user name, so further colons belong to the password.
    size_t colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
    d.net = std::string(text.substr(at == 0 ? 0 : at + 1, open - (at == 0 ? 0 : at + 1)));
    if (Status st = parseAddr(std::string(afterOpen.substr(0, close)), d); !st) return st.error();
    rest = afterOpen.substr(close + 1);
    if (rest.empty() || rest[0] != '/')
      return fail("invalid DSN: missing the slash separating the database name");
  } else {
    // No address: [user[:password]@]/database
    size_t slash = text.rfind('/');
    if (slash == std::string_view::npos)
      return fail("invalid DSN: missing the slash separating the database name");
    // In this form the last slash starts the database name and the last '@' before it ends the
    // credentials.
    std::string_view left = text.substr(0, slash);
    size_t a = left.rfind('@');
    if (a != std::string_view::npos) {
      std::string_view cred = left.substr(0, a);
      size_t colon = cred.find(':');
      d.user = std::string(cred.substr(0, colon));
      if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
    } else if (!left.empty()) {
      return fail("invalid DSN: did you forget to escape a param value?");
    }
    rest = text.substr(slash);
  }
  // Both branches leave `rest` starting at the slash, so it can be dropped unseen.
  rest.remove_prefix(1);  // the slash
  size_t q = rest.find('?');
  // Without a '?' q is npos and the rest is the name. An empty name is allowed; connect() then
  // selects no database.
  d.database = std::string(rest.substr(0, q));
  if (q != std::string_view::npos)
    if (Status st = parseParams(rest.substr(q + 1), d); !st) return st.error();
  if (d.net != "tcp" && d.net != "unix") return fail("invalid DSN: unknown network " + d.net);
  return d;
}

// ---- date-time text --------------------------------------------------------

namespace {

// The same, remembered for the last hour asked about: a result of many rows
// holds times of few hours, and mktime costs more than the rest of a row.
// An hour is remembered only when its first and last seconds exist once and
// have the same offset, so no change of offset falls inside it. One read of
// a result keeps one of these (the zone does not change under it).
struct HourOffset {
  // Year -1 matches no real request, because the cache is asked only for years 1 to 9999. The
  // first lookup therefore always misses.
  int year = -1, month = 0, day = 0, hour = 0;
  long offset = 0;
};

// A miss costs three zone lookups, a hit only five comparisons. After a row at 10:05:00, one at
// 10:59:59 on the same day is answered from `h`. An hour that does not qualify leaves the
// previously remembered one in place.
long localOffsetCached(int year, int month, int day, int hour, int minute, int second,
                       HourOffset& h) {
  if (year == h.year && month == h.month && day == h.day && hour == h.hour) return h.offset;
  const long offset = localOffsetOf(year, month, day, hour, minute, second);
  bool firstExact = false, lastExact = false;
  const long first = localOffsetOf(year, month, day, hour, 0, 0, &firstExact);
  const long last = localOffsetOf(year, month, day, hour, 59, 59, &lastExact);
  if (firstExact && lastExact && first == last && first == offset)
    h = HourOffset{year, month, day, hour, offset};
  return offset;
}

// Fills from the right, so 7 with width 2 gives "07". Digits beyond `width` are lost, which is why
// callers check the range first. Returns the position after the last digit and writes no
// terminator.
char* putDigits(char* out, unsigned long v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

// 2024-05-01 10:20:30 with 500000 microseconds in a zone eight hours ahead gives
// "2024-05-01T10:20:30.5+08:00". `hours` may be null, which turns the cache off.
std::string rfc3339Text(int year, int month, int day, int hour, int minute, int second,
                        unsigned long micros, bool utc, HourOffset* hours) {
  // The server's zero date has no counterpart in the calendar, so it becomes this fixed text
  // whatever its time part or the zone.
  if (year == 0 && month == 0 && day == 0) return "0001-01-01T00:00:00Z";
  // Every number has to fit its fixed count of digits for putDigits. Values outside these ranges
  // take the slower snprintf route and bypass the cache.
  const bool plain = year >= 1 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 &&
                     day <= 99 && hour >= 0 && hour <= 99 && minute >= 0 && minute <= 99 &&
                     second >= 0 && second <= 99;
  long offset = 0;
  if (!utc)
    offset = plain && hours ? localOffsetCached(year, month, day, hour, minute, second, *hours)
                            : localOffsetOf(year, month, day, hour, minute, second);
  char buf[64];
  std::string out;
  if (plain) {
    char* o = buf;
    o = putDigits(o, static_cast<unsigned long>(year), 4);
    *o++ = '-';
    o = putDigits(o, static_cast<unsigned long>(month), 2);
    *o++ = '-';
    o = putDigits(o, static_cast<unsigned long>(day), 2);
    *o++ = 'T';
    o = putDigits(o, static_cast<unsigned long>(hour), 2);
    *o++ = ':';
    o = putDigits(o, static_cast<unsigned long>(minute), 2);
    *o++ = ':';
    o = putDigits(o, static_cast<unsigned long>(second), 2);
    out.assign(buf, o);
  } else {
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                          minute, second);
    out.assign(buf, static_cast<size_t>(n));
  }
  if (micros > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lu", micros % 1000000);
    std::string f = frac;
    // Trailing zeros go: 120000 gives ".120000" and ends as ".12". The point stops the loop at the
    // latest.
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  // A local zone with offset zero is written as Z as well.
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // Working on the absolute value keeps hours and minutes positive: -19800 seconds becomes 19800
    // and is written "-05:30".
    long a = offset < 0 ? -offset : offset;
    if (a < 100 * 3600) {
      char* o = buf;
      *o++ = sign;
      o = putDigits(o, static_cast<unsigned long>(a / 3600), 2);
      *o++ = ':';
      o = putDigits(o, static_cast<unsigned long>((a / 60) % 60), 2);
      out.append(buf, o);
    } else {
      std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::string rfc3339(int year, int month, int day, int hour, int minute, int second,
                    unsigned long micros, bool utc) {
  // A single conversion has no result to share an hour with, so no cache is passed.
  return rfc3339Text(year, month, day, hour, minute, second, micros, utc, nullptr);
}

// ---- cell conversions --------------------------------------------------

namespace {
// Used only in error messages; NULL and text share the default.
const char* kindName(Cell::Kind k) {
  switch (k) {
    case Cell::Kind::Int:
      return "integer";
    case Cell::Kind::Real:
      return "float";
    case Cell::Kind::DateTime:
      return "time.Time";
    default:
      return "text";
  }
}
}  // namespace

// Any non-null cell fits a string, since numbers and dates already arrive as text. NULL is
// refused, so a nullable column needs a NullString field.
Status assign(std::string& out, const Cell& c) {
  if (c.isNull()) return fail("converting NULL to string is unsupported");
  out = c.text;
  return {};
}

Status assign(NullString& out, const Cell& c) {
  if (c.isNull()) {
    out = NullString();
  } else {
    out = NullString(c.text);
  }
  return {};
}

// The whole text must be consumed. "1.0" fails, but `out` may already hold the 1, so it should not
// be used after an error.
Status assign(int64_t& out, const Cell& c) {
  if (c.isNull()) return fail("converting NULL to int64 is unsupported");
  const char* b = c.text.data();
  const char* e = b + c.text.size();
  auto [ptr, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || ptr != e)
    return fail("converting driver.Value type " + std::string(kindName(c.kind)) + " (" +
                log::quote(c.text) + ") to a int64: invalid syntax");
  return {};
}

// Goes through the 64-bit version and narrows only after the range check, so `out` changes on
// success alone.
Status assign(int& out, const Cell& c) {
  int64_t v = 0;
  if (Status st = assign(v, c); !st) return st;
  if (v < INT32_MIN || v > INT32_MAX)
    return fail("converting driver.Value type " + std::string(kindName(c.kind)) + " (" +
                log::quote(c.text) + ") to a int: value out of range");
  out = static_cast<int>(v);
  return {};
}

Status assign(bool& out, const Cell& c) {
  if (c.isNull()) return fail("converting NULL to bool is unsupported");
  if (c.text == "1" || c.text == "true") {
    out = true;
  } else if (c.text == "0" || c.text == "false") {
    out = false;
  } else {
    return fail("sql/driver: couldn't convert " + log::quote(c.text) + " into type bool");
  }
  return {};
}

Status assign(double& out, const Cell& c) {
  if (c.isNull()) return fail("converting NULL to float64 is unsupported");
  char* end = nullptr;
  errno = 0;
  out = std::strtod(c.text.c_str(), &end);
  // Empty text needs its own test: strtod then stops at the start, which is also the end.
  if (end != c.text.c_str() + c.text.size() || c.text.empty())
    return fail("converting driver.Value type " + std::string(kindName(c.kind)) + " (" +
                log::quote(c.text) + ") to a float64: invalid syntax");
  return {};
}

// f.kind must name the real type behind f.ptr, because the casts are unchecked. Each case passes
// on to the matching assign and its rules for NULL and bad text.
Status assignField(const json::Field& f, const Cell& c) {
  using json::Kind;
  switch (f.kind) {
    case Kind::String:
      return assign(*static_cast<std::string*>(f.ptr), c);
    case Kind::NullStr:
      return assign(*static_cast<NullString*>(f.ptr), c);
    case Kind::Int64:
      return assign(*static_cast<int64_t*>(f.ptr), c);
    case Kind::Int:
      return assign(*static_cast<int*>(f.ptr), c);
    case Kind::Bool:
      return assign(*static_cast<bool*>(f.ptr), c);
    case Kind::Double:
      return assign(*static_cast<double*>(f.ptr), c);
    // Read through the signed conversion, so accepted values run from 0 to 9223372036854775807.
    case Kind::UInt64: {
      int64_t v = 0;
      if (Status st = assign(v, c); !st) return st;
      if (v < 0)
        return fail("converting driver.Value type " + std::string(kindName(c.kind)) + " (" +
                    log::quote(c.text) + ") to a uint64: invalid syntax");
      *static_cast<uint64_t*>(f.ptr) = static_cast<uint64_t>(v);
      return {};
    }
    case Kind::Raw:
      // A stored JSON text; NULL reads as an empty value, which is written as null.
      static_cast<json::RawJson*>(f.ptr)->text = c.isNull() ? std::string() : c.text;
      return {};
    default:
      return fail(std::string("unsupported Scan, storing driver.Value type ") + kindName(c.kind) +
                  " into a list or record field");
  }
}

// Maps each result column to the position of its field, so the names are compared once per result
// and not once per row. A column without a field is an error; a field without a column is simply
// not filled.
Result<std::vector<size_t>> columnIndex(const json::Fields& fields,
                                        const std::vector<std::string>& names) {
  std::vector<size_t> index;
  index.reserve(names.size());
  for (const auto& name : names) {
    // fields.size() stands for "not found". The loop does not stop at a match, so of two fields
    // with the same column name the last is used.
    size_t found = fields.size();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].column && name == fields[i].column) found = i;
    if (found == fields.size()) return fail("missing destination name " + name + " in record");
    index.push_back(found);
  }
  return index;
}

// `index` must come from columnIndex for these fields and names, as it is used without a range
// check. Fields before a failing column are already written when the error returns.
Status assignRow(const json::Fields& fields, const std::vector<size_t>& index,
                 const std::vector<std::string>& names, const std::vector<Cell>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (Status st = assignField(fields[index[i]], row[i]); !st)
      return fail("sql: Scan error on column index " + std::to_string(i) + ", name \"" + names[i] +
                  "\": " + st.err());
  }
  return {};
}

// ---- placeholder expansion -----------------------------------------------

Result<std::pair<std::string, std::vector<Value>>> expandIn(std::string_view sql,
                                                            const std::vector<Value>& args) {
  // "uid = ? AND id IN (?)" with 1 and the list 7, 8 becomes "uid = ? AND id IN (?, ?)" with the
  // values 1, 7, 8. Afterwards there is one plain value per placeholder, which runStmt and
  // Conn::stream rely on.
  std::string out;
  std::vector<Value> flat;
  size_t argi = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // Inside quotes a '?' is ordinary text. A backslash carries the next character along, so an
    // escaped quote does not end the string; a doubled quote closes and reopens it, with the same
    // outcome.
    if (quote) {
      out += c;
      if (c == '\\' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    if (c != '?') {
      out += c;
      continue;
    }
    if (argi >= args.size()) return fail("sql: expected more arguments for the placeholders");
    const Value& v = args[argi++];
    if (const auto* list = v.asList()) {
      // An empty list would produce "IN ()", which is not valid SQL, so callers have to handle
      // that case themselves.
      if (list->empty()) return fail("empty slice passed to 'in' query");
      for (size_t k = 0; k < list->size(); ++k) {
        out += k ? ", ?" : "?";
        flat.push_back((*list)[k]);
      }
    } else {
      out += '?';
      flat.push_back(v);
    }
  }
  if (argi != args.size())
    return fail("sql: expected " + std::to_string(argi) + " arguments, got " +
                std::to_string(args.size()));
  return std::make_pair(std::move(out), std::move(flat));
}

// ---- the pool -------------------------------------------------------------

namespace {

// These codes mean that the connection itself is lost. They make the pool close it and allow a
// retry; for other errors, such as a syntax error, the connection is kept.
bool isNetworkErrno(unsigned e) {
  return e == CR_CONNECTION_ERROR || e == CR_CONN_HOST_ERROR || e == CR_UNKNOWN_HOST ||
         e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == CR_IPSOCK_ERROR ||
         e == CR_SERVER_LOST_EXTENDED;
}

// Server errors read like "Error 1062 (23000): Duplicate entry ...", while codes 2000 to 2999 come
// from the client library and keep its bare text.
Error errorOf(unsigned code, const char* sqlstate, const char* msg) {
  Error e;
  e.network = isNetworkErrno(code);
  if (code >= 2000 && code < 3000) {
    e.msg = msg;  // client-side: the driver's own text
  } else {
    e.msg = "Error " + std::to_string(code) + " (" + sqlstate + "): " + msg;
  }
  return e;
}

Error connError(MYSQL* m) {
  return errorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}
Error stmtError(MYSQL_STMT* s) {
  return errorOf(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// `reused` tells a connection taken from the idle list, which may have died there, from one just
// opened.
struct Leased {
  MYSQL* m = nullptr;
  bool reused = false;
};

}  // namespace

// `open` counts idle connections, lent ones and those still being set up, and must not exceed
// maxOpen. `mu` guards `open` and `idle`; the slow connect and close calls run outside it so that
// other threads are not held up.
struct Pool::Impl {
  Dsn dsn;
  int maxOpen = 32;
  int maxIdle = 10;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MYSQL*> idle;
  int open = 0;

  // Opens a connection without touching the lock or `open`; the count is the caller's business.
  // Cursor's destructor uses this to get an extra connection even when the pool is full.
  Result<MYSQL*> connect() {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return fail("mysql_init: out of memory");
    const std::string charset = dsn.charset.empty() ? "utf8mb4" : dsn.charset;
    mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
    unsigned connectTimeout = dsn.timeoutSec ? dsn.timeoutSec : 10;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    if (dsn.readTimeoutSec) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &dsn.readTimeoutSec);
    if (dsn.writeTimeoutSec) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &dsn.writeTimeoutSec);
    // Reading files of the client host on the server's request is never wanted.
    unsigned zero = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &zero);
    // A silent reconnect would drop the session's state and hide the loss from withConn, which
    // replaces dead connections itself.
    my_bool reconnect = 0;
    mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
    unsigned long flags = 0;
    if (dsn.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
    // For a unix socket dsn.host holds the path, so it is passed as the socket and the port is
    // left at 0.
    const char* host = dsn.net == "unix" ? "localhost" : dsn.host.c_str();
    const char* socket = dsn.net == "unix" ? dsn.host.c_str() : nullptr;
    if (!mysql_real_connect(m, host, dsn.user.c_str(), dsn.password.c_str(),
                            dsn.database.empty() ? nullptr : dsn.database.c_str(),
                            dsn.net == "unix" ? 0 : dsn.port, socket, flags)) {
      // The error text lives in the handle, so it is copied before the close.
      Error e = connError(m);
      mysql_close(m);
      return e;
    }
    return m;
  }

  // With `fresh` set, idle connections are never handed out, only closed to make room. The call
  // blocks without a time limit while all connections are lent out.
  Result<Leased> acquire(bool fresh) {
    std::unique_lock lk(mu);
    for (;;) {
      if (!fresh && !idle.empty()) {
        // The most recently returned one is taken, as it has had the least time to go stale.
        MYSQL* m = idle.back();
        idle.pop_back();
        return Leased{m, true};
      }
      if (open < maxOpen) {
        // The slot is claimed under the lock, before connecting, so threads arriving together
        // cannot exceed the limit.
        ++open;
        break;
      }
      if (fresh && !idle.empty()) {
        // Make room for a new connection by closing an idle one.
        MYSQL* m = idle.front();
        idle.pop_front();
        // The connection being closed still counts in `open` until the lock is held again. The
        // loop then starts over, because another thread may have changed the pool meanwhile.
        lk.unlock();
        mysql_close(m);
        lk.lock();
        --open;
        continue;
      }
      cv.wait(lk);
    }
    lk.unlock();
    auto m = connect();
    if (!m) {
      std::lock_guard g(mu);
      // The claimed slot is given back and a waiter is woken, or it could sleep on although there
      // is room.
      --open;
      cv.notify_one();
      return m.error();
    }
    return Leased{*m, false};
  }

  // Each successful acquire needs exactly one release. `bad` connections and those beyond maxIdle
  // are closed.
  void release(MYSQL* m, bool bad) {
    std::unique_lock lk(mu);
    if (!bad && static_cast<int>(idle.size()) < maxIdle) {
      idle.push_back(m);
    } else {
      --open;
      lk.unlock();
      mysql_close(m);
      lk.lock();
    }
    // One waiter is enough: the call frees either one idle connection or one slot.
    cv.notify_one();
  }

  // Runs `fn` on a pooled connection. A connection from the pool that turns
  // out dead before anything was sent (the prepare step) is replaced, so a
  // database restart costs no failed request.
  template <class F>
  auto withConn(F&& fn) -> decltype(fn(std::declval<MYSQL*>(), std::declval<bool&>())) {
    // The first two attempts may use idle connections and the third insists on a new one. `fn` can
    // run up to three times, so it has to build its result from scratch on each call.
    for (int attempt = 0;; ++attempt) {
      auto conn = acquire(attempt >= 2);
      if (!conn) return conn.error();
      bool retryable = false;
      auto r = fn(conn->m, retryable);
      bool bad = !r.ok() && r.error().network;
      release(conn->m, bad);
      // Repeats only if the connection was lost, `fn` reported that repeating is harmless, and the
      // connection came from the idle list. A failure on a new connection goes straight to the
      // caller.
      if (bad && retryable && conn->reused && attempt < 2) continue;
      return r;
    }
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes idle connections only. Lent ones belong to their holders, and a Conn refers back to Impl,
// so it must be destroyed earlier.
Pool::~Pool() {
  for (MYSQL* m : impl_->idle)
    mysql_close(m);
}

// Makes no connection yet, so success says nothing about the server being reachable; the first
// statement finds out. The library is initialised once, since that step must not run in several
// threads together.
Result<std::unique_ptr<Pool>> Pool::open(const Dsn& dsn, int maxOpen, int maxIdle) {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  impl->dsn = dsn;
  impl->maxOpen = maxOpen;
  impl->maxIdle = maxIdle;
  return std::unique_ptr<Pool>(new Pool(std::move(impl)));
}

namespace {

// Binds and runs one prepared statement; fills `rows` when it has a result,
// or, with `each`, hands every row to it as it arrives from the server (the
// row's cells are reused between calls) and stops at its first failure.
// How a result column's values are read back: dates and numbers by their
// type, everything else as text.
Cell::Kind cellKindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Cell::Kind::DateTime;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_BIT:
      return Cell::Kind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return Cell::Kind::Real;
    // TIME lands here as well, because it can be a duration and not a moment of the day.
    default:
      return Cell::Kind::Text;
  }
}

// execv passes `res`, queryv `rows` and queryEach `each`; the other outputs stay null. `retryable`
// is set only where a failure comes before any row was handed over and repeating does no harm.
Status runStmt(MYSQL* m, const std::string& sql, const std::vector<Value>& args, bool parseTime,
               bool utc, bool& retryable, Rows* rows, ExecResult* res,
               const RowVisitor* each = nullptr, std::vector<std::string>* eachNames = nullptr) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st) return connError(m);
  // Closes the statement on every return path, which also discards rows that were not fetched.
  struct Closer {
    MYSQL_STMT* s;
    ~Closer() { mysql_stmt_close(s); }
  } closer{st};

  // A read for a visitor sends the statement and its values in one go
  // rather than waiting for the prepare's answer first: one round trip to
  // the server instead of two. expandIn made one value per placeholder.
  const bool direct = each != nullptr;
  if (!direct && mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    retryable = true;
    return stmtError(st);
  }
  // Without a prepare step the server has not counted the placeholders yet, so the count comes
  // from the values.
  unsigned long nparams = direct ? args.size() : mysql_stmt_param_count(st);
  if (nparams != args.size())
    return fail("sql: expected " + std::to_string(nparams) + " arguments, got " +
                std::to_string(args.size()));
  std::vector<MYSQL_BIND> pb(nparams);
  std::vector<unsigned long> plen(nparams);
  for (size_t i = 0; i < nparams; ++i) {
    MYSQL_BIND& b = pb[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = args[i];
    // The bindings point into `args` and `plen`, so both must stay unchanged until the statement
    // has run. The casts only satisfy the non-const fields of the C interface.
    if (const int64_t* iv = v.asInt()) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(iv);
    } else if (const double* dv = v.asDouble()) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(dv);
    } else if (const std::string* sv = v.asText()) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(sv->data());
      plen[i] = sv->size();
      b.buffer_length = sv->size();
      b.length = &plen[i];
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (direct) {
    // The number of parameters normally comes from the prepare. Here it must be set before
    // binding, or the library would not know how many bindings to read.
    unsigned int prebound = static_cast<unsigned int>(nparams);
    if (mysql_stmt_attr_set(st, STMT_ATTR_PREBIND_PARAMS, &prebound) != 0) return stmtError(st);
  }
  if (nparams && mysql_stmt_bind_param(st, pb.data()) != 0) return stmtError(st);
  if (direct) {
    if (mariadb_stmt_execute_direct(st, sql.data(), sql.size()) != 0) {
      // Nothing was read yet: a dead pooled connection is replaced as above.
      retryable = true;
      return stmtError(st);
    }
  } else if (mysql_stmt_execute(st) != 0) {
    return stmtError(st);
  }

  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  // No metadata means a statement without a result set, such as an INSERT; only its counters are
  // of interest.
  if (!meta) {
    if (res) {
      res->lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(st));
      res->rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    }
    return {};
  }
  struct MetaFree {
    MYSQL_RES* r;
    ~MetaFree() { mysql_free_result(r); }
  } metaFree{meta};

  unsigned ncols = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> rb(ncols);
  std::vector<unsigned long> len(ncols);
  std::vector<my_bool> isNull(ncols), err(ncols);
  std::vector<std::vector<char>> bufs(ncols);
  std::vector<MYSQL_TIME> times(ncols);
  std::vector<Cell::Kind> kinds(ncols);
  std::vector<std::string> ownNames;
  // The visitor is always given a list of names, so a local one steps in when the caller wants
  // none.
  if (each && !eachNames) eachNames = &ownNames;
  std::vector<std::string>* names = rows ? &rows->names : each ? eachNames : nullptr;
  if (names) {
    names->clear();
    for (unsigned i = 0; i < ncols; ++i)
      names->emplace_back(fields[i].name);
  }
  for (unsigned i = 0; i < ncols; ++i) {
    MYSQL_BIND& b = rb[i];
    std::memset(&b, 0, sizeof b);
    b.length = &len[i];
    b.is_null = &isNull[i];
    b.error = &err[i];
    kinds[i] = cellKindOf(fields[i].type);
    if (kinds[i] == Cell::Kind::DateTime) {
      // DATE, DATETIME and TIMESTAMP are all read into a MYSQL_TIME; a plain DATE has zeros in its
      // time part.
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times[i];
      b.buffer_length = sizeof(MYSQL_TIME);
      continue;
    }
    // Everything else arrives as text; the driver converts numbers.
    bufs[i].resize(64);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
  }
  if (mysql_stmt_bind_result(st, rb.data()) != 0) return stmtError(st);
  // A visitor takes the rows as they arrive, so its work overlaps the
  // server's; the rows are not held twice.
  if (!each && mysql_stmt_store_result(st) != 0) return stmtError(st);
  std::vector<Cell> reused(each ? ncols : 0);
  HourOffset hours;
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is a failure. A truncated column is reported with a different code, passes on, and is
    // handled by the length check below.
    if (rc == 1) return stmtError(st);
    std::vector<Cell> fresh(each ? 0 : ncols);
    std::vector<Cell>& row = each ? reused : fresh;
    for (unsigned i = 0; i < ncols; ++i) {
      Cell& c = row[i];
      // Tested first, because the buffers still hold the previous row's value. The text is cleared
      // as the cell itself may be reused.
      if (isNull[i]) {
        c.kind = Cell::Kind::Null;
        c.text.clear();
        continue;
      }
      c.kind = kinds[i];
      if (kinds[i] == Cell::Kind::DateTime) {
        const MYSQL_TIME& t = times[i];
        if (parseTime) {
          c.text = rfc3339Text(static_cast<int>(t.year), static_cast<int>(t.month),
                               static_cast<int>(t.day), static_cast<int>(t.hour),
                               static_cast<int>(t.minute), static_cast<int>(t.second),
                               t.second_part, utc, &hours);
        } else {
          char b[40];
          int n = fields[i].type == MYSQL_TYPE_DATE || fields[i].type == MYSQL_TYPE_NEWDATE
                      ? std::snprintf(b, sizeof b, "%04u-%02u-%02u", t.year, t.month, t.day)
                      : std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month,
                                      t.day, t.hour, t.minute, t.second);
          c.text.assign(b, static_cast<size_t>(n));
          // Cuts the fraction to the column's precision: for DATETIME(3), 123000 gives ".123000",
          // of which the first four characters, ".123", are kept.
          if (fields[i].decimals > 0 && fields[i].decimals <= 6 &&
              fields[i].type != MYSQL_TYPE_DATE) {
            std::snprintf(b, sizeof b, ".%06lu", t.second_part);
            c.text.append(b, 1 + fields[i].decimals);
          }
        }
        continue;
      }
      // len[i] is the full length of the value even when only 64 bytes were copied, so a 200-byte
      // text shows up here. A value of exactly 64 bytes fits.
      if (len[i] > bufs[i].size()) {
        // Longer than the first guess: fetch this column again whole.
        std::vector<char> big(len[i]);
        MYSQL_BIND b2;
        std::memset(&b2, 0, sizeof b2);
        b2.buffer_type = MYSQL_TYPE_STRING;
        b2.buffer = big.data();
        b2.buffer_length = big.size();
        unsigned long l2 = 0;
        b2.length = &l2;
        if (mysql_stmt_fetch_column(st, &b2, i, 0) != 0) return stmtError(st);
        c.text.assign(big.data(), std::min<unsigned long>(l2, big.size()));
      } else {
        c.text.assign(bufs[i].data(), len[i]);
      }
    }
    if (each) {
      // Leaving early is fine: the statement's closer drops the remaining rows.
      if (Status took = (*each)(*eachNames, row); !took) return took;
    } else if (rows) {
      rows->rows.push_back(std::move(row));
    }
  }
  return {};
}

}  // namespace

// The arguments are checked before a connection is borrowed, so a wrong count or an empty list
// costs no trip to the server.
Result<ExecResult> Pool::execv(std::string_view sql, const std::vector<Value>& args) {
  auto ex = expandIn(sql, args);
  if (!ex) return ex.error();
  return impl_->withConn([&](MYSQL* m, bool& retryable) -> Result<ExecResult> {
    ExecResult res;
    Status st = runStmt(m, ex->first, ex->second, impl_->dsn.parseTime, impl_->dsn.utc, retryable,
                        nullptr, &res);
    if (!st) return st.error();
    return res;
  });
}

Result<Rows> Pool::queryv(std::string_view sql, const std::vector<Value>& args) {
  auto ex = expandIn(sql, args);
  if (!ex) return ex.error();
  return impl_->withConn([&](MYSQL* m, bool& retryable) -> Result<Rows> {
    // Created inside the callback so that a repeated attempt starts with an empty result. The
    // whole result is held in memory; queryEach avoids that.
    Rows rows;
    Status st = runStmt(m, ex->first, ex->second, impl_->dsn.parseTime, impl_->dsn.utc, retryable,
                        &rows, nullptr);
    if (!st) return st.error();
    return rows;
  });
}

// `names` is filled before the first row and also when there are no rows. The connection stays
// lent while the visitor runs, so a visitor that queries the same pool needs a second one and may
// wait if none is free. A retry happens only before the first row, so no row is delivered twice.
Status Pool::queryEach(std::string_view sql, const std::vector<Value>& args, const RowVisitor& each,
                       std::vector<std::string>* names) {
  auto ex = expandIn(sql, args);
  if (!ex) return ex.error();
  auto r = impl_->withConn([&](MYSQL* m, bool& retryable) -> Result<int> {
    Status st = runStmt(m, ex->first, ex->second, impl_->dsn.parseTime, impl_->dsn.utc, retryable,
                        nullptr, nullptr, &each, names);
    if (!st) return st.error();
    return 0;
  });
  if (!r) return r.error();
  return {};
}

// Several statements in one text need multiStatements in the DSN. The retry flag is left alone on
// purpose of safety: part of a batch may have run already, so it is not repeated.
Status Pool::execBatch(std::string_view sql) {
  auto r = impl_->withConn([&](MYSQL* m, bool&) -> Result<int> {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return connError(m);
    // Walk every result so the connection is clean for the next user.
    for (;;) {
      if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
      int next = mysql_next_result(m);
      // -1 means no further result, 0 that another follows, and a positive value that the next
      // statement failed.
      if (next == -1) break;
      if (next > 0) return connError(m);
    }
    return 0;
  });
  if (!r) return r.error();
  return {};
}

// ---- one held connection ---------------------------------------------------

Result<std::unique_ptr<Conn>> Pool::take() {
  // A dead idle connection is found by a cheap ping, so the holder's first
  // statement does not fail for it.
  for (int attempt = 0;; ++attempt) {
    // Two idle connections may turn out dead; the third attempt opens a new one, which needs no
    // ping and ends the loop.
    auto c = impl_->acquire(attempt >= 2);
    if (!c) return c.error();
    if (!c->reused || mysql_ping(c->m) == 0) return std::unique_ptr<Conn>(new Conn(*impl_, c->m));
    // Releasing as bad closes the connection and frees its slot for the next attempt.
    impl_->release(c->m, true);
  }
}

// Gives the connection back to the pool, which closes it if it was marked broken.
Conn::~Conn() {
  pool_.release(static_cast<MYSQL*>(m_), broken_);
}

bool Conn::utcTimes() const {
  return pool_.dsn.utc;
}

// Must be called right after the failing library call, since it reads the handle's latest error.
// Only a network error marks the connection as broken.
Error Conn::fault() {
  MYSQL* m = static_cast<MYSQL*>(m_);
  Error e = connError(m);
  if (e.network) broken_ = true;
  return e;
}

namespace {

// Builds the SQL type name from the protocol type and the column's flags. Character set 63 is the
// binary one, and it alone separates BLOB from TEXT and VARBINARY from VARCHAR, which share their
// type codes.
std::string typeNameOf(const MYSQL_FIELD& f) {
  const bool un = (f.flags & UNSIGNED_FLAG) != 0;
  const bool bin = f.charsetnr == 63;
  auto intName = [un](const char* n) { return un ? std::string("UNSIGNED ") + n : std::string(n); };
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return intName("TINYINT");
    case MYSQL_TYPE_SHORT:
      return intName("SMALLINT");
    case MYSQL_TYPE_INT24:
      return intName("MEDIUMINT");
    case MYSQL_TYPE_LONG:
      return intName("INT");
    case MYSQL_TYPE_LONGLONG:
      return intName("BIGINT");
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_STRING:
      // ENUM and SET columns are sent as strings, so the flags are checked before the plain string
      // names.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return bin ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return bin ? "BLOB" : "TEXT";
    default:
      return "UNKNOWN";
  }
}

// Walks the remaining results of a multi-statement request so the connection
// is clean for its next statement; the first failing statement's error.
Status drainResults(MYSQL* m) {
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
    int next = mysql_next_result(m);
    if (next == -1) return {};
    if (next > 0) return connError(m);
  }
}

}  // namespace

// Uses the text protocol and loads the whole result. Cells are either NULL or Text, so dates and
// numbers stay as the server wrote them. Only the first result's rows are returned.
Result<Rows> Conn::query(std::string_view sql) {
  MYSQL* m = static_cast<MYSQL*>(m_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fault();
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) {
    // A null result has two meanings: with columns announced, reading failed; with none, the
    // statement simply gives no rows.
    if (mysql_field_count(m) != 0) return fault();
    return Rows{};
  }
  Rows out;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; ++i)
    out.names.emplace_back(fields[i].name);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    auto& cells = out.rows.emplace_back(n);
    for (unsigned i = 0; i < n; ++i) {
      // A cell left at its initial state stands for NULL; an empty string gets kind Text.
      if (!row[i]) continue;
      cells[i].kind = Cell::Kind::Text;
      cells[i].text.assign(row[i], len[i]);
    }
  }
  mysql_free_result(res);
  if (Status st = drainResults(m); !st) return st.error();
  return out;
}

Status Conn::exec(std::string_view sql) {
  MYSQL* m = static_cast<MYSQL*>(m_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fault();
  if (Status st = drainResults(m); !st) {
    // The error from drainResults did not pass through fault(), so the mark is set here.
    if (st.error().network) broken_ = true;
    return st;
  }
  return {};
}

// Rows stay with the server until they are fetched, which keeps memory low for large results. The
// connection can take no other statement until the cursor has reached its end.
Result<std::unique_ptr<Cursor>> Conn::stream(std::string_view sql) {
  MYSQL* m = static_cast<MYSQL*>(m_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fault();
  MYSQL_RES* res = mysql_use_result(m);
  if (!res) {
    if (mysql_field_count(m) != 0) return fault();
    return fail("sql: statement gives no rows");
  }
  return std::unique_ptr<Cursor>(new Cursor(*this, res));
}

// The streaming read uses plain text statements, so values are written into the SQL as literals: 7
// stays 7, and a text is escaped and put in quotes. The walk over quotes mirrors expandIn, so both
// agree on which '?' is a placeholder.
Result<std::unique_ptr<Cursor>> Conn::stream(std::string_view sql, const std::vector<Value>& args) {
  auto ex = expandIn(sql, args);
  if (!ex) return ex.error();
  MYSQL* m = static_cast<MYSQL*>(m_);
  // expandIn left exactly one `?` outside quotes per value, in order.
  std::string text;
  text.reserve(ex->first.size() + 16 * ex->second.size());
  size_t argi = 0;
  char quote = 0;
  const std::string& q = ex->first;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (quote) {
      text += c;
      if (c == '\\' && i + 1 < q.size())
        text += q[++i];
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c != '?') {
      text += c;
      continue;
    }
    const Value& v = ex->second[argi++];
    if (const int64_t* iv = v.asInt()) {
      text += std::to_string(*iv);
    } else if (const double* dv = v.asDouble()) {
      char b[32];
      // 17 significant digits are enough to restore any double exactly, and the longest such text
      // fits into 32 bytes.
      text.append(b, static_cast<size_t>(std::snprintf(b, sizeof b, "%.17g", *dv)));
    } else if (const std::string* sv = v.asText()) {
      // The connection's own escaping follows its character set and the
      // server's NO_BACKSLASH_ESCAPES mode.
      std::string esc(sv->size() * 2 + 1, '\0');
      unsigned long n = mysql_real_escape_string(m, esc.data(), sv->data(), sv->size());
      if (n == static_cast<unsigned long>(-1)) return fail("sql: cannot escape a value");
      text += '\'';
      text.append(esc, 0, n);
      text += '\'';
    } else {
      text += "NULL";
    }
  }
  return stream(text);
}

// Takes over `res`, which the destructor frees. Column names and kinds are copied here, so they
// are available before the first row.
Cursor::Cursor(Conn& conn, void* res) : conn_(conn), res_(res) {
  auto* r = static_cast<MYSQL_RES*>(res);
  unsigned n = mysql_num_fields(r);
  MYSQL_FIELD* fields = mysql_fetch_fields(r);
  for (unsigned i = 0; i < n; ++i) {
    columns_.push_back(Column{fields[i].name, typeNameOf(fields[i]),
                              (fields[i].flags & UNSIGNED_FLAG) != 0, fields[i].charsetnr == 63});
    kinds_.push_back(cellKindOf(fields[i].type));
  }
}

// Returns a copy that stays valid after next(), unlike the driver's row buffer. With parseTime
// set, dates get the same form as in Pool queries: "2024-05-01 10:20:30.5" splits into its six
// parts and 500000 microseconds.
Cell Cursor::bufferedCell(size_t i) const {
  Cell c;
  if (isNull(i)) return c;
  c.kind = kinds_[i];
  c.text.assign(cell(i));
  if (c.kind != Cell::Kind::DateTime || !conn_.pool_.dsn.parseTime) return c;
  // The server's text "YYYY-MM-DD[ hh:mm:ss[.ffffff]]" into the form the
  // prepared-statement read builds from the same value.
  int part[6] = {0, 0, 0, 0, 0, 0};
  unsigned long micros = 0;
  const std::string& t = c.text;
  size_t p = 0;
  for (int k = 0; k < 6 && p < t.size(); ++k) {
    int v = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9')
      v = v * 10 + (t[p++] - '0');
    part[k] = v;
    // The point is left in place, as it tells the code below that a fraction follows. A date
    // without a time ends early and keeps zeros for the rest.
    if (p < t.size() && t[p] != '.') ++p;  // the separator
  }
  if (p < t.size() && t[p] == '.') {
    int digits = 0;
    for (++p; p < t.size() && digits < 6 && t[p] >= '0' && t[p] <= '9'; ++p, ++digits)
      micros = micros * 10 + static_cast<unsigned long>(t[p] - '0');
    // Scales a short fraction to microseconds: ".5" is read as 5 and becomes 500000.
    for (; digits < 6; ++digits)
      micros *= 10;
  }
  c.text =
      rfc3339(part[0], part[1], part[2], part[3], part[4], part[5], micros, conn_.pool_.dsn.utc);
  return c;
}

// Returns true for each row, false at the end and an error if the read broke off. After the end or
// an error, further calls return false without asking the driver.
Result<bool> Cursor::next() {
  if (done_) return false;
  auto* r = static_cast<MYSQL_RES*>(res_);
  MYSQL_ROW row = mysql_fetch_row(r);
  if (!row) {
    done_ = true;
    MYSQL* m = static_cast<MYSQL*>(conn_.m_);
    // A null row can mean the end or a failure, and only the error number tells them apart.
    if (mysql_errno(m) != 0) {
      // A read that broke off leaves the connection in an unknown state.
      conn_.broken_ = true;
      return connError(m);
    }
    return false;
  }
  row_ = row;
  // The lengths belong to the row just fetched, so they must be read after it; the next fetch
  // replaces both.
  lengths_ = mysql_fetch_lengths(r);
  return true;
}

Cursor::~Cursor() {
  auto* r = static_cast<MYSQL_RES*>(res_);
  if (!done_) {
    // Freeing an unfinished result reads every remaining row from the
    // server; stopping the statement on a connection of its own ends that at
    // once. The connection is closed rather than reused.
    MYSQL* m = static_cast<MYSQL*>(conn_.m_);
    // Opened outside the pool's count, so it works even when every slot is taken, and closed again
    // right away.
    auto killer = conn_.pool_.connect();
    if (killer) {
      std::string kill = "KILL QUERY " + std::to_string(mysql_thread_id(m));
      (void)mysql_real_query(*killer, kill.data(), kill.size());
      mysql_close(*killer);
    } else {
      // With no second connection to be had, shutting the socket makes the pending read below end
      // instead of running through all the rows.
      my_socket fd = mysql_get_socket(m);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    conn_.broken_ = true;
  }
  // Comes last: freeing earlier would read the whole remainder before the statement could be
  // stopped.
  mysql_free_result(r);
}

// ---- process-wide pool -------------------------------------------------------

namespace {
// Set by InitDb; Get dereferences it without a check.
std::unique_ptr<Pool> g_pool;

constexpr const char* kUpgradeBatch =
    "ALTER TABLE waf_cdn ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_certs ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_logs ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_ml ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_rules ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_sites ADD uid INT NOT NULL DEFAULT 1 AFTER id;";

// Indexes that keep the log listing, the search and the dashboard figures
// off full scans of a log table of tens of millions of rows. Each is its own
// request: an index that exists already fails alone ("Duplicate key name")
// and the others are still added. INPLACE with LOCK=NONE keeps the engine
// writing logs while a large table is indexed.
constexpr const char* kIndexUpgrades[] = {
    "ALTER TABLE waf_logs ADD INDEX idx_time_ip_rule (update_time, ip, rule_id), "
    "ALGORITHM=INPLACE, LOCK=NONE",
    "ALTER TABLE waf_logs ADD INDEX idx_uid_time_ip_rule (uid, update_time, ip, rule_id), "
    "ALGORITHM=INPLACE, LOCK=NONE",
    "ALTER TABLE waf_logs ADD INDEX idx_host (host), ALGORITHM=INPLACE, LOCK=NONE",
};
}  // namespace

// Makes the text match literally in a LIKE pattern: 50%_a becomes 50\%\_a. Quotes are left alone,
// so the result still has to be passed as a bound value.
std::string SqlLikeEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Needs the configuration from InitConf. The shared pool is set before the upgrades, which run on
// every start and whose failures are ignored, since on a current schema they are expected.
Status InitDb() {
  auto dsn = ParseDsn(GetConf().DSN + "&multiStatements=true");
  if (!dsn) return dsn.error();
  auto pool = Pool::open(*dsn, 32, 10);
  if (!pool) return pool.error();
  g_pool = std::move(*pool);
  // Brings installations from before owner ids up to date; on a current
  // schema the first statement fails and the server stops the batch there.
  (void)g_pool->execBatch(kUpgradeBatch);
  // One call per statement, so the failure of one index does not keep the next from being tried.
  for (const char* sql : kIndexUpgrades)
    (void)g_pool->execBatch(sql);
  return {};
}

// Valid only after InitDb has returned success.
Pool& Get() {
  return *g_pool;
}

}  // namespace zelta::db
