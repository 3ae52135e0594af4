/*
 * Carries an installation from its old version to the new release. Run opens the log and hands it
 * to an Updater, whose run() stops the service, loads or converts the configuration, opens the
 * database, performs the steps named by Plan and ends with finish(). Failures that must end the
 * run go through stop(), which logs and throws Stopped; failed SQL and configuration replacements
 * are logged and the run goes on. The service is started again only in finish(), after the new
 * programs are in place.
 */
#include "updater/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "core/config.h"
#include "core/db.h"
#include "core/process.h"
#include "updater/plan.h"
#include "updater/rules.h"
#include "updater/settings.h"
#include "updater/update_log.h"
#include "updater/utils/conf.h"
#include "updater/utils/files.h"

namespace zelta::updater {
namespace {

constexpr const char* kFinalMessage = "恭喜你，成功升级到v6.3.0版";
constexpr const char* kSqlError = "执行sql错误：";
constexpr const char* kReplaceError = "替换配置错误: ";
constexpr const char* kMoveError = "移动文件错误: ";

constexpr const char* kOldCiphers =
    "ssl_ciphers "
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-"
    "SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-"
    "AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA";
constexpr const char* kNewCiphers =
    "ssl_ciphers "
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kProxyCache = "proxy_cache_valid 200 0;";
// Begins with the very text it replaces, so replacing twice would add the second directive twice;
// below530 therefore looks for this whole string first.
constexpr const char* kProxyNext =
    "proxy_cache_valid 200 0;\n"
    "            proxy_next_upstream error timeout http_500 http_502 http_503 http_504;";

constexpr const char* kTurnstileName = "Turnstile人机验证";
constexpr const char* kTurnstileDescription =
    "使用Cloudflare "
    "Turnstile来进行自动人机验证，可拦截CC攻击和机器人爬虫等。客户端ip地址认证成功后时间达到600秒或"
    "请求次数达到18000次后再次显示验证页面。 "
    "请先去Cloudflare注册免费Turnstile组件，获取对应的sitekey和secret，然后填入下列规则中使规则生效"
    "。";

// Thrown to end the run once its log line is written; the log and the
// database handle close on the way out.
struct Stopped {};

// Holds the state of one run: two directory prefixes to which relative paths are simply appended,
// the caller's log, which must outlive the object, and the database pool, which is null until
// run() has opened it, so sql() and the steps must not be called earlier.
class Updater {
 public:
  Updater(std::string root, std::string pkg, UpdateLog& log)
      : root_(std::move(root)), pkg_(std::move(pkg)), log_(log) {}

  void run() {
    const std::string yamlPath = root_ + "web/conf/conf.yaml";
    const std::string jsonPath = root_ + "web/conf/config.json";
    // The YAML file wins when both exist: a run that wrote config.json but could not delete
    // conf.yaml converts it again next time.
    bool yaml = exists(yamlPath);
    if (!yaml && !exists(jsonPath)) {
      constexpr const char* msg = "没有检测到曜岚安装目录";
      log_.log(msg);
      std::printf("%s\n", msg);
      return;
    }

    // Comes before any change to configuration, database or programs, so an error reported here
    // ends the run with the installation's files still as they were.
    CommandResult stopped = RunCommand(root_ + "vantor", {"-s", "stop"});
    if (!stopped.error.empty()) stop("停止曜岚服务错误: " + stopped.error);

    // Starting from an emptied record, a conf.yaml without a version key reaches Plan as an empty
    // string, which counts as 5.2.0.
    Config conf = EmptyConfig();
    if (yaml) {
      if (!InitOldConf(yamlPath, conf)) stop("配置文件conf.yaml读取错误");
      // Set after the read, because InitOldConf would otherwise overwrite these with whatever the
      // old file holds.
      conf.Id = "1";
      conf.ApiKey = kDefaultApiKey;
      conf.LogDb = true;
      // The new file first: a failed write leaves the old one for the next run.
      if (Status st = SaveConf(jsonPath, conf); !st) stop("创建新配置文件错误: " + st.err());
      if (::unlink(yamlPath.c_str()) != 0)
        stop(std::string("删除旧配置文件错误: ") + "remove " + yamlPath + ": " +
             std::strerror(errno));
      ::unlink((root_ + "conf/ip.xdb").c_str());
    } else if (!InitConf(jsonPath, conf)) {
      stop("配置文件config.json读取错误");
    }

    auto dsn = db::ParseDsn(conf.DSN);
    if (!dsn) stop("数据库连接错误：" + dsn.err());
    auto pool = db::Pool::open(*dsn, 100, 10);
    if (!pool) stop("数据库连接错误：" + pool.err());
    db_ = std::move(*pool);

    auto steps = Plan(conf.Version);
    if (!steps) stop("版本解析错误：" + steps.err());
    // Steps are cumulative and run in ascending order: from 6.1.0 the run does below620 and then
    // below630, from 5.2.0 all of them.
    for (Step s : *steps) {
      switch (s) {
        case Step::Below530:
          below530();
          break;
        case Step::Below610:
          below610();
          break;
        case Step::Below620:
          below620();
          break;
        case Step::Below630:
          below630();
          break;
      }
    }
    finish();
  }

