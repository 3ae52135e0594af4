#pragma once
// The HTTPS server of the console and the API.

#include <functional>
#include <string>

#include "core/result.h"

namespace zelta::vantor::api {

// Serves web/static and the API over HTTPS on the configured address, with
// the certificate and key of web/conf. `listening`, when given, is called
// once the listener is open. Returns only when serving fails.
Status Serve(const std::string& root, std::function<void()> listening = {});

}  // namespace zelta::vantor::api
