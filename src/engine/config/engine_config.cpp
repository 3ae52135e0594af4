/*
 * Builds the engine's settings from conf/zelta.conf, with gaps filled from the console's
 * config.json and the machine's name. parseEngineConfig splits the text into lines, finds each key
 * in the table of keys() and lets that key's setter check and store the value. A setter returns
 * only a reason, to which the parser adds the line number. loadEngineConfig does the file reading
 * around it and fills the gaps last, so a value in zelta.conf wins.
 */
#include "engine/config/engine_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/config.h"
#include "engine/addr/ip_address.h"

namespace zelta::engine {

namespace {

// Long enough for any real time-out, short enough that adding it to a
// steady_clock time point (nanoseconds in 64 bits) can never overflow.
constexpr Millis kLongestDuration = std::chrono::hours(24 * 365);

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front()))
    s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

// `s` in double quotes, with quotes, backslashes and control bytes escaped,
// so that an error line shows exactly what the file holds.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not pass as control bytes; UTF-8 text is shown as it
  // is. A tab becomes \x09.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Digits only, into a 64-bit value; nothing when empty or too large.
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked: 18446744073709551615 is accepted, and one more fails in the
    // addition.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v))
      return std::nullopt;
  }
  return v;
}

// Whether two addresses would claim the same socket.
bool overlaps(const HostPort& a, const HostPort& b) {
  return a.port == b.port && (a.host.empty() || b.host.empty() || a.host == b.host);
}

// One key of the file: how its value is read into the record. A setter gives
// back the reason for a bad value, or nothing.
using Setter = std::function<std::optional<std::string>(EngineConfig&, std::string_view)>;
struct Key {
  const char* name;
  Setter set;
};

// Takes any value, including an empty one, which replaces the default.
Setter text(std::string EngineConfig::*m) {
  return [m](EngineConfig& c, std::string_view v) -> std::optional<std::string> {
    c.*m = std::string(v);
    return std::nullopt;
  };
}

// The lambda keeps only the pointer `key`, so the name must outlive it; the table passes string
// literals.
Setter nonEmptyText(const char* key, std::string EngineConfig::*m) {
  return [key, m](EngineConfig& c, std::string_view v) -> std::optional<std::string> {
    if (v.empty()) return std::string(key) + " must not be empty";
    c.*m = std::string(v);
    return std::nullopt;
  };
}

// The parsed form serves only as a check. The text itself is stored, so whoever needs host and
// port parses it again, as the socket check in parseEngineConfig does.
Setter address(const char* key, std::string EngineConfig::*m, bool emptyAllowed, bool hostNeeded) {
  return [=](EngineConfig& c, std::string_view v) -> std::optional<std::string> {
    if (v.empty()) {
      if (!emptyAllowed) return std::string(key) + " must not be empty";
      c.*m = "";
      return std::nullopt;
    }
    auto hp = parseHostPort(v);
    if (!hp) return "bad address " + quote(v) + " for " + key + ": " + hp.err();
    // ":9000" parses well but names no host to connect to, so a key with `hostNeeded` refuses it.
    if (hostNeeded && hp->host.empty())
      return "bad address " + quote(v) + " for " + key + ": a host is needed";
    c.*m = std::string(v);
    return std::nullopt;
  };
}

// With `zeroAllowed` false, "0", "0s" and "0ms" are all refused.
Setter duration(const char* key, Millis EngineConfig::*m, bool zeroAllowed) {
  return [=](EngineConfig& c, std::string_view v) -> std::optional<std::string> {
    auto d = parseDuration(v);
    if (!d) return "bad duration " + quote(v) + " for " + key;
    if (!zeroAllowed && d->count() == 0)
      return "bad duration " + quote(v) + " for " + key + ": must be more than 0";
    c.*m = *d;
    return std::nullopt;
  };
}

