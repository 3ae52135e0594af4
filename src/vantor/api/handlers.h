#pragma once
// The API handlers, one group per file; the route table binds them to paths.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "net/http.h"

namespace zelta::vantor::api {

// Audit trail (audits.cpp)
Status AddAudit(const net::Request& req, const std::string& type, const std::string& info);
Status AddAudit2(const net::Request& req, const std::string& usr, const std::string& type,
                 const std::string& info);
void listAudits(net::Request& req, net::Response& res);
void searchAudits(net::Request& req, net::Response& res);
void delAudits(net::Request& req, net::Response& res);

// Login (login.cpp)
void userLogin(net::Request& req, net::Response& res);

// Accounts (users.cpp)
void addUser(net::Request& req, net::Response& res);
void updateUser(net::Request& req, net::Response& res);
void delUser(net::Request& req, net::Response& res);
void listUsers(net::Request& req, net::Response& res);
void profile(net::Request& req, net::Response& res);

// Protected sites (sites.cpp)
void addSite(net::Request& req, net::Response& res);
void updateSite(net::Request& req, net::Response& res);
void delSite(net::Request& req, net::Response& res);
void listSites(net::Request& req, net::Response& res);

// Rules (rules.cpp)
void getRules(net::Request& req, net::Response& res);
void addRule(net::Request& req, net::Response& res);
void updateRule(net::Request& req, net::Response& res);
void delRule(net::Request& req, net::Response& res);
void listRules(net::Request& req, net::Response& res);

// Engine unlock (unlock.cpp)
void unlock(net::Request& req, net::Response& res);

// CDN cache entries (cdn.cpp)
void addCDN(net::Request& req, net::Response& res);
void updateCDN(net::Request& req, net::Response& res);
void delCDN(net::Request& req, net::Response& res);
void batchDelCDN(net::Request& req, net::Response& res);
void listCDN(net::Request& req, net::Response& res);
void purgeCDN(net::Request& req, net::Response& res);

// Certificates (certs.cpp)
void addCert(net::Request& req, net::Response& res);
void updateCert(net::Request& req, net::Response& res);
void delCert(net::Request& req, net::Response& res);
void listCerts(net::Request& req, net::Response& res);
void parseCert(net::Request& req, net::Response& res);

// Version check and online update (update.cpp)
void getLatestVersion(net::Request& req, net::Response& res);
void update(net::Request& req, net::Response& res);

// Attack logs (logs.cpp)
void listLogs(net::Request& req, net::Response& res);
void searchLogs(net::Request& req, net::Response& res);
void delLogs(net::Request& req, net::Response& res);
// Rows of the purge's steps: each deletes at most this many.
inline constexpr int64_t kPurgeBatch = 5000;
// What a purge did: the rows it deleted, and the error that stopped it part-way
// (the steps before it stay deleted).
struct Purged {
  int64_t rows = 0;
  Status status;
};
// Deletes every log stamped at or before `cutoff` in steps of at most `batch`
// rows.
Purged purgeLogsUpTo(const std::string& cutoff, int64_t batch);

// Dashboard (stats.cpp)
void listTodayLogs(net::Request& req, net::Response& res);
void listIpLogs(net::Request& req, net::Response& res);
void listTypeLogs(net::Request& req, net::Response& res);
void listCityLogs(net::Request& req, net::Response& res);
void list10DayLogs(net::Request& req, net::Response& res);
void listYearLogs(net::Request& req, net::Response& res);
void listTotalYearLogs(net::Request& req, net::Response& res);
// The windows of the dashboard figures, all from one reading of the clock:
// today's day text, the last 24 hours as moment texts, the moment ten
// calendar days ago and the day text one calendar year ago (overflow
// normalised: a year before 29 February is 1 March).
struct DashboardWindows {
  std::string today;
  std::string from24h;
  std::string now;
  std::string from10d;
  std::string fromYear;
};
DashboardWindows dashboardWindows(int64_t unixSeconds);

// System information (sys.cpp)
void getSysInfo(net::Request& req, net::Response& res);

// Backup and restore (backup.cpp)
void backup(net::Request& req, net::Response& res);
void recover(net::Request& req, net::Response& res);

}  // namespace zelta::vantor::api
