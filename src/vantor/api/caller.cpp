/*
 * Answers who the caller is and whether they hold a role, by looking keys up in the request
 * context; an absent key aborts the request.
 */
#include "vantor/api/caller.h"

#include "net/router.h"

namespace zelta::vantor::api {
namespace {

// The reference points into `req.context`; getUID and getUsr return copies.
const std::string& contextValue(const net::Request& req, const char* key) {
  auto it = req.context.find(key);
  if (it == req.context.end())
    throw net::AbortRequest(std::string("key \"") + key + "\" does not exist in the request");
  return it->second;
}

}  // namespace

bool isRole(const net::Request& req, std::string_view role) {
  return contextValue(req, kRole) == role;
}

std::string getUID(const net::Request& req) {
  return contextValue(req, kUID);
}

std::string getUsr(const net::Request& req) {
  return contextValue(req, kUsr);
}

}  // namespace zelta::vantor::api