Setter size(const char* key, std::uint64_t EngineConfig::*m, std::uint64_t least) {
  return [=](EngineConfig& c, std::string_view v) -> std::optional<std::string> {
    auto n = parseSize(v);
    if (!n) return "bad size " + quote(v) + " for " + key;
    // Zero is left to the next test, which has its own message. With `least` 1024, 512 gives "at
    // least 1024" and 0 gives "must be more than 0"; with `least` 0 every size passes.
    if (*n != 0 && *n < least)
      return "bad size " + quote(v) + " for " + key + ": at least " + std::to_string(least);
    if (*n == 0 && least > 0)
      return "bad size " + quote(v) + " for " + key + ": must be more than 0";
    c.*m = *n;
    return std::nullopt;
  };
}

Setter count(const char* key, unsigned EngineConfig::*m, unsigned least, unsigned most) {
  return [=](EngineConfig& c, std::string_view v) -> std::optional<std::string> {
    auto n = parseDigits(v);
    if (!n) return "bad number " + quote(v) + " for " + key;
    // The range is checked on the 64-bit value, before the cast: 4294967297 is refused here
    // instead of wrapping to 1.
    if (*n < least || *n > most)
      return "bad number " + quote(v) + " for " + key + ": must be " + std::to_string(least) +
             " to " + std::to_string(most);
    c.*m = static_cast<unsigned>(*n);
    return std::nullopt;
  };
}

// Empty passes, which for acme_url means that loadEngineConfig works it out.
Setter url(const char* key, std::string EngineConfig::*m) {
  return [=](EngineConfig& c, std::string_view v) -> std::optional<std::string> {
    auto after = [&](std::string_view prefix) {
      return v.size() > prefix.size() && v.substr(0, prefix.size()) == prefix;
    };
    if (!v.empty() && !after("http://") && !after("https://"))
      return "bad URL " + quote(v) + " for " + key + ": must start with http:// or https://";
    c.*m = std::string(v);
    return std::nullopt;
  };
}

