#pragma once
// The shape every protection-configuration handler shares (sites, rules, CDN
// entries, certificates). A handler reads top to bottom as its steps:
//
//   void delThing(net::Request& req, net::Response& res) {
//     if (!shape::roleGate(req, res)) return;                      // 1. role "2" refused
//     auto id = shape::pathId(req, res);                           // 2. :id (or decodeBody)
//     if (!id) return;
//     auto r = shape::exec(req, "delete from waf_things where id=?",   // 3-4. owner scope,
//                          "delete from waf_things where id=? and uid=?", {*id});  // statement
//     shape::finishRows(req, res, kThings, std::move(r),           // 5-7. notify, audit,
//                       "删除Id：" + std::to_string(*id));          //      answer
//   }
//
// Each step that fails has already answered {"err": <text>} when it hands
// back nothing; the handler simply returns. Lists use selectScoped and answer
// through answerList. Every answer is HTTP 200.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "net/http.h"
#include "vantor/api/answer.h"

namespace zelta::vantor::api::shape {

inline constexpr const char* kNoAccess = "无权访问";

// What a resource gives the shape: the engine action word its changes notify
// ("sites", "rules", "cpks") and its audit type ("站点", "规则", ...).
struct Resource {
  const char* action;
  const char* auditType;
};

// Step 1. False (after answering "无权访问") for role "2"; reading handlers
// are gated too.
bool roleGate(const net::Request& req, net::Response& res);

// Step 2 for handlers taking a record: the whole body decoded into `record`
// (keys without regard to case, unknown keys ignored); false after answering
// the decoder's message.
template <class T>
bool decodeBody(const net::Request& req, net::Response& res, T& record) {
  if (Status st = json::decode(req.body, record); !st) {
    answerErr(res, st.err());
    return false;
  }
  return true;
}

// Step 2 for handlers of one row: `:id` as a decimal integer (optional sign,
// digits); nothing after answering the parser's message.
std::optional<int64_t> pathId(const net::Request& req, net::Response& res);

// Step 3: whether statements run without the owner condition (role "0").
bool unscoped(const net::Request& req);

// Steps 3 and 4 for a change: `adminSql` for role "0", else `ownerSql`, the
// same statement ending in the owner condition `uid=?`, which is bound to the
// caller's UID after `args`.
Result<db::ExecResult> exec(const net::Request& req, std::string_view adminSql,
                            std::string_view ownerSql, std::vector<db::Value> args);

// Steps 3 and 4 for a list: as exec, rows mapped to `T` by column name;
// nothing after answering the database's message.
Result<db::Rows> queryScoped(const net::Request& req, std::string_view adminSql,
                             std::string_view ownerSql, std::vector<db::Value> args = {});
template <class T>
std::optional<std::vector<T>> selectScoped(const net::Request& req, net::Response& res,
                                           std::string_view adminSql, std::string_view ownerSql,
                                           std::vector<db::Value> args = {}) {
  auto rows = queryScoped(req, adminSql, ownerSql, std::move(args));
  if (!rows) {
    answerErr(res, rows.err());
    return std::nullopt;
  }
  auto recs = db::mapRows<T>(*rows);
  if (!recs) {
    answerErr(res, recs.err());
    return std::nullopt;
  }
  return std::move(*recs);
}

// Steps 4 to 7 after an insert: the statement's own failure, then the
// notification (a failure leaves the row stored, writes no audit record and
// answers the notification's text), the audit record with the info that
// `info` builds from the new id, then {"LastInsertId":n,"result":"success"}.
void finishInsert(const net::Request& req, net::Response& res, const Resource& what,
                  Result<db::ExecResult> r, const std::function<std::string(int64_t)>& info);
// The same after an update or delete, answering {"RowsAffected":n,...}. A
// statement that matched no row still notifies and audits.
void finishRows(const net::Request& req, net::Response& res, const Resource& what,
                Result<db::ExecResult> r, const std::string& info);

}  // namespace zelta::vantor::api::shape