 private:
  // Does not return, so callers may use a result directly after testing it for failure.
  [[noreturn]] void stop(const std::string& message) {
    log_.log(message);
    throw Stopped{};
  }

  // A failed statement is logged and the run continues. Values travel apart from the statement
  // text, so rule scripts need no SQL quoting.
  void sql(std::string_view statement, const std::vector<db::Value>& args) {
    if (auto r = db_->execv(statement, args); !r) log_.log(kSqlError + r.err());
  }

  // RuleScript gives empty text for an unknown id and the update would store it, so each id passed
  // in needs a compiled-in script.
  void setRule(int id) {
    std::string_view script = RuleScript(std::to_string(id));
    sql("UPDATE waf_rules SET content=? WHERE id=?", {db::Value(script), db::Value(id)});
  }

  // A text that does not occur in the file counts as success and leaves no log entry; read,
  // pattern and write failures are logged.
  void replaceConf(const std::string& from, const std::string& to, bool regex) {
    if (Status st = replace(root_ + "conf/zelta.conf", from, to, regex); !st)
      log_.log(kReplaceError + st.err());
  }

  // The source is renamed away, not copied: after a success the package no longer holds it, and a
  // second move of the same path fails and ends the run.
  void moveOrStop(const std::string& from, const std::string& to, const std::string& message) {
    if (Status st = move(pkg_ + from, root_ + to); !st) stop(message + st.err());
  }

  // The first ALTER doubles as the test for a repeated run: an existing column makes it fail,
  // which is expected and therefore not logged.
  void below530() {
    if (db_->exec(
            "ALTER TABLE waf_users ADD COLUMN `pwd_expired_duration` int NOT NULL DEFAULT 0")) {
      // Only the first time: once the column exists the passwords stay.
      (void)db_->exec(
          "ALTER TABLE waf_users ADD COLUMN `pwd_expired_at` datetime NOT NULL DEFAULT "
          "CURRENT_TIMESTAMP");
      (void)db_->exec("UPDATE waf_users SET pwd=?", kDefaultPasswordHash);
    }
    for (int id : {23, 26, 57, 15, 69})
      setRule(id);
    // Moved only when absent, so a repeated run does not look for a package file that an earlier
    // one already took.
    if (!exists(root_ + "luajit/share/lua/5.1/resty/swrr.lua"))
      moveOrStop("data/lib/swrr.lua", "luajit/share/lua/5.1/resty/swrr.lua", kMoveError);
    // This copy serves only the check below; replaceConf reads the file afresh each time, so each
    // replacement builds on the one before.
    auto text = readText(root_ + "conf/zelta.conf");
    if (!text) stop("读取配置文件错误: " + text.err());
    // The proxy text is the mark that the group is done, which is why it is written last. If a run
    // ended before it, all three are tried again, and those whose old text is gone change nothing.
    if (text->find(kProxyNext) == std::string::npos) {
      replaceConf("ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3", "ssl_protocols TLSv1.2 TLSv1.3",
                  false);
      replaceConf(kOldCiphers, kNewCiphers, false);
      replaceConf(kProxyCache, kProxyNext, false);
    }
  }

