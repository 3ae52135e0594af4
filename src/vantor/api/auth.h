#pragma once
// The authentication middleware of the API.

#include <cstdint>
#include <functional>
#include <string>

#include "net/router.h"

namespace zelta::vantor::api {

// Seconds since 1970 UTC; the one clock token checks read.
using Clock = std::function<int64_t()>;
int64_t systemClock();

// Lets "/api/v1/users/login" and every path outside "/api/v1/" through; for
// the rest, the whole Authorization value must be a session token signed
// under `jwtKey` with non-empty "aud", "jti" and "sub", else 401
// {"err":"<reason>"}. Attaches UID, Usr and Role from the token.
net::Middleware authenticate(std::string jwtKey, Clock now = systemClock);

}  // namespace zelta::vantor::api
