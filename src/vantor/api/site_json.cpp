/*
 * Writes one waf_sites row as a JSON object, provided its columns have exactly the form the site
 * editor's conversion stores. The lister in sites.cpp calls siteColumnOrder once per result to
 * learn where each column sits, then putSiteJson for each row. That call reserves the worst-case
 * size first, and putRow then writes through a raw pointer that every helper takes and returns
 * advanced. A null pointer from a helper means "not the expected form" and comes out as false, on
 * which the lister converts that row by the general way. Nothing is remembered between rows.
 */
#include "vantor/api/site_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>

#include "core/json.h"
#include "core/snake_json.h"

namespace zelta::vantor::api {
namespace {

// Must stay in the order of SiteColumn, since siteColumnOrder uses the position found here as the
// enum value. A forgotten entry would still compile, as a null pointer in the last place.
constexpr const char* kColumnNames[kSiteColumns] = {
    "id",           "uid",           "host",      "description",  "mode",       "rules",
    "ip_whitelist", "url_whitelist", "deny_page", "is_websocket", "is_ml",      "skip_cache",
    "ip_source",    "ip_order",      "ip_header", "upstream",     "update_time"};

using json::writeQuoted;

// No put function checks for space; rowBound has to cover whatever they write.
char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The array size counts the terminating zero, so "true" has N = 5 and copies 4 bytes. Pass
// literals only: a partly filled buffer would be copied to its full size.
template <size_t N>
char* put(char* p, const char (&lit)[N]) {
  std::memcpy(p, lit, N - 1);
  return p + N - 1;
}

// A stored integer as the row mapping reads it and the writer prints it.
char* putInt(char* p, const CellView& c) {
  if (c.null) return nullptr;
  int64_t v = 0;
  const char* b = c.text.data();
  const char* e = b + c.text.size();
  // The whole text must be one number that fits int64_t: "12a", an empty text and an overflow all
  // fail. The value is printed again rather than copied, so "007" comes out as 7. The longest
  // result has 20 characters, within the 24 allowed.
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e) return nullptr;
  return std::to_chars(p, p + 24, v).ptr;
}

// Only "0" and "1" are taken; a text such as "2" is left to the general conversion.
char* putBool(char* p, const CellView& c) {
  if (c.null || c.text.size() != 1) return nullptr;
  if (c.text[0] == '1') return put(p, "true");
  if (c.text[0] == '0') return put(p, "false");
  return nullptr;
}

char* putText(char* p, const CellView& c) {
  return c.null ? nullptr : writeQuoted(p, c.text);
}

// For columns where NULL is a valid answer; putText instead gives the row up.
char* putNullable(char* p, const CellView& c) {
  return c.null ? put(p, "null") : writeQuoted(p, c.text);
}

// A white list in the form json2db stores: null, or a compact array of
// strings without escapes.
char* putList(char* p, const CellView& c) {
  if (c.null) return nullptr;
  std::string_view t = c.text;
  if (t == "null") return put(p, "null");
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return nullptr;
  // Each round starts on an opening quote and ends past the comma or at the closing bracket. For
  // ["a","b"], i goes 1, 5, 8 and stops at end = 8. For ["a",] it reaches end = 5 with a comma
  // just behind it, which is refused. An empty [] skips the loop.
  for (size_t i = 1, end = t.size() - 1; i < end;) {
    if (t[i] != '"') return nullptr;
    for (++i; i < end && t[i] != '"'; ++i)
      if (t[i] == '\\' || static_cast<unsigned char>(t[i]) < 0x20) return nullptr;
    if (i >= end) return nullptr;
    if (++i < end && t[i++] != ',') return nullptr;
    if (i == end && t[i - 1] == ',') return nullptr;
  }
  return json::writeSnakeValue(p, t);
}

// Plain printable ASCII other than the quote and the backslash: text whose
// JSON string form is itself.
bool plainContent(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7e), so
  // non-ASCII text is refused as well.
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
  std::string_view port;
  std::string_view weight;
};

