#include "vantor/api/site_json.h"

#include <charconv>
#include <cstdint>

#include "core/json.h"
#include "core/snake_json.h"

namespace zelta::vantor::api {
namespace {

constexpr const char* kColumnNames[kSiteColumns] = {
    "id",           "uid",      "host",      "description", "mode",         "rules",
    "ip_whitelist", "url_whitelist", "deny_page", "is_websocket", "is_ml", "skip_cache",
    "ip_source",    "ip_order", "ip_header", "upstream",    "update_time"};

// A stored integer as the row mapping reads it and the writer prints it.
bool appendInt(std::string& out, const CellView& c) {
  if (c.null) return false;
  int64_t v = 0;
  const char* b = c.text.data();
  const char* e = b + c.text.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return false;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
  return true;
}

bool appendBool(std::string& out, const CellView& c) {
  if (c.null) return false;
  if (c.text == "1") {
    out += "true";
  } else if (c.text == "0") {
    out += "false";
  } else {
    return false;
  }
  return true;
}

bool appendText(std::string& out, const CellView& c) {
  if (c.null) return false;
  json::appendQuoted(out, c.text);
  return true;
}

void appendNullable(std::string& out, const CellView& c) {
  if (c.null)
    out += "null";
  else
    json::appendQuoted(out, c.text);
}

// A white list in the form json2db stores: null, or a compact array of
// strings without escapes.
bool appendList(std::string& out, const CellView& c) {
  if (c.null) return false;
  std::string_view t = c.text;
  if (t == "null") {
    out += "null";
    return true;
  }
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  for (size_t i = 1, end = t.size() - 1; i < end;) {
    if (t[i] != '"') return false;
    for (++i; i < end && t[i] != '"'; ++i)
      if (t[i] == '\\' || static_cast<unsigned char>(t[i]) < 0x20) return false;
    if (i >= end) return false;
    if (++i < end && t[i++] != ',') return false;
    if (i == end && t[i - 1] == ',') return false;
  }
  return json::appendSnakeValue(out, t);
}

// Plain printable ASCII other than the quote and the backslash: text whose
// JSON string form is itself.
bool plainContent(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

bool digitsOnly(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool hostChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-' || c == '_' || c == '%';
}

struct Server {
  std::string_view host;
  int64_t port;
  std::string_view weight;
};

// The upstream text exactly as upstreamText writes it, with plain type and
// scheme texts and servers whose names split as host:port.
struct Upstream {
  std::string_view type, scheme;
  std::vector<Server> servers;
};

bool take(std::string_view& t, std::string_view prefix) {
  if (t.substr(0, prefix.size()) != prefix) return false;
  t.remove_prefix(prefix.size());
  return true;
}

bool takeContent(std::string_view& t, std::string_view& content) {
  size_t q = t.find('"');
  if (q == std::string_view::npos) return false;
  content = t.substr(0, q);
  t.remove_prefix(q);
  return plainContent(content);
}

bool parseServer(std::string_view name, std::string_view weight, Server& s) {
  std::string_view host, port;
  if (!name.empty() && name[0] == '[') {
    size_t end = name.find(']');
    if (end == std::string_view::npos || end + 1 >= name.size() || name[end + 1] != ':')
      return false;
    host = name.substr(1, end - 1);
    port = name.substr(end + 2);
    for (char c : host)
      if (!hostChar(c) && c != ':') return false;
  } else {
    size_t colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    host = name.substr(0, colon);
    port = name.substr(colon + 1);
    for (char c : host)
      if (!hostChar(c)) return false;
  }
  if (!digitsOnly(port, 9)) return false;
  // A JSON number without fraction or exponent, small enough for any reader.
  std::string_view w = weight;
  if (!w.empty() && w[0] == '-') w.remove_prefix(1);
  if (!digitsOnly(w, 9) || (w.size() > 1 && w[0] == '0')) return false;
  s.host = host;
  std::from_chars(port.data(), port.data() + port.size(), s.port);
  s.weight = weight;
  return true;
}

bool parseUpstream(std::string_view t, Upstream& u) {
  if (!take(t, "{ \"type\":\"") || !takeContent(t, u.type) || !take(t, "\", \"scheme\":\"") ||
      !takeContent(t, u.scheme) || !take(t, "\", \"servers\": { "))
    return false;
  if (t == "} }") return true;
  for (;;) {
    if (!take(t, "\"")) return false;
    size_t q = t.find('"');
    if (q == std::string_view::npos) return false;
    std::string_view name = t.substr(0, q);
    t.remove_prefix(q);
    if (!take(t, "\":")) return false;
    size_t end = t.find_first_of(", ");
    if (end == std::string_view::npos) return false;
    Server s;
    if (!parseServer(name, t.substr(0, end), s)) return false;
    u.servers.push_back(s);
    t.remove_prefix(end);
    if (take(t, ",")) continue;
    return t == " } }";
  }
}

void appendServers(std::string& out, const std::vector<Server>& servers) {
  if (servers.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < servers.size(); ++i) {
    const Server& s = servers[i];
    if (i) out += ',';
    out += "{\"ip\":\"";
    out += s.host;
    out += "\",\"port\":";
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, s.port);
    out.append(buf, r.ptr);
    out += ",\"weight\":";
    // "-0" reads as the integer 0.
    if (s.weight == "-0")
      out += '0';
    else
      out += s.weight;
    out += '}';
  }
  out += ']';
}

bool appendRow(std::string& out, const SiteCells& c, std::string_view updateTime) {
  Upstream up;
  if (c[kSiteUpstream].null || !parseUpstream(c[kSiteUpstream].text, up)) return false;
  out += "{\"id\":";
  if (!appendInt(out, c[kSiteId])) return false;
  out += ",\"uid\":";
  if (!appendInt(out, c[kSiteUid])) return false;
  out += ",\"host\":";
  if (!appendText(out, c[kSiteHost])) return false;
  out += ",\"description\":";
  appendNullable(out, c[kSiteDescription]);
  out += ",\"mode\":";
  if (!appendText(out, c[kSiteMode])) return false;
  out += ",\"type\":";
  json::appendQuoted(out, up.type);
  out += ",\"scheme\":";
  json::appendQuoted(out, up.scheme);
  out += ",\"rules\":";
  const CellView& rules = c[kSiteRules];
  if (rules.null) return false;
  if (rules.text.empty())
    out += "null";
  else if (!json::appendSnakeValue(out, rules.text))
    return false;
  out += ",\"ip_whitelist\":";
  if (!appendList(out, c[kSiteIpWhitelist])) return false;
  out += ",\"url_whitelist\":";
  if (!appendList(out, c[kSiteUrlWhitelist])) return false;
  out += ",\"deny_page\":";
  appendNullable(out, c[kSiteDenyPage]);
  out += ",\"is_websocket\":";
  if (!appendBool(out, c[kSiteIsWebsocket])) return false;
  out += ",\"is_ml\":";
  if (!appendBool(out, c[kSiteIsMl])) return false;
  out += ",\"skip_cache\":";
  if (!appendBool(out, c[kSiteSkipCache])) return false;
  out += ",\"ip_source\":";
  if (!appendText(out, c[kSiteIpSource])) return false;
  out += ",\"ip_order\":";
  if (!appendInt(out, c[kSiteIpOrder])) return false;
  out += ",\"ip_header\":";
  if (!appendText(out, c[kSiteIpHeader])) return false;
  out += ",\"servers\":";
  appendServers(out, up.servers);
  out += ",\"update_time\":";
  if (c[kSiteUpdateTime].null) return false;
  json::appendQuoted(out, updateTime);
  out += '}';
  return true;
}

}  // namespace

std::optional<std::array<size_t, kSiteColumns>> siteColumnOrder(
    const std::vector<std::string>& names) {
  if (names.size() != kSiteColumns) return std::nullopt;
  std::array<size_t, kSiteColumns> order;
  order.fill(kSiteColumns);
  for (size_t i = 0; i < names.size(); ++i) {
    size_t f = 0;
    while (f < kSiteColumns && names[i] != kColumnNames[f])
      ++f;
    if (f == kSiteColumns || order[f] != kSiteColumns) return std::nullopt;
    order[f] = i;
  }
  return order;
}

bool appendSiteJson(std::string& out, const SiteCells& row, std::string_view updateTime) {
  const size_t start = out.size();
  if (appendRow(out, row, updateTime)) return true;
  out.resize(start);
  return false;
}

}  // namespace zelta::vantor::api