const std::vector<Key>& keys() {
  using C = EngineConfig;
  // Built on the first call and shared afterwards. A key missing from this table is an error in
  // the file, so a new setting needs a row here; the order of rows has no effect.
  static const std::vector<Key> k = {
      {"listen_http", address("listen_http", &C::listenHttp, true, false)},
      {"listen_https", address("listen_https", &C::listenHttps, true, false)},
      {"admin", address("admin", &C::admin, false, false)},
      {"dsn", text(&C::dsn)},
      {"threads", count("threads", &C::threads, 0, 1024)},
      {"max_connections", count("max_connections", &C::maxConnections, 1, 10'000'000)},
      {"client_header_buffer", size("client_header_buffer", &C::clientHeaderBuffer, 1024)},
      {"client_max_body_size", size("client_max_body_size", &C::clientMaxBodySize, 0)},
      {"client_header_timeout", duration("client_header_timeout", &C::clientHeaderTimeout, false)},
      {"client_body_timeout", duration("client_body_timeout", &C::clientBodyTimeout, false)},
      {"keepalive_timeout", duration("keepalive_timeout", &C::keepaliveTimeout, true)},
      {"send_timeout", duration("send_timeout", &C::sendTimeout, false)},
      {"upstream_connect_timeout",
       duration("upstream_connect_timeout", &C::upstreamConnectTimeout, false)},
      {"upstream_read_timeout", duration("upstream_read_timeout", &C::upstreamReadTimeout, false)},
      {"upstream_send_timeout", duration("upstream_send_timeout", &C::upstreamSendTimeout, false)},
      {"upstream_keepalive", count("upstream_keepalive", &C::upstreamKeepalive, 0, 100'000)},
      {"upstream_keepalive_timeout",
       duration("upstream_keepalive_timeout", &C::upstreamKeepaliveTimeout, false)},
      {"upstream_max_fails", count("upstream_max_fails", &C::upstreamMaxFails, 0, 1000)},
      {"upstream_fail_timeout", duration("upstream_fail_timeout", &C::upstreamFailTimeout, false)},
      {"shutdown_grace", duration("shutdown_grace", &C::shutdownGrace, true)},
      {"poll_interval", duration("poll_interval", &C::pollInterval, false)},
      {"stats_interval", duration("stats_interval", &C::statsInterval, false)},
      {"node_name", text(&C::nodeName)},
      {"error_log", text(&C::errorLog)},
      {"access_log", text(&C::accessLog)},
      {"pid_file", nonEmptyText("pid_file", &C::pidFile)},
      {"acme_url", url("acme_url", &C::acmeUrl)},
      {"acme_ca_file", nonEmptyText("acme_ca_file", &C::acmeCaFile)},
      {"acme_webroot", nonEmptyText("acme_webroot", &C::acmeWebroot)},
      {"acme_failure_ttl", duration("acme_failure_ttl", &C::acmeFailureTtl, true)},
      {"tessel_addr", address("tessel_addr", &C::tesselAddr, false, true)},
      {"inspect_body_limit", size("inspect_body_limit", &C::inspectBodyLimit, 0)},
      {"rule_budget", duration("rule_budget", &C::ruleBudget, false)},
      {"geoip_db", text(&C::geoipDb)},
      {"attack_log_queue", count("attack_log_queue", &C::attackLogQueue, 1, 10'000'000)},
      {"ban_threshold", count("ban_threshold", &C::banThreshold, 0, 1'000'000)},
      {"ban_window", duration("ban_window", &C::banWindow, false)},
      {"ban_time", duration("ban_time", &C::banTime, false)},
      {"pass_secret", text(&C::passSecret)},
      {"pass_ttl", duration("pass_ttl", &C::passTtl, false)},
      {"challenge_ttl", duration("challenge_ttl", &C::challengeTtl, false)},
      {"rate_limit", count("rate_limit", &C::rateLimit, 0, 10'000'000)},
      {"rate_window", duration("rate_window", &C::rateWindow, false)},
      {"cache_memory", size("cache_memory", &C::cacheMemory, 0)},
      {"cache_disk", size("cache_disk", &C::cacheDisk, 0)},
      {"cache_dir", nonEmptyText("cache_dir", &C::cacheDir)},
      {"cache_max_object", size("cache_max_object", &C::cacheMaxObject, 1)},
      {"turnstile_verify_url", url("turnstile_verify_url", &C::turnstileVerifyUrl)},
  };
  return k;
}

// Holds copies, since unescaping can make a value differ from the text of the file.
struct Line {
  std::string key, value;
};

// Splits one line into key and value; nothing for a blank or comment line.
Result<std::optional<Line>> splitLine(std::string_view s) {
  s = trimLeft(s);
  // An empty optional inside a successful Result means "nothing on this line", as opposed to an
  // error.
  if (s.empty() || s.front() == '#') return std::optional<Line>();
  std::size_t n = 0;
  while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_'))
    ++n;
  if (n == 0) return fail("expected \"key = value\"");
  Line line{std::string(s.substr(0, n)), {}};
  s = trimLeft(s.substr(n));
  if (s.empty() || s.front() != '=') return fail("expected \"=\" after " + quote(line.key));
  s = trimLeft(s.substr(1));
  if (s.empty() || s.front() != '"') {
    // An unquoted value ends at the first "#", so a#b gives "a"; a value that holds "#" must be
    // quoted. Nothing after "=" gives an empty value.
    line.value = std::string(trimRight(s.substr(0, s.find('#'))));
    return std::optional<Line>(std::move(line));
  }
  std::size_t i = 1;
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') {
      if (i + 1 == s.size() || (s[i + 1] != '"' && s[i + 1] != '\\'))
        return fail("bad escape in quoted value (only \\\" and \\\\)");
      // Steps over the backslash, so the loop's own test never sees an escaped quote and does not
      // end there: "a\"b" yields a"b.
      ++i;
    }
    line.value += s[i];
  }
  // The loop stops either on the closing quote or at the end of the line; only the latter lands
  // here.
  if (i == s.size()) return fail("missing closing quote");
  auto rest = trimLeft(s.substr(i + 1));
  if (!rest.empty() && rest.front() != '#') return fail("text after the closing quote");
  return std::optional<Line>(std::move(line));
}

Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success without text, so that callers can tell it from an empty file and
    // from one they may not read.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(path + ": " + std::strerror(errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return fail(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<HostPort> parseHostPort(std::string_view text) {
  HostPort hp;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']'");
    // The length test must come first, or "[::1]" would be indexed past its end.
    if (close + 1 >= text.size() || text[close + 1] != ':') return fail("missing port");
    // The brackets are dropped: "[::1]:443" gives host "::1" and port 443.
    host = text.substr(1, close - 1);
    auto ip = parseIp(host);
    if (!ip || !ip->v6) return fail("not an IPv6 address in brackets");
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");
    host = text.substr(0, colon);
    // The split was at the last colon, so a colon left in the host means a bare IPv6 address,
    // whose last group could be mistaken for a port.
    if (host.find(':') != std::string_view::npos)
      return fail("an IPv6 address must stand in brackets");
    // An empty host is accepted, so ":443" is valid; callers that need one check for it
    // themselves.
    if (!host.empty()) {
      auto ip = parseIp(host);
      if (!ip) return fail("host must be an IP address");
    }
    port = text.substr(colon + 1);
  }
  auto p = parseDigits(port);
  if (!p || *p < 1 || *p > 65535) return fail("port must be 1 to 65535");
  hp.host = std::string(host);
  hp.port = static_cast<std::uint16_t>(*p);
  return hp;
}

