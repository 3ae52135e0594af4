#pragma once
// The authenticated caller of a request, as the authentication middleware
// attached it from the session token: `UID` ("jti"), `Usr` ("sub"), `Role`
// ("aud"). Roles: "0" administrator, "1" operator, "2" auditor.

#include <string>
#include <string_view>

#include "net/http.h"

namespace zelta::vantor::api {

inline constexpr const char* kUID = "UID";
inline constexpr const char* kUsr = "Usr";
inline constexpr const char* kRole = "Role";

// Whether the caller's role is exactly `role`.
bool isRole(const net::Request& req, std::string_view role);
// The caller's account id in decimal.
std::string getUID(const net::Request& req);
// The caller's login name.
std::string getUsr(const net::Request& req);

// The three throw net::AbortRequest when the request has no caller (the
// authentication middleware did not run for it): a route registered outside
// the authenticated paths is a programming error, answered 500 by recovery.

}  // namespace zelta::vantor::api
