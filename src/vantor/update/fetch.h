#pragma once
// The two requests to the maker's update server. Both go over HTTPS only,
// with the certificate checked against the trusted roots, and both are bounded
// in time.
//
// The server's base address is the build setting ZELTA_UPDATE_SERVER. Tests
// replace it with ZELTA_TEST_UPDATE_SERVER and the trusted roots with the CA
// file ZELTA_TEST_UPDATE_CA.

#include <sys/types.h>

#include <string>

#include "core/result.h"

namespace zelta::vantor {

// The update server's base address, without a trailing '/'.
std::string UpdateServer();

// GET <server>/wafversion: the whole body, whatever the HTTP status.
Result<std::string> GetVersion();

// GET `url` into the file `path` (created or truncated with `mode`) when the
// answer is 200; any other status fails with "no update found".
Status Download(const std::string& url, const std::string& path, mode_t mode);

}  // namespace zelta::vantor
