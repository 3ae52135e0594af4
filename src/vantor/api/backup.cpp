// Backup of the configuration tables as one SQL file, and its restore.

#include <memory>
#include <optional>
#include <stdexcept>

#include "core/db.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/form.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/handlers.h"
#include "vantor/mysqldump/mysqldump.h"

namespace zelta::vantor::api {
namespace {

constexpr const char* kNoAccess = "无权访问";

// A dump that fails part-way must not look like a finished download: the
// exception makes the server abort the answer (no closing chunk on HTTP/1.1,
// a stream reset on HTTP/2), so the client reports a failed transfer.
class DumpFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

void backup(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) {
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = kNoAccess;
    return;
  }
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Content-Type", "application/octet-stream");
  res.setHeader("Content-Disposition", "attachment; filename=\"backup.sql\"");

  mysqldump::Data data;
  data.Connection = &db::Get();
  data.IgnoreTables = {"waf_logs", "waf_audits", "waf_stats"};
  auto dumper = std::make_shared<mysqldump::Dumper>(data);
  // The audit needs the caller and address after the handler has returned.
  auto caller = std::make_shared<net::Request>();
  caller->peer = req.peer;
  caller->context = req.context;
  auto failed = std::make_shared<std::optional<std::string>>();
  // Dropping this function (the client left, the server stopped the answer)
  // destroys the dumper, which releases its producer and rolls back.
  // Each INSERT statement goes to the connection whole, in the buffer the
  // producer built it in; the connection's spent buffer comes back as the
  // one for the next statement, so no statement is copied on its way.
  res.stream = [dumper, caller, failed](std::string& out) -> bool {
    if (*failed) throw DumpFailed("backup: " + **failed);
    auto more = dumper->next(out);
    if (!more) {
      log::info("backup: dump failed: {}", more.err());
      if (out.empty()) throw DumpFailed("backup: " + more.err());
      // What was produced still goes out before the answer is aborted.
      *failed = more.err();
      return true;
    }
    if (*more) return true;
    if (Status st = AddAudit(*caller, "用户", "备份数据成功"); !st)
      out += json::MapObject().set("err", st.err()).str();
    return false;
  };
}

void recover(net::Request& req, net::Response& res) {
  if (!isRole(req, "0")) return answerErr(res, kNoAccess);
  auto form = net::parseForm(req);
  if (!form) return answerErr(res, form.err());
  std::string content;
  if (auto it = form->files.find("backupFiles[]"); it != form->files.end() && !it->second.empty())
    content = std::move(it->second.back().content);

  auto conn = db::Get().take();
  if (!conn) return answerErr(res, conn.err());
  // The whole file is one request, so it must fit the server's packet limit;
  // saying so beats the server's bare "packet too large".
  auto limit =
      (*conn)->query("SELECT LEAST(@@global.max_allowed_packet, @@session.max_allowed_packet)");
  if (!limit) return answerErr(res, limit.err());
  if (!limit->rows.empty() && !limit->rows[0].empty()) {
    auto max = zelta::atoi(limit->rows[0][0].text);
    if (max && content.size() > static_cast<size_t>(*max))
      return answerErr(res, "the backup file has " + std::to_string(content.size()) +
                                " bytes, more than the database accepts in one request (" +
                                "max_allowed_packet " + std::to_string(*max) + ")");
  }
  Status st = (*conn)->exec(content);
  // Whatever the file left on its session (locks of a table it stopped in,
  // variables, a time zone) must not reach the requests that come next.
  (*conn)->discard();
  conn->reset();
  if (!st) return answerErr(res, st.err());
  if (Status a = AddAudit(req, "用户", "导入备份数据成功"); !a) return answerErr(res, a.err());
  answerSuccess(res);
}

}  // namespace zelta::vantor::api
