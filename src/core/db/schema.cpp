// The process-wide pool and the schema upgrades of start-up.

#include "core/db/schema.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "core/config.h"
#include "core/db.h"
#include "core/log.h"

namespace zelta::db {

namespace {
std::unique_ptr<Pool> g_pool;

constexpr const char* kUpgradeBatch =
    "ALTER TABLE waf_cdn ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_certs ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_logs ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_ml ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_rules ADD uid INT NOT NULL DEFAULT 1 AFTER id;"
    "ALTER TABLE waf_sites ADD uid INT NOT NULL DEFAULT 1 AFTER id;";

// Indexes that keep the log listing, the search and the dashboard figures
// off full scans of a log table of tens of millions of rows. INPLACE with
// LOCK=NONE keeps the engine writing logs while a large table is indexed.
struct LogIndex {
  const char* name;
  const char* sql;
};
constexpr LogIndex kLogIndexes[] = {
    {"idx_time_ip_rule",
     "ALTER TABLE waf_logs ADD INDEX idx_time_ip_rule (update_time, ip, rule_id), "
     "ALGORITHM=INPLACE, LOCK=NONE"},
    {"idx_uid_time_ip_rule",
     "ALTER TABLE waf_logs ADD INDEX idx_uid_time_ip_rule (uid, update_time, ip, rule_id), "
     "ALGORITHM=INPLACE, LOCK=NONE"},
    {"idx_host", "ALTER TABLE waf_logs ADD INDEX idx_host (host), ALGORITHM=INPLACE, LOCK=NONE"},
};
}  // namespace

Status InitDb() {
  auto dsn = ParseDsn(GetConf().DSN + "&multiStatements=true");
  if (!dsn) return dsn.error();
  auto pool = Pool::open(*dsn, 32, 10);
  if (!pool) return pool.error();
  g_pool = std::move(*pool);
  // Brings installations from before owner ids up to date; on a current
  // schema the first statement fails and the server stops the batch there.
  (void)g_pool->execBatch(kUpgradeBatch);
  return {};
}

Pool& Get() {
  return *g_pool;
}

Status BuildMissingIndexes() {
  // Asked first rather than tried: an ALTER of a table that a long
  // transaction holds waits for it, even when it would only fail.
  auto rows = Get().query(
      "SELECT DISTINCT index_name FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name = 'waf_logs'");
  if (!rows) return rows.error();
  std::set<std::string> present;
  for (const auto& row : rows->rows)
    if (!row.empty() && !row[0].isNull()) present.insert(row[0].text);
  for (const LogIndex& index : kLogIndexes) {
    if (present.count(index.name)) continue;
    log::info("database: adding index {} to waf_logs", index.name);
    const auto start = std::chrono::steady_clock::now();
    if (Status st = Get().execBatch(index.sql); !st) return st;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    log::info("database: index {} of waf_logs added in {:.1f} s", index.name, took.count());
  }
  return {};
}

}  // namespace zelta::db
