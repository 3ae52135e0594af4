/*
 * Builds the router that Serve runs: two middlewares, then the console's static files, then the
 * API. The API is plain data, a table of method, path and handler that buildRouter walks once, so
 * a new endpoint needs one row there and its handler, with no other code here. Nothing is kept
 * between calls: each call makes a new router and a new table, and the caller owns the result. The
 * file paths are fixed at build time from the root passed in.
 */
#include "vantor/api/routes.h"

#include "net/static_files.h"
#include "vantor/acme/acme.h"
#include "vantor/api/handlers.h"

namespace zelta::vantor::api {
namespace {

// Method and path are bare pointers, so a row must use string literals or other text that outlives
// the table. Keep API paths under "/api/": Serve tells console files from API calls by that
// prefix, and a GET handler outside it would run without a worker.
struct Route {
  const char* method;
  const char* path;
  net::Handler handler;
};

// The API in the order the console's API reference lists it, one line per
// route. Each resource's handlers join this table as they are written.
std::vector<Route> apiRoutes() {
  // clang-format off
  return {
      {"GET",    "/api/acme",                      acme::GetACME},  // the engine; no token, local callers only
      {"POST",   "/api/v1/sites/config",           addSite},
      {"PUT",    "/api/v1/sites/config",           updateSite},
      {"DELETE", "/api/v1/sites/:id",              delSite},
      {"GET",    "/api/v1/sites/",                 listSites},
      {"GET",    "/api/v1/sites/rules",            getRules},
      {"POST",   "/api/v1/rules/config",           addRule},
      {"PUT",    "/api/v1/rules/config",           updateRule},
      {"DELETE", "/api/v1/rules/:id",              delRule},
      {"GET",    "/api/v1/rules/",                 listRules},
      {"POST",   "/api/v1/cdn/config",             addCDN},
      {"PUT",    "/api/v1/cdn/config",             updateCDN},
      {"DELETE", "/api/v1/cdn/:id",                delCDN},
      {"DELETE", "/api/v1/cdn/",                   batchDelCDN},
      {"GET",    "/api/v1/cdn/",                   listCDN},
      {"POST",   "/api/v1/cdn/purge",              purgeCDN},
      {"POST",   "/api/v1/certs/config",           addCert},
      {"PUT",    "/api/v1/certs/config",           updateCert},
      {"DELETE", "/api/v1/certs/:id",              delCert},
      {"GET",    "/api/v1/certs/",                 listCerts},
      {"POST",   "/api/v1/certs/check",            parseCert},
      {"POST",   "/api/v1/users/config",           addUser},
      {"PUT",    "/api/v1/users/config",           updateUser},
      {"DELETE", "/api/v1/users/:id",              delUser},
      {"GET",    "/api/v1/users/",                 listUsers},
      {"POST",   "/api/v1/users/login",            userLogin},
      {"GET",    "/api/v1/users/profile",          profile},
      {"DELETE", "/api/v1/logs/",                  delLogs},
      {"GET",    "/api/v1/logs/",                  listLogs},
      {"POST",   "/api/v1/logs/",                  searchLogs},
      {"GET",    "/api/v1/logs/today",             listTodayLogs},
      {"GET",    "/api/v1/logs/top-ip",            listIpLogs},
      {"GET",    "/api/v1/logs/top-type",          listTypeLogs},
      {"GET",    "/api/v1/logs/top-city",          listCityLogs},
      {"GET",    "/api/v1/logs/last-10d",          list10DayLogs},
      {"GET",    "/api/v1/logs/last-year",         listYearLogs},
      {"GET",    "/api/v1/logs/last-total-year",   listTotalYearLogs},
      {"DELETE", "/api/v1/audits/",                delAudits},
      {"GET",    "/api/v1/audits/",                listAudits},
      {"POST",   "/api/v1/audits/",                searchAudits},
      {"GET",    "/api/v1/sys/info",               getSysInfo},
      {"GET",    "/api/v1/sys/version",            getLatestVersion},
      {"GET",    "/api/v1/sys/update",             update},
      {"GET",    "/api/v1/sysconf/unlock",         unlock},
      {"GET",    "/api/v1/sysconf/backup",         backup},
      {"POST",   "/api/v1/sysconf/recover",        recover},
  };
  // clang-format on
}

void registerStatic(net::Router& r, const std::string& root) {
  // Plain concatenation, so the root must end in a slash: "/opt/x/" gives "/opt/x/web/static",
  // while "/opt/x" would give "/opt/xweb/static".
  const std::string dir = root + "web/static";
  // Five paths under two methods make ten registrations. Serve's quick test accepts both GET and
  // HEAD outside "/api/", so a handler added to this loop must not block.
  for (const char* method : {"GET", "HEAD"}) {
    r.handle(method, "/css/*filepath", net::staticDir(dir + "/css"));
    r.handle(method, "/js/*filepath", net::staticDir(dir + "/js"));
    r.handle(method, "/images/*filepath", net::staticDir(dir + "/images"));
    r.handle(method, "/favicon.ico", net::staticFile(dir + "/favicon.ico"));
    r.handle(method, "/", net::staticFile(dir + "/index.html"));
  }
}

}  // namespace

std::unique_ptr<net::Router> buildRouter(const std::string& root, const std::string& jwtKey,
                                         Clock now) {
  auto r = std::make_unique<net::Router>();
  // Recovery is registered ahead of authentication, so that it comes before that step too and not
  // just before the handlers.
  r->use(net::recovery());
  r->use(authenticate(jwtKey, std::move(now)));
  registerStatic(*r, root);
  // The table is a temporary that the range-for keeps alive until the loop ends. Its rows are not
  // const, which lets each handler be moved out; a row's handler must not be used after that.
  for (auto& route : apiRoutes())
    r->handle(route.method, route.path, std::move(route.handler));
  return r;
}

}  // namespace zelta::vantor::api