// The upstream text exactly as upstreamText writes it, with plain type and
// scheme texts and up to kMaxServers servers whose names split as host:port.
constexpr size_t kMaxServers = 32;
// All members are views into the upstream cell, valid only as long as that text is.
struct Upstream {
  std::string_view type, scheme;
  std::array<Server, kMaxServers> servers;
  size_t count = 0;
};

// Leaves the text untouched on a mismatch, so a caller can go on to test for something else. A
// text shorter than the prefix is simply a mismatch.
bool take(std::string_view& t, std::string_view prefix) {
  if (t.substr(0, prefix.size()) != prefix) return false;
  t.remove_prefix(prefix.size());
  return true;
}

// Stops in front of the closing quote, which the caller's next take consumes as part of its
// prefix.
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
    // For "[::1]:80" the bracket is at 4, so the host is "::1" and the port starts at 6.
    host = name.substr(1, end - 1);
    port = name.substr(end + 2);
    for (char c : host)
      if (!hostChar(c) && c != ':') return false;
  } else {
    // Splits at the first colon; a further one lands in the port, where digitsOnly refuses it.
    size_t colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    host = name.substr(0, colon);
    port = name.substr(colon + 1);
    for (char c : host)
      if (!hostChar(c)) return false;
  }
  // Read as integers: no sign, no leading zeros, nothing that could overflow.
  if (!digitsOnly(port, 9) || (port.size() > 1 && port[0] == '0')) return false;
  std::string_view w = weight;
  if (!w.empty() && w[0] == '-') w.remove_prefix(1);
  // The port and weight are later copied as text, so only spellings that an integer would print
  // back are let through: "080" and "-0" are not, "-5" is as a weight. Nine digits stay below the
  // 32-bit limit.
  if (!digitsOnly(w, 9) || (w.size() > 1 && w[0] == '0') || weight == "-0") return false;
  s = {host, port, weight};
  return true;
}

bool parseUpstream(std::string_view t, Upstream& u) {
  if (!take(t, "{ \"type\":\"") || !takeContent(t, u.type) || !take(t, "\", \"scheme\":\"") ||
      !takeContent(t, u.scheme) || !take(t, "\", \"servers\": { "))
    return false;
  // The form without servers: upstreamText always drops its last character, here the space after
  // the brace, and then adds " } }".
  if (t == "} }") return true;
  for (;;) {
    if (u.count == kMaxServers || !take(t, "\"")) return false;
    size_t q = t.find('"');
    if (q == std::string_view::npos) return false;
    std::string_view name = t.substr(0, q);
    t.remove_prefix(q);
    if (!take(t, "\":")) return false;
    size_t end = t.find_first_of(", ");
    if (end == std::string_view::npos) return false;
    if (!parseServer(name, t.substr(0, end), u.servers[u.count++])) return false;
    t.remove_prefix(end);
    if (take(t, ",")) continue;
    return t == " } }";
  }
}

char* putServers(char* p, const Upstream& u) {
  // An empty list is answered as null, as serversJson does in the general conversion.
  if (u.count == 0) return put(p, "null");
  *p++ = '[';
  for (size_t i = 0; i < u.count; ++i) {
    const Server& s = u.servers[i];
    if (i) *p++ = ',';
    p = put(p, "{\"ip\":");
    p = writeQuoted(p, s.host);
    p = put(p, ",\"port\":");
    p = put(p, s.port);
    p = put(p, ",\"weight\":");
    p = put(p, s.weight);
    *p++ = '}';
  }
  *p++ = ']';
  return p;
}

// Room the row may take: every text at most six times its size escaped, and
// each upstream server grows by the keys it is written with.
size_t rowBound(const SiteCells& c, std::string_view updateTime) {
  size_t n = 512 + json::quotedBound(updateTime.size()) + 8 * c[kSiteUpstream].text.size();
  for (const auto& cell : c)
    n += 6 * cell.text.size();
  return n;
}

