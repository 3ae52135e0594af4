#include "vantor/api/routes.h"

#include "net/static_files.h"
#include "vantor/api/handlers.h"

namespace zelta::vantor::api {
namespace {

struct Route {
  const char* method;
  const char* path;
  net::Handler handler;
};

// The API in the order the console's API reference lists it, one line per
// route. Each resource's handlers join this table as they are written.
std::vector<Route> apiRoutes() {
  return {
      {"POST", "/api/v1/users/config", addUser},  {"PUT", "/api/v1/users/config", updateUser},
      {"DELETE", "/api/v1/users/:id", delUser},   {"GET", "/api/v1/users/", listUsers},
      {"POST", "/api/v1/users/login", userLogin}, {"GET", "/api/v1/users/profile", profile},
      {"DELETE", "/api/v1/audits/", delAudits},   {"GET", "/api/v1/audits/", listAudits},
      {"POST", "/api/v1/audits/", searchAudits},  {"GET", "/api/v1/sys/info", getSysInfo},
      {"GET", "/api/v1/sysconf/backup", backup},  {"POST", "/api/v1/sysconf/recover", recover},
  };
}

void registerStatic(net::Router& r, const std::string& root) {
  const std::string dir = root + "web/static";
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
  r->use(net::recovery());
  r->use(authenticate(jwtKey, std::move(now)));
  registerStatic(*r, root);
  for (auto& route : apiRoutes())
    r->handle(route.method, route.path, std::move(route.handler));
  return r;
}

}  // namespace zelta::vantor::api
