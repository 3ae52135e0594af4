#include "vantor/api/auth.h"

#include <chrono>
#include <ctime>

#include "core/json.h"
#include "net/jwt.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"

namespace zelta::vantor::api {
namespace {

void refuse(net::Response& res, std::string_view msg) {
  res.status = 401;
  res.setHeader("Content-Type", kJsonContentType);
  res.body = json::MapObject().set("err", msg).str();
}

bool needsToken(const std::string& path) {
  static constexpr std::string_view kApi = "/api/v1/";
  return path != "/api/v1/users/login" && path.compare(0, kApi.size(), kApi) == 0;
}

}  // namespace

int64_t systemClock() {
  // Not time(): it reads the kernel's tick-updated seconds, which can still
  // show the last second for a few milliseconds after the precise clock, and
  // so after a client on this host, has passed into the next one; a token
  // issued in that moment would be "used before issued".
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

net::Middleware authenticate(std::string jwtKey, Clock now) {
  return [key = std::move(jwtKey), now = std::move(now)](net::Request& req, net::Response& res,
                                                         const net::Next& next) {
    // The decoded path is the one routes match, so an encoded letter cannot
    // take an API path around this check.
    if (!needsToken(req.decodedPath)) return next();
    const std::string* header = req.header("authorization");
    auto claims = net::jwt::verify(header ? *header : std::string(), key, now());
    if (!claims.ok()) return refuse(res, claims.err());
    if (claims->Audience.empty() || claims->Id.empty() || claims->Subject.empty())
      return refuse(res, "token claims empty");
    req.context[kUID] = claims->Id;
    req.context[kUsr] = claims->Subject;
    req.context[kRole] = claims->Audience;
    next();
  };
}

}  // namespace zelta::vantor::api
