#pragma once
// The router of the console and the API: recovery, then authentication, then
// the static routes and the API route table.

#include <memory>
#include <string>

#include "net/router.h"
#include "vantor/api/auth.h"

namespace zelta::vantor::api {

// The complete router for the installation `root` (with its trailing "/")
// and the token key `jwtKey`.
std::unique_ptr<net::Router> buildRouter(const std::string& root, const std::string& jwtKey,
                                         Clock now = systemClock);

}  // namespace zelta::vantor::api
