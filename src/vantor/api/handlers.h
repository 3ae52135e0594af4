#pragma once
// The API handlers, one group per file; the route table binds them to paths.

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

}  // namespace zelta::vantor::api
