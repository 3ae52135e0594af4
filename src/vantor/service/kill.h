#pragma once
// Killing the engine and the captcha server by name without killing the
// service's own init script on the way.

#include <string>

namespace zelta::vantor::service {

// Pkill(name), except for processes running this service's init script
// (etc/init.d/<serviceName> below the service root). The kernel names a
// script's process after the script, so a script named like the engine
// carries the engine's name; and OpenRC's script runner keeps that name for
// the whole of a start or stop, while the server it starts or stops kills
// the engine by name. Sparing them keeps a start or stop from being killed
// half-way.
void PkillSparingInitScript(const std::string& name, const std::string& serviceName);

}  // namespace zelta::vantor::service
