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

// System information (sys.cpp)
void getSysInfo(net::Request& req, net::Response& res);

// Backup and restore (backup.cpp)
void backup(net::Request& req, net::Response& res);
void recover(net::Request& req, net::Response& res);

}  // namespace zelta::vantor::api
