// CDN cache entries: add, change, delete one or several, list, and the
// purge that goes to every engine node. Every entry change notifies `sites`:
// the engine reads the entries together with the sites.

#include "core/db.h"
#include "core/strings.h"
#include "vantor/api/caller.h"
#include "vantor/api/config_shape.h"
#include "vantor/api/handlers.h"
#include "vantor/api/records.h"
#include "vantor/engine/engine_client.h"

namespace zelta::vantor::api {
namespace {

constexpr shape::Resource kCDN{"sites", "CDN"};

void trimEntry(CDN& in) {
  in.Host = trimSpace(in.Host);
  in.Uri = trimSpace(in.Uri);
  in.CacheTime = trimSpace(in.CacheTime);
}

// [3 5 8]
std::string idList(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

void addCDN(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  CDN in;
  if (!shape::decodeBody(req, res, in)) return;
  trimEntry(in);
  auto r = db::Get().exec(
      "insert into `waf_cdn`(`uid`,`host`,`uri`,`enable`,`cache_time`) values(?, ?, ?, ?, ?)",
      getUID(req), in.Host, in.Uri, in.Enable, in.CacheTime);
  shape::finishInsert(req, res, kCDN, std::move(r),
                      [](int64_t id) { return "添加CDN条目,Id：" + std::to_string(id); });
}

void updateCDN(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  CDN in;
  if (!shape::decodeBody(req, res, in)) return;
  trimEntry(in);
  constexpr const char* kSet =
      "update `waf_cdn` set `host`=?,`uri`=?,`enable`=?,`cache_time`=?,update_time=now() "
      "where id=?";
  auto r = shape::exec(req, kSet, std::string(kSet) + " and uid=?",
                       {in.Host, in.Uri, in.Enable, in.CacheTime, in.Id});
  shape::finishRows(req, res, kCDN, std::move(r), "修改CDN条目,Id：" + std::to_string(in.Id));
}

void delCDN(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  auto id = shape::pathId(req, res);
  if (!id) return;
  auto r = shape::exec(req, "delete from waf_cdn where id=?",
                       "delete from waf_cdn where id=? and uid=?", {*id});
  shape::finishRows(req, res, kCDN, std::move(r), "删除CDN条目,Id：" + std::to_string(*id));
}

void batchDelCDN(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  auto ids = json::decodeInt64List(req.body);
  if (!ids) return answerErr(res, ids.err());
  // The ids expand to one placeholder each; the owner is bound like them.
  auto r = shape::exec(req, "delete from waf_cdn where id IN (?);",
                       "delete from waf_cdn where id IN (?) and uid=?;", {db::Value(*ids)});
  shape::finishRows(req, res, kCDN, std::move(r), "批量删除CDN条目,Id：" + idList(*ids));
}

void listCDN(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  // update_time is answered as the database layer renders it, not converted.
  auto rows = shape::selectScoped<CDN>(req, res, "SELECT * FROM waf_cdn order by id desc",
                                       "SELECT * FROM waf_cdn where uid=? order by id desc");
  if (!rows) return;
  answerList(res, *rows, /*nullWhenEmpty=*/true);
}

void purgeCDN(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  // The body is what the engine reads; it is passed on untouched.
  if (Status st = engine::PurgeCDN(req.body); !st) return answerErr(res, st.err());
  if (Status st = AddAudit(req, kCDN.auditType, "清理CDN缓存：" + req.body); !st)
    return answerErr(res, st.err());
  answerSuccess(res);
}

}  // namespace zelta::vantor::api
