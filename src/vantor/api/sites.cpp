// Protected sites: add, change, delete, list, and the conversions between the
// console's record and the row the engine reads.

#include "vantor/api/sites.h"

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "core/db.h"
#include "core/strings.h"
#include "core/time/parse_any.h"
#include "vantor/api/caller.h"
#include "vantor/api/config_shape.h"
#include "vantor/api/handlers.h"
#include "vantor/api/site_json.h"

namespace zelta::vantor::api {
namespace {

constexpr shape::Resource kSites{"sites", "站点"};

// The value text `raw` of the member `key` decoded as that member would be,
// so that a wrong type fails with the decoder's usual message.
template <class T>
Status decodeMember(const char* key, std::string_view raw, T& out) {
  std::string doc = "{\"";
  doc += key;
  doc += "\":";
  doc += raw;
  doc += '}';
  return json::decodeFields(doc, {{key, &out}});
}

bool isNullJson(std::string_view raw) {
  return raw.empty() || raw == "null";
}

// The stored white list: each entry trimmed (and cut before "?" for URLs),
// written as a JSON array; absent or null as null.
Result<std::string> whitelistText(const char* key, const json::RawJson& raw, bool cutQuery) {
  if (isNullJson(raw.text)) return std::string("null");
  std::vector<std::string> list;
  if (Status st = decodeMember(key, raw.text, list); !st) return st.error();
  for (auto& e : list) {
    e = trimSpace(e);
    if (cutQuery) e = e.substr(0, e.find('?'));
  }
  return json::encodeStrings(list);
}

// Whether `t` is a compact JSON array of strings without escapes, the form
// json2db stores. A cheap test for the listing; anything else goes through
// the decoder.
bool plainStringArray(std::string_view t) {
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  size_t i = 1;
  const size_t end = t.size() - 1;
  if (i == end) return true;
  for (;;) {
    if (t[i] != '"') return false;
    for (++i; i < end && t[i] != '"'; ++i)
      if (t[i] == '\\' || static_cast<unsigned char>(t[i]) < 0x20) return false;
    if (i >= end) return false;
    if (++i == end) return true;
    if (t[i] != ',') return false;
    ++i;
  }
}

bool isIpLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// JSON string content: the quoted form without its quotes.
void appendContent(std::string& out, std::string_view text) {
  std::string q = json::quote(text);
  out.append(q, 1, q.size() - 2);
}

Result<std::string> memberValue(const std::vector<json::Member>& members, std::string_view key) {
  for (const auto& m : members)
    if (m.key == key) return m.value;
  return fail("Key path not found");
}

Result<std::string> serversJson(std::string_view objectText) {
  auto members = json::objectMembers(objectText);
  if (!members) return members.error();
  if (members->empty()) return std::string("null");
  std::vector<JsonServer> servers;
  servers.reserve(members->size());
  for (const auto& m : *members) {
    auto hp = splitHostPort(m.key);
    if (!hp) return hp.error();
    auto port = atoi(hp->second);
    if (!port) return port.error();
    // The weight is the member's value taken as text: a quoted number reads too.
    std::string weightText = m.value;
    if (!weightText.empty() && weightText[0] == '"') {
      auto s = json::stringOf(weightText);
      if (!s) return s.error();
      weightText = *s;
    }
    auto weight = atoi(weightText);
    if (!weight) return weight.error();
    servers.push_back({hp->first, *port, *weight});
  }
  return json::encodeList(servers);
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto addrErr = [&](const char* why) { return fail("address " + std::string(hp) + ": " + why); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::string upstreamText(std::string_view type, std::string_view scheme,
                         const std::vector<JsonServer>& servers) {
  std::string out = "{ \"type\":\"";
  appendContent(out, type);
  out += "\", \"scheme\":\"";
  appendContent(out, scheme);
  out += "\", \"servers\": { ";
  for (const auto& s : servers) {
    std::string ip = trimSpace(s.Ip);
    size_t b = ip.find_first_not_of("[]");
    ip = b == std::string::npos ? std::string() : ip.substr(b, ip.find_last_not_of("[]") - b + 1);
    if (!isIpLiteral(ip)) continue;
    out += '"';
    if (ip.find(':') != std::string::npos)
      out += "[" + ip + "]";
    else
      out += ip;
    out += ':' + std::to_string(s.Port) + "\":" + std::to_string(s.Weight) + ',';
  }
  out.pop_back();
  out += " } }";
  return out;
}

Result<DbSite> json2db(const JsonSite& site) {
  DbSite row;
  row.Id = site.Id;
  row.Uid = site.Uid;
  row.Host = trimSpace(site.Host);
  row.Description = site.Description;
  row.Mode = site.Mode;
  // Stored as null when absent: an empty text could not be listed back.
  row.Rules = site.Rules.text.empty() ? "null" : site.Rules.text;
  auto ipw = whitelistText("ip_whitelist", site.IpWhitelist, false);
  if (!ipw) return ipw.error();
  row.IpWhitelist = std::move(*ipw);
  auto urlw = whitelistText("url_whitelist", site.UrlWhitelist, true);
  if (!urlw) return urlw.error();
  row.UrlWhitelist = std::move(*urlw);
  row.DenyPage = site.DenyPage;
  row.IsWebsocket = site.IsWebsocket;
  row.IsMl = site.IsMl;
  row.SkipCache = site.SkipCache;
  row.IpSource = site.IpSource;
  row.IpOrder = site.IpOrder <= 0 ? 1 : site.IpOrder;
  row.IpHeader = trimSpace(site.IpHeader);
  std::vector<JsonServer> servers;
  if (!isNullJson(site.Servers.text))
    if (Status st = decodeMember("servers", site.Servers.text, servers); !st) return st.error();
  row.Upstream = upstreamText(site.Type, site.Scheme, servers);
  row.UpdateTime = site.UpdateTime;
  return row;
}

Result<JsonSite> db2json(const DbSite& row) {
  JsonSite s;
  s.Id = row.Id;
  s.Uid = row.Uid;
  s.Host = row.Host;
  s.Description = row.Description;
  s.DenyPage = row.DenyPage;
  s.Mode = row.Mode;
  s.IsWebsocket = row.IsWebsocket;
  s.IsMl = row.IsMl;
  s.SkipCache = row.SkipCache;
  s.IpSource = row.IpSource;
  s.IpOrder = row.IpOrder;
  s.IpHeader = row.IpHeader;
  s.Rules.text = row.Rules;

  // The white lists are checked and then answered as stored.
  for (auto [key, text, out] : {std::tuple{"ip_whitelist", &row.IpWhitelist, &s.IpWhitelist},
                                std::tuple{"url_whitelist", &row.UrlWhitelist, &s.UrlWhitelist}}) {
    if (*text != "null" && !plainStringArray(*text)) {
      std::vector<std::string> list;
      if (Status st = decodeMember(key, *text, list); !st) return st.error();
    }
    out->text = *text;
  }

  auto members = json::objectMembers(row.Upstream);
  if (!members) return members.error();
  for (auto [key, out] : {std::pair{"scheme", &s.Scheme}, std::pair{"type", &s.Type}}) {
    auto raw = memberValue(*members, key);
    if (!raw) return raw.error();
    auto text = json::stringOf(*raw);
    if (!text) return text.error();
    *out = std::move(*text);
  }
  auto serversRaw = memberValue(*members, "servers");
  if (!serversRaw) return serversRaw.error();
  auto servers = serversJson(*serversRaw);
  if (!servers) return servers.error();
  s.Servers.text = std::move(*servers);

  s.UpdateTime = UTC2Local(row.UpdateTime);
  return s;
}

void addSite(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  JsonSite in;
  if (!shape::decodeBody(req, res, in)) return;
  auto row = json2db(in);
  if (!row) return answerErr(res, row.err());

  auto count = db::Get().scalar("SELECT count(*) FROM waf_sites where host=?", row->Host);
  if (!count) return answerErr(res, count.err());
  if (count->text != "0") return answerErr(res, "站点已存在");

  auto r = db::Get().exec(
      "insert into waf_sites(uid,host,description,mode,rules,ip_whitelist,url_whitelist,"
      "deny_page,is_websocket,is_ml,skip_cache,ip_source,ip_order,ip_header,upstream) "
      "values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      getUID(req), row->Host, row->Description, row->Mode, row->Rules, row->IpWhitelist,
      row->UrlWhitelist, row->DenyPage, row->IsWebsocket, row->IsMl, row->SkipCache, row->IpSource,
      row->IpOrder, row->IpHeader, row->Upstream);
  shape::finishInsert(req, res, kSites, std::move(r), [&](int64_t id) {
    return "添加站点Id：" + std::to_string(id) + "、域名：" + row->Host;
  });
}

void updateSite(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  JsonSite in;
  if (!shape::decodeBody(req, res, in)) return;
  auto row = json2db(in);
  if (!row) return answerErr(res, row.err());

  constexpr const char* kSet =
      "update waf_sites set host=?,description=?,mode=?,rules=?,ip_whitelist=?,url_whitelist=?,"
      "deny_page=?,is_websocket=?,is_ml=?,skip_cache=?,ip_source=?,ip_order=?,ip_header=?,"
      "upstream=?,update_time=now() where id=?";
  auto r =
      shape::exec(req, kSet, std::string(kSet) + " and uid=?",
                  {row->Host, row->Description, row->Mode, row->Rules, row->IpWhitelist,
                   row->UrlWhitelist, row->DenyPage, row->IsWebsocket, row->IsMl, row->SkipCache,
                   row->IpSource, row->IpOrder, row->IpHeader, row->Upstream, in.Id});
  shape::finishRows(req, res, kSites, std::move(r),
                    "修改站点Id：" + std::to_string(in.Id) + "、域名：" + row->Host);
}

void delSite(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  auto id = shape::pathId(req, res);
  if (!id) return;
  auto r = shape::exec(req, "delete from waf_sites where id=?",
                       "delete from waf_sites where id=? and uid=?", {*id});
  shape::finishRows(req, res, kSites, std::move(r), "删除站点Id：" + std::to_string(*id));
}

namespace {

// A list that fails after its first piece went out cannot become an error
// answer any more: the exception makes the server abort it (no closing chunk
// on HTTP/1.1, a stream reset on HTTP/2), so the client never takes a cut
// list for a whole one.
class ListingFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The listing read row by row from the server and written as it arrives.
// Rows in the form json2db stores are written straight from their column
// texts; any other row goes through db2json and marshal like a single
// record, which gives the same bytes or words the failure.
class SiteLister {
 public:
  SiteLister(std::unique_ptr<db::Conn> conn, std::unique_ptr<db::Cursor> cursor)
      : conn_(std::move(conn)), cursor_(std::move(cursor)) {}
  ~SiteLister() { release(); }

  // Fails, as the row mapping would, on a result column DbSite lacks.
  Status start() {
    for (const auto& c : cursor_->columns())
      names_.push_back(c.name);
    auto index = db::columnIndex(DbSite{}.fields(), names_);
    if (!index) return index.error();
    index_ = std::move(*index);
    order_ = siteColumnOrder(names_);
    return {};
  }

  // Appends rows to `out` until it holds `limit` bytes or the list ends
  // (then the closing bracket, or null for no rows); whether more follows.
  Result<bool> next(std::string& out, size_t limit) {
    out.reserve(limit + 4096);
    // Rows are written into room past `used`; `out` is cut to them on every
    // way out.
    size_t used = out.size();
    while (used < limit) {
      auto more = cursor_->next();
      if (!more) {
        out.resize(used);
        return more.error();
      }
      if (!*more) {
        out.resize(used);
        out += rows_ ? "]" : "null";
        // The connection goes back to the pool before the client has read
        // the rest.
        release();
        return false;
      }
      makeRoom(out, used, 1);
      out[used++] = rows_++ ? ',' : '[';
      if (order_ && putFast(out, used)) continue;
      out.resize(used);
      auto text = general();
      if (!text) return text.error();
      out += *text;
      used = out.size();
    }
    out.resize(used);
    return true;
  }

 private:
  bool putFast(std::string& out, size_t& used) {
    SiteCells cells;
    for (size_t f = 0; f < kSiteColumns; ++f) {
      size_t i = (*order_)[f];
      cells[f] = {cursor_->cell(i), cursor_->isNull(i)};
    }
    const CellView& t = cells[kSiteUpdateTime];
    if (t.null) return false;
    // Sites changed together share their time: convert each text once.
    if (!timeValid_ || t.text != timeKey_) {
      timeKey_.assign(t.text);
      timeShown_ = UTC2Local(cursor_->bufferedCell((*order_)[kSiteUpdateTime]).text);
      timeValid_ = true;
    }
    return putSiteJson(out, used, cells, timeShown_);
  }

  Result<std::string> general() {
    std::vector<db::Cell> cells;
    cells.reserve(names_.size());
    for (size_t i = 0; i < names_.size(); ++i)
      cells.push_back(cursor_->bufferedCell(i));
    DbSite row;
    if (Status st = db::assignRow(row.fields(), index_, names_, cells); !st) return st.error();
    auto site = db2json(row);
    if (!site) return site.error();
    // marshal, not encode: a stored rules text that is not JSON fails the list.
    auto text = json::marshal(*site);
    if (!text) return text.error();
    return JsonSnakeCase(*text);
  }

  void release() {
    cursor_.reset();  // before its connection
    conn_.reset();
  }

  std::unique_ptr<db::Conn> conn_;
  std::unique_ptr<db::Cursor> cursor_;
  std::vector<std::string> names_;
  std::vector<size_t> index_;
  std::optional<std::array<size_t, kSiteColumns>> order_;
  size_t rows_ = 0;
  std::string timeKey_, timeShown_;
  bool timeValid_ = false;
};

}  // namespace

void listSites(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  auto conn = db::Get().take();
  if (!conn) return answerErr(res, conn.err());
  auto cursor = shape::unscoped(req)
                    ? (*conn)->stream("SELECT * FROM waf_sites")
                    : (*conn)->stream("SELECT * FROM waf_sites where uid=?", {getUID(req)});
  if (!cursor) return answerErr(res, cursor.err());
  auto lister = std::make_shared<SiteLister>(std::move(*conn), std::move(*cursor));
  if (Status st = lister->start(); !st) return answerErr(res, st.err());

  // Lists of up to some hundred sites are answered whole, failures included,
  // as one body; longer ones start going out while rows still arrive.
  constexpr size_t kFirstPiece = 256 * 1024;
  constexpr size_t kPiece = 64 * 1024;
  std::string first;
  auto more = lister->next(first, kFirstPiece);
  if (!more) return answerErr(res, more.err());
  answerJson(res, std::move(first));
  if (!*more) return;
  res.stream = [lister, first = std::make_shared<std::string>(std::move(res.body))](
                   std::string& out) -> bool {
    if (!first->empty()) {
      out = std::move(*first);
      first->clear();
      return true;
    }
    auto rest = lister->next(out, kPiece);
    if (!rest) throw ListingFailed("sites: " + rest.err());
    return *rest;
  };
  res.body.clear();
}

}  // namespace zelta::vantor::api