  void below610() {
    moveOrStop("data/lib/mmdb.lua", "luajit/share/lua/5.1/mmdb.lua", kMoveError);
    moveOrStop("data/lib/libmaxminddb.so", "luajit/lib/lua/5.1/libmaxminddb.so", kMoveError);
    moveOrStop("data/geoip.mmdb", "conf/geoip.mmdb", kMoveError);
    moveOrStop("data/lib/libinjection.so", "luajit/lib/lua/5.1/libinjection.so", kMoveError);
  }

  void below620() {
    // A repeated run must not add the directives a second time: the engine
    // refuses a configuration with a duplicate resolver or trusted certificate.
    const std::string resolver = std::string("    resolver ") + kPublicDnsResolver +
                                 " valid=30s ipv6=off;\n    lua_shared_dict ipCache    16m;";
    const std::string trusted =
        "    lua_ssl_trusted_certificate /etc/ssl/certs/ca-bundle.crt;\n"
        "    lua_ssl_verify_depth 5;";
    // If the file cannot be read, both checks let replaceConf run, and it logs the read error.
    auto text = readText(root_ + "conf/zelta.conf");
    // The check wants the exact inserted text, while the pattern accepts any amount of whitespace
    // before 16m, so the alignment in the installed file does not matter.
    if (!text || text->find(resolver) == std::string::npos)
      replaceConf("    lua_shared_dict ipCache\\s+16m;", resolver, true);
    if (!text || text->find(trusted) == std::string::npos)
      replaceConf("    lua_ssl_verify_depth\\s+5;", trusted, true);

    // Guarded too: one Turnstile rule per installation, however often this runs.
    sql("INSERT INTO waf_rules(uid, level, name, type, description, content, update_time) "
        "SELECT 1, 0, ?, 0, ?, ?, '2024-11-26 11:38:45' FROM DUAL "
        "WHERE NOT EXISTS (SELECT 1 FROM waf_rules WHERE uid=1 AND name=?)",
        {db::Value(kTurnstileName), db::Value(kTurnstileDescription),
         db::Value(RuleScript("turnstile")), db::Value(kTurnstileName)});

    moveOrStop("data/tessel", "captcha/tessel", "移动文件tessel错误: ");
    ::chmod((root_ + "captcha/tessel").c_str(), 0700);
  }

  void below630() {
    for (int id : {45, 47, 49, 51, 53, 55, 56})
      setRule(id);
  }

  // Runs even when Plan returns no steps. The moves precede the start so that the service comes up
  // with the new programs, and the unpacked update and its archive are deleted only after that; a
  // stop before then keeps them.
  void finish() {
    moveOrStop("data/web/static", "web/static", kMoveError);
    moveOrStop("data/zelta", "sbin/zelta", kMoveError);
    ::chmod((root_ + "sbin/zelta").c_str(), 0700);
    moveOrStop("data/vantor", "vantor", "移动文件vantor错误: ");
    ::chmod((root_ + "vantor").c_str(), 0700);
    // Gives the stopped service time to let go of its files and port.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (Status st = RunNoWait("systemctl", {"start", "zelta"}); !st)
      stop("启动曜岚服务错误: " + st.err());
    // Both removals are best effort: ec takes their errors, so a missing file or a refusal neither
    // throws nor gets reported.
    std::error_code ec;
    std::filesystem::remove_all(root_ + "update", ec);
    std::filesystem::remove(root_ + "update.tgz", ec);
    std::printf("%s\n", kFinalMessage);
    log_.log(kFinalMessage);
  }

  std::string root_;
  std::string pkg_;
  UpdateLog& log_;
  std::unique_ptr<db::Pool> db_;
};

}  // namespace

int Run(const std::string& root, const std::string& pkg) {
  auto log = UpdateLog::open(root + "update.log");
  // Without a log nothing is attempted, so the service has not been stopped at this point.
  if (!log) {
    std::printf("打开日志文件失败: %s\n", log.err().c_str());
    return 0;
  }
  try {
    // The Updater is a temporary: it and its pool are destroyed before the log it refers to.
    Updater(root, pkg, *log).run();
  } catch (const Stopped&) {
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace zelta::updater
