// The connection text: `user:password@tcp(host:port)/database?name=value&...`.

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

#include "core/db.h"
#include "core/log.h"
#include "core/strings.h"

namespace zelta::db {

namespace {

// Just these spellings count; others, such as "yes" or an empty value, fail and leave `out` as it
// was.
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
  // Splits the text into a leading number and one unit. "1m30s" is refused because its unit reads
  // "m30s", and "-5s" because it does not start with a digit or a dot.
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
    secs = 0;
  } else {
    return fail("time: invalid duration " + log::quote(v));
  }
  // Adding 0.999 before the cut rounds up: 500ms is 0.5, then 1.499, then 1, while 10s stays 10.
  // Plain truncation would turn 500ms into 0, which stands for the default time-out.
  out = static_cast<unsigned>(secs + 0.999);
  return {};
}

// Applies the pairs from left to right, so a repeated name takes its last value, and stops at the
// first bad one. Fields set before that keep their new values, but ParseDsn then returns only the
// error.
Status parseParams(std::string_view text, Dsn& d) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view pair = text.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    // After the last pair, pos goes one past the size, which ends the loop. Empty pairs, as in
    // "a=1&&b=2" or after a final '&', are skipped.
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return fail("invalid DSN: missing the value of a parameter");
    // The first '=' splits the pair, so a value may itself contain '='.
    std::string key(pair.substr(0, eq)), value(pair.substr(eq + 1));
    Status st;
    if (key == "charset") {
      d.charset = value;
    } else if (key == "parseTime") {
      st = parseBool(value, d.parseTime);
    } else if (key == "multiStatements") {
      st = parseBool(value, d.multiStatements);
    } else if (key == "loc") {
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

// Parts that are absent keep the defaults in Dsn: ":3307" changes just the port, "db" just the
// host. For a unix address the path ends up in host.
Status parseAddr(const std::string& addr, Dsn& d) {
  if (addr.empty()) return {};
  // The last colon is the one before the port, so "[::1]:3307" splits into "[::1]" and "3307"; the
  // brackets are then removed.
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
    // from_chars stops quietly at the first character that is not a digit, so the end pointer is
    // compared too; without that "33x" would pass as 33.
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535)
      return fail("invalid DSN: invalid port " + log::quote(port));
    d.port = p;
  }
  return {};
}

}  // namespace

// Finds the address first, then cuts the credentials before it and the database and parameters
// after it. Both branches leave `rest` starting at the slash.
Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  std::string_view rest = text;
  // The address part starts at the last "@tcp(" (or "@unix("), so the
  // password before it may hold '@', ':' and '/'.
  size_t at = std::string_view::npos;
  for (const char* marker : {"@tcp(", "@unix("}) {
    size_t p = text.rfind(marker);
    // npos is the largest size_t, so p > at can't hold while nothing has been found; the first
    // match needs its own test.
    if (p != std::string_view::npos && (at == std::string_view::npos || p > at)) at = p;
  }
  // Without credentials there is no '@', so position 0 is the start of the network name itself.
  if (at == std::string_view::npos && text.substr(0, 4) == "tcp(") at = 0;
  if (at != std::string_view::npos) {
    std::string_view cred = text.substr(0, at);
    size_t open = text.find('(', at);
    std::string_view afterOpen = text.substr(open + 1);
    size_t close = afterOpen.find(')');
    if (close == std::string_view::npos)
      return fail("invalid DSN: network address not terminated (missing closing brace)");
    // The first colon ends the user name, so the password may contain colons but the user name may
    // not: "app:p:w" gives "app" and "p:w".
    size_t colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
    // Steps over the '@' unless the address opens the text. In "app:pw@tcp(db:3307)/shop", at is 6
    // and open is 10, so three characters from 7 give "tcp".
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
    std::string_view left = text.substr(0, slash);
    // The last '@' before the slash ends the credentials, so a password may contain '@' here as
    // well.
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
  rest.remove_prefix(1);  // the slash
  size_t q = rest.find('?');
  // With no '?', q is npos and substr takes everything left as the database name, which may be
  // empty.
  d.database = std::string(rest.substr(0, q));
  if (q != std::string_view::npos)
    if (Status st = parseParams(rest.substr(q + 1), d); !st) return st.error();
  if (d.net != "tcp" && d.net != "unix") return fail("invalid DSN: unknown network " + d.net);
  return d;
}

}  // namespace zelta::db
