#pragma once
// The HTTPS server of the console and the API.

#include <string>

#include "core/result.h"

namespace zelta::vantor::api {

// Serves web/static and the API over HTTPS on the configured address, with
// the certificate and key of web/conf. Returns only when serving fails.
Status Serve(const std::string& root);

}  // namespace zelta::vantor::api
