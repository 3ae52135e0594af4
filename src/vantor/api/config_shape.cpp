/*
 * Carries the common steps of the configuration handlers: refuse a role, read the id, run the
 * statement in the caller's scope, then notify, audit and answer. The scope is decided in one
 * place from the caller's role, and both exec and queryScoped follow it. The finish functions take
 * the statement's result and write the one answer of the request, whether it succeeded or failed.
 */
#include "vantor/api/config_shape.h"

#include "core/strings.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/engine/engine_client.h"

namespace zelta::vantor::api::shape {
namespace {

// Steps 5 and 6; false after answering the failure.
bool notifyAndAudit(const net::Request& req, net::Response& res, const Resource& what,
                    const std::string& info) {
  // The engine is told first, so an audit record is written only for a change it was notified of.
  if (Status st = engine::NotifyChanges(what.action); !st) {
    answerErr(res, st.err());
    return false;
  }
  if (Status st = AddAudit(req, what.auditType, info); !st) {
    answerErr(res, st.err());
    return false;
  }
  return true;
}

}  // namespace

bool roleGate(const net::Request& req, net::Response& res) {
  if (!isRole(req, "2")) return true;
  answerErr(res, kNoAccess);
  return false;
}

std::optional<int64_t> pathId(const net::Request& req, net::Response& res) {
  auto it = req.params.find("id");
  // A missing parameter is parsed as empty text, so both cases pass through the one check below.
  auto n = atoi(it == req.params.end() ? std::string_view() : std::string_view(it->second));
  if (!n) {
    answerErr(res, n.err());
    return std::nullopt;
  }
  return *n;
}

bool unscoped(const net::Request& req) {
  return isRole(req, "0");
}

Result<db::ExecResult> exec(const net::Request& req, std::string_view adminSql,
                            std::string_view ownerSql, std::vector<db::Value> args) {
  if (unscoped(req)) return db::Get().execv(adminSql, args);
  // Appended only past the role "0" branch, as `adminSql` has no placeholder for it. An update
  // with five values thus binds six here.
  args.emplace_back(getUID(req));
  return db::Get().execv(ownerSql, args);
}

Result<db::Rows> queryScoped(const net::Request& req, std::string_view adminSql,
                             std::string_view ownerSql, std::vector<db::Value> args) {
  if (unscoped(req)) return db::Get().queryv(adminSql, args);
  args.emplace_back(getUID(req));
  return db::Get().queryv(ownerSql, args);
}

void finishInsert(const net::Request& req, net::Response& res, const Resource& what,
                  Result<db::ExecResult> r, const std::function<std::string(int64_t)>& info) {
  if (!r) return answerErr(res, r.err());
  // The id may be read only after the error check above.
  if (!notifyAndAudit(req, res, what, info(r->lastInsertId))) return;
  answerInsert(res, r->lastInsertId);
}

void finishRows(const net::Request& req, net::Response& res, const Resource& what,
                Result<db::ExecResult> r, const std::string& info) {
  if (!r) return answerErr(res, r.err());
  if (!notifyAndAudit(req, res, what, info)) return;
  answerRows(res, r->rowsAffected);
}

}  // namespace zelta::vantor::api::shape
