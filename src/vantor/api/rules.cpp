// Rules: add, change, delete, list, and the picker of the site editor. A
// script reaches the database only after the engine accepted it.

#include "core/db.h"
#include "vantor/api/caller.h"
#include "vantor/api/config_shape.h"
#include "vantor/api/handlers.h"
#include "vantor/api/records.h"
#include "vantor/engine/engine_client.h"

namespace zelta::vantor::api {
namespace {

constexpr shape::Resource kRules{"rules", "规则"};

// The engine checks the script as received. Its refusal (or the JSON error
// text of a failed call) is the whole answer body, unwrapped: false then.
bool checked(const JsonRule& in, net::Response& res) {
  Status st = engine::CheckRule(in.Content);
  if (st) return true;
  answerJson(res, st.err());
  return false;
}

}  // namespace

void addRule(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  JsonRule in;
  if (!shape::decodeBody(req, res, in)) return;
  if (!checked(in, res)) return;
  auto r = db::Get().exec(
      "insert into waf_rules(uid,level,name,type,description,content) values(?, ?, ?, ?, ?, ?)",
      getUID(req), in.Level, in.Name, in.Type, in.Description, in.Content);
  shape::finishInsert(req, res, kRules, std::move(r), [&](int64_t id) {
    return "添加规则Id：" + std::to_string(id) + "、名称：" + in.Name;
  });
}

void updateRule(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  JsonRule in;
  if (!shape::decodeBody(req, res, in)) return;
  // Checked before the owner scope applies: the engine sees the script even
  // when the caller does not own the row.
  if (!checked(in, res)) return;
  constexpr const char* kSet =
      "update waf_rules set level=?,name=?,type=?,description=?,content=?,update_time=now() "
      "where id=?";
  auto r = shape::exec(req, kSet, std::string(kSet) + " and uid=?",
                       {in.Level, in.Name, in.Type, in.Description, in.Content, in.Id});
  shape::finishRows(req, res, kRules, std::move(r),
                    "修改规则Id：" + std::to_string(in.Id) + "、名称：" + in.Name);
}

void delRule(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  auto id = shape::pathId(req, res);
  if (!id) return;
  auto r = shape::exec(req, "delete from waf_rules where id=?",
                       "delete from waf_rules where id=? and uid=?", {*id});
  shape::finishRows(req, res, kRules, std::move(r), "删除规则Id：" + std::to_string(*id));
}

void listRules(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  // update_time is answered as the database layer renders it, not converted.
  auto rows = shape::selectScoped<Rule>(req, res, "SELECT * FROM waf_rules order by id desc",
                                        "SELECT * FROM waf_rules where uid=? order by id desc");
  if (!rows) return;
  answerList(res, *rows, /*nullWhenEmpty=*/true);
}

void getRules(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  // Everyone may pick the rules of user 1 (installed with the product).
  auto rows = shape::selectScoped<Rule>(
      req, res, "SELECT `id`,`level`,`name`,`type`,`description` FROM waf_rules order by id desc",
      "SELECT `id`,`level`,`name`,`type`,`description` FROM waf_rules where uid=1 or uid=? "
      "order by id desc");
  if (!rows) return;
  answerList(res, *rows, /*nullWhenEmpty=*/true);
}

}  // namespace zelta::vantor::api