Result<Millis> parseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  // Whatever follows the digits must be exactly a unit, so "1.5s", "5 s" and "5S" all fail. A bare
  // "10" means ten seconds.
  auto unit = text.substr(digits);
  std::uint64_t factor;
  if (unit == "ms")
    factor = 1;
  else if (unit.empty() || unit == "s")
    factor = 1000;
  else if (unit == "m")
    factor = 60'000;
  else if (unit == "h")
    factor = 3'600'000;
  else
    return fail("bad duration " + quote(text));
  auto n = parseDigits(text.substr(0, digits));
  std::uint64_t ms;
  // The multiplication is checked before its result is compared, so a huge number cannot wrap into
  // the range. "8760h" is exactly the limit and passes; "8761h" fails.
  if (!n || __builtin_mul_overflow(*n, factor, &ms) ||
      ms > static_cast<std::uint64_t>(kLongestDuration.count()))
    return fail("bad duration " + quote(text));
  return Millis(static_cast<Millis::rep>(ms));
}

Result<std::uint64_t> parseSize(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
    }
    // A lone "k" leaves no digits, and parseDigits refuses it.
    if (shift) text.remove_suffix(1);
  }
  auto n = parseDigits(text);
  // Checks before shifting that no bits are lost: 17179869183g is the largest value in g that
  // fits. "10m" gives 10485760.
  if (!n || (shift && *n > (UINT64_MAX >> shift))) return fail("bad size " + quote(text));
  return *n << shift;
}

// Only the exact lower-case words count; "On" or "true" is an error.
Result<bool> parseSwitch(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return fail("bad switch " + quote(text) + " (on or off)");
}

// An absolute `rel` ignores the root, and an empty one stays empty instead of turning into the
// root itself. A slash is added only where the root lacks one.
std::string EngineConfig::path(const std::string& root, const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return rel;
  if (!root.empty() && root.back() != '/') return root + "/" + rel;
  return root + rel;
}