char* putRow(char* p, const SiteCells& c, std::string_view updateTime) {
  // Parsed before anything is written, because type and scheme come early in the object and the
  // servers near its end, all from this one column.
  Upstream up;
  if (c[kSiteUpstream].null || !parseUpstream(c[kSiteUpstream].text, up)) return nullptr;
  const CellView& rules = c[kSiteRules];
  if (rules.null || c[kSiteUpdateTime].null) return nullptr;
  p = put(p, "{\"id\":");
  if (!(p = putInt(p, c[kSiteId]))) return nullptr;
  p = put(p, ",\"uid\":");
  if (!(p = putInt(p, c[kSiteUid]))) return nullptr;
  p = put(p, ",\"host\":");
  if (!(p = putText(p, c[kSiteHost]))) return nullptr;
  p = put(p, ",\"description\":");
  p = putNullable(p, c[kSiteDescription]);
  p = put(p, ",\"mode\":");
  if (!(p = putText(p, c[kSiteMode]))) return nullptr;
  p = put(p, ",\"type\":");
  p = writeQuoted(p, up.type);
  p = put(p, ",\"scheme\":");
  p = writeQuoted(p, up.scheme);
  p = put(p, ",\"rules\":");
  // Without this case an empty text would leave the key with no value.
  if (rules.text.empty())
    p = put(p, "null");
  else if (!(p = json::writeSnakeValue(p, rules.text)))
    return nullptr;
  p = put(p, ",\"ip_whitelist\":");
  if (!(p = putList(p, c[kSiteIpWhitelist]))) return nullptr;
  p = put(p, ",\"url_whitelist\":");
  if (!(p = putList(p, c[kSiteUrlWhitelist]))) return nullptr;
  p = put(p, ",\"deny_page\":");
  p = putNullable(p, c[kSiteDenyPage]);
  p = put(p, ",\"is_websocket\":");
  if (!(p = putBool(p, c[kSiteIsWebsocket]))) return nullptr;
  p = put(p, ",\"is_ml\":");
  if (!(p = putBool(p, c[kSiteIsMl]))) return nullptr;
  p = put(p, ",\"skip_cache\":");
  if (!(p = putBool(p, c[kSiteSkipCache]))) return nullptr;
  p = put(p, ",\"ip_source\":");
  if (!(p = putText(p, c[kSiteIpSource]))) return nullptr;
  p = put(p, ",\"ip_order\":");
  if (!(p = putInt(p, c[kSiteIpOrder]))) return nullptr;
  p = put(p, ",\"ip_header\":");
  if (!(p = putText(p, c[kSiteIpHeader]))) return nullptr;
  p = put(p, ",\"servers\":");
  p = putServers(p, up);
  p = put(p, ",\"update_time\":");
  p = writeQuoted(p, updateTime);
  *p++ = '}';
  return p;
}

}  // namespace

std::optional<std::array<size_t, kSiteColumns>> siteColumnOrder(
    const std::vector<std::string>& names) {
  if (names.size() != kSiteColumns) return std::nullopt;
  std::array<size_t, kSiteColumns> order;
  // kSiteColumns marks a field not yet found. With the count equal, and unknown or repeated names
  // refused, every field has its index at the end.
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

void makeRoom(std::string& out, size_t used, size_t n) {
  // Up to the capacity, but in steps: a large recycled buffer is not
  // zero-filled whole for a short piece.
  constexpr size_t kRoomStep = 64 * 1024;
  const size_t need = used + n;
  // With used = 1000, n = 2000 and ample capacity, the size becomes 66536 rather than 3000, so the
  // next rows usually need no resize.
  if (out.size() < need) out.resize(std::max(need, std::min(out.capacity(), used + kRoomStep)));
}

bool putSiteJson(std::string& out, size_t& used, const SiteCells& row,
                 std::string_view updateTime) {
  makeRoom(out, used, rowBound(row, updateTime));
  // The pointer is taken after makeRoom, which may move the buffer. A row given up halfway leaves
  // its bytes past `used`, where they do not count.
  char* end = putRow(out.data() + used, row, updateTime);
  if (!end) return false;
  used = static_cast<size_t>(end - out.data());
  return true;
}

}  // namespace zelta::vantor::api