unsigned EngineConfig::workerThreads() const {
  if (threads > 0) return threads;
  // hardware_concurrency may return 0 when it cannot tell, and at least one worker is needed.
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<EngineConfig> parseEngineConfig(std::string_view text) {
  EngineConfig c;
  std::vector<std::pair<std::string, int>> seen;  // key and its line
  // Some editors start a UTF-8 file with a byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  int lineNo = 0;
  // A final newline leaves no text behind, so it does not count as one more line.
  while (!text.empty() || lineNo == 0) {
    ++lineNo;
    auto nl = text.find('\n');
    auto raw = text.substr(0, nl);
    // The npos case stands apart because npos + 1 wraps to 0 and would give the same text again
    // without end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Accepts files with CRLF line ends; the "\r" would otherwise stick to unquoted values.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    auto at = [&](const std::string& why) {
      return fail("line " + std::to_string(lineNo) + ": " + why);
    };

    auto line = splitLine(raw);
    if (!line) return at(line.err());
    // A blank or comment line still counted above, so line numbers match the file.
    if (!*line) continue;
    const auto& [key, value] = **line;
    auto k =
        std::find_if(keys().begin(), keys().end(), [&](const Key& x) { return key == x.name; });
    if (k == keys().end()) return at("unknown key " + quote(key));
    // A repeated key is an error, so neither line silently wins.
    if (std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.first == key; }))
      return at(quote(key) + " given twice");
    seen.emplace_back(key, lineNo);
    if (auto why = k->set(c, value)) return at(*why);
  }

  // Two listeners on one socket would fail only at bind time, with less to go on.
  struct Sock {
    const char* key;
    const std::string* addr;
  };
  // Checked only after the last line, on the final values: a later line may move a listener away
  // from a default that would clash. The defaults take part as well.
  const Sock socks[] = {
      {"listen_http", &c.listenHttp}, {"listen_https", &c.listenHttps}, {"admin", &c.admin}};
  for (std::size_t i = 0; i < std::size(socks); ++i) {
    for (std::size_t j = i + 1; j < std::size(socks); ++j) {
      // An empty address claims no socket.
      if (socks[i].addr->empty() || socks[j].addr->empty()) continue;
      auto a = parseHostPort(*socks[i].addr);
      auto b = parseHostPort(*socks[j].addr);
      if (!a || !b || !overlaps(*a, *b)) continue;
      // Blame the one written later in the file (a default has no line).
      auto lineOf = [&](const char* key) {
        for (const auto& [k, n] : seen)
          if (k == key) return n;
        return 0;
      };
      int li = lineOf(socks[i].key), lj = lineOf(socks[j].key);
      const Sock& later = lj >= li ? socks[j] : socks[i];
      const Sock& other = lj >= li ? socks[i] : socks[j];
      return fail("line " + std::to_string(std::max(li, lj)) + ": " + later.key + " " +
                  quote(*later.addr) + " takes the port of " + other.key + " " +
                  quote(*other.addr));
    }
  }
  return c;
}

Result<EngineConfig> loadEngineConfig(const std::string& root) {
  // Joined without adding a slash, so `root` must be empty or end in "/".
  const std::string confPath = root + "conf/zelta.conf";
  auto text = readFile(confPath);
  if (!text) return text.error();
  EngineConfig c;
  // Without the file the defaults stand, and the steps below still apply.
  if (*text) {
    auto parsed = parseEngineConfig(**text);
    if (!parsed) return fail(confPath + ": " + parsed.err());
    c = std::move(*parsed);
  }

  // The console's file is opened only when something is lacking, so with both keys set its state
  // does not matter.
  if (c.dsn.empty() || c.acmeUrl.empty()) {
    const std::string jsonPath = root + "web/conf/config.json";
    Config console;  // vantor's defaults: addr ":4443", no dsn
    auto json = readFile(jsonPath);
    if (!json) {
      // An unreadable or missing file is fatal only without a dsn. Otherwise `console` keeps its
      // defaults, and the port comes from there.
      if (c.dsn.empty()) return fail("no dsn in " + confPath + ", and " + json.err());
    } else if (!*json) {
      if (c.dsn.empty())
        return fail("no dsn in " + confPath + ", and " + jsonPath + " does not exist");
    } else if (Status st = DecodeConfig(**json, console); !st) {
      return fail(jsonPath + ": " + st.err());
    }
    if (c.dsn.empty()) {
      if (console.DSN.empty()) return fail("no dsn in " + confPath + " nor in " + jsonPath);
      c.dsn = console.DSN;
    }
    if (c.acmeUrl.empty()) {
      // vantor answers certificate requests only from 127.0.0.1, so only
      // its port is taken, whatever host it listens on.
      auto colon = console.Addr.rfind(':');
      auto port = colon == std::string::npos
                      ? std::nullopt
                      : parseDigits(std::string_view(console.Addr).substr(colon + 1));
      if (!port || *port < 1 || *port > 65535)
        return fail(jsonPath + ": no port in addr " + quote(console.Addr));
      // The number is written out anew from its parsed value, so only a valid port gets into the
      // URL.
      c.acmeUrl = "https://127.0.0.1:" + std::to_string(*port) + "/api/acme";
    }
  }

  if (c.nodeName.empty()) {
    char host[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and its last byte held back, so the name is terminated even if cut
    // short. On failure the node name stays empty, and loading still succeeds.
    if (gethostname(host, sizeof host - 1) == 0) c.nodeName = host;
  }
  return c;
}

}  // namespace zelta::engine
